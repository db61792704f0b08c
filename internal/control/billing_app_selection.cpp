// Which published apps stay billed when a tier grants fewer slots than the
// account has apps: the account's choice through the app-selection routes,
// and the deadlines and marks kept in step with every entitlement change.

#include <fmt/format.h>

#include <set>

#include "framework/core/collection.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/access.h"
#include "internal/control/app_slots.h"
#include "internal/control/billing.h"
#include "internal/control/product_reply.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

using qs::core::RecordPtr;
using qs::core::RequestEvent;
using TierMap = std::map<std::string, std::string>;

// Seven days (7 × 86,400 seconds): the time an account gets to choose when a tier that still
// grants shrinks and no earlier deadline applies.
constexpr auto kSelectionWindow = std::chrono::seconds(604800);

// Normalised with the same helper recordTierStringMap uses for its keys, so a placement's tier and
// a deadline's tier compare equal whatever their case or padding.
std::string placementTier(const qs::core::Record& p) {
  return lowerTrim(p.GetString("tier"));
}

// A tier missing from the map has 0 slots, while a stored -1 means no limit. Callers must
// therefore test for -1 before comparing the result with a count of apps.
int64_t capacityOf(const std::map<std::string, int64_t>& m, const std::string& tier) {
  auto it = m.find(tier);
  return it == m.end() ? 0 : it->second;
}

// Drops the fraction of a second, so the text never names a moment later than `now`.
std::string nowText(BillingClock::time_point now) { return formatRfc3339(std::chrono::floor<std::chrono::seconds>(now)); }

// The selection status of `account` over freshly read placements.
qs::Status writeSelectionStatus(RequestEvent& e, const qs::core::Record& account) {
  // One instant serves every access check below, so a grant that ends while the reply is being
  // built cannot appear both open and closed in it.
  const auto now = BillingClock::now();
  auto placements = publishedPlacements(*e.App, account.Id);
  if (!placements) {
    return writeProductError(e, 502, "app-selection-unavailable", "App selection is temporarily unavailable.");
  }
  const auto capacity = effectiveRecordAppTierCapacity(account, now);
  TierMap due;
  // Deadlines of tiers the account can no longer use are left out of the reply; the stored map is
  // not changed.
  for (const auto& [tier, at] : recordTierStringMap(account, "appTierSelectionDueAt")) {
    if (controlBuilderTierAccessAllowed(account, tier, now)) due[tier] = at;
  }
  int64_t quota = account.GetInt("quotaApps");
  // quotaApps is a stored number that can outlast the plan. With neither per-tier capacity nor
  // plan access it is reported as 0, and no deadline is shown.
  if (capacity.empty() && !controlPlanAccessAllowed(account, now)) {
    quota = 0;
    due.clear();
  }
  qs::json::Writer w;
  w.beginObject();
  w.key("quotaApps");
  w.integer(quota);
  w.key("tierCapacity");
  writeIntegerMap(w, capacity);
  w.key("dueAt");
  w.string(earliestTierDeadline(due));
  w.key("tierDueAt");
  writeTextMap(w, due);
  w.key("apps");
  w.beginArray();
  for (const auto& p : *placements) {
    w.beginObject();
    w.key("slug");
    w.string(p->GetString("slug"));
    w.key("tier");
    w.string(placementTier(*p));
    w.key("selected");
    w.boolean(p->GetBool("billingSelected"));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

}  // namespace

qs::Status billingAppSelectionStatus(RequestEvent& e) { return writeSelectionStatus(e, *e.Auth); }

qs::Status updateBillingAppSelection(RequestEvent& e) {
  auto info = e.RequestInfo();
  std::vector<std::string> slugs;
  {
    bool ok = info.has_value();
    if (ok) {
      const qs::Any::Map* body = &(*info)->Body;
      // An exact "slugs" key wins. Only when it is absent does the loop take the first key that
      // matches without regard to ASCII case.
      auto it = body->find("slugs");
      for (auto i = body->begin(); i != body->end() && it == body->end(); ++i) {
        if (qs::textfmt::equalFoldAscii(i->first, "slugs")) it = i;
      }
      // A missing or null "slugs" is read as an empty selection, not as a bad request. The count
      // check in the transaction then accepts it only if every tier with published apps requires
      // 0.
      if (it != body->end() && !it->second.isNull()) {
        if (!it->second.isList()) {
          ok = false;
        } else {
          for (const auto& s : it->second.asList()) {
            if (!s.isString()) {
              ok = false;
              break;
            }
            slugs.push_back(s.asString());
          }
        }
      }
    }
    if (!ok) return writeProductError(e, 400, "bad-request", "body must be JSON: {slugs:[...]}");
  }
  std::set<std::string> wanted;
  for (auto& s : slugs) {
    std::string slug(qs::textfmt::trimSpace(s));
    // Duplicates are looked for after trimming, so "shop" and " shop " in one request are refused.
    // The length limit counts bytes.
    if (slug.empty() || slug.size() > 128 || !wanted.insert(slug).second) {
      return writeProductError(e, 422, "invalid-app-selection", "App selection contains an invalid or duplicate slug.");
    }
  }
  RecordPtr saved;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    // The account is read again inside the transaction, because e.Auth holds the values from
    // sign-in and capacity may have changed since.
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", e.Auth->Id));
    const auto now = BillingClock::now();
    int64_t quota = account->GetInt("quotaApps");
    auto capacity = effectiveRecordAppTierCapacity(*account, now);
    if (capacity.empty() && !controlPlanAccessAllowed(*account, now)) quota = 0;
    QS_ASSIGN_OR_RETURN(auto placements, publishedPlacements(tx, account->Id));
    // Accounts with neither per-tier capacity nor a plan billing state pool all their apps under
    // the empty tier, limited by quotaApps alone. With quotaApps 3 and 5 published apps, exactly 3
    // must be chosen, whatever their tiers.
    const bool legacy = capacity.empty() && account->GetString("planBillingState").empty();
    if (legacy) capacity[""] = quota;
    std::set<std::string> owned;
    std::map<std::string, int64_t> published, selected;
    for (const auto& p : placements) {
      owned.insert(p->GetString("slug"));
      const std::string tier = legacy ? std::string() : placementTier(*p);
      if (!legacy && tier.empty()) return qs::fail("published app is missing its Builder tier");
      ++published[tier];
      if (wanted.contains(p->GetString("slug"))) ++selected[tier];
    }
    // Ownership is checked before the counts, so an unknown slug is reported by name instead of
    // surfacing as a wrong number of apps.
    for (const auto& slug : wanted) {
      if (!owned.contains(slug)) return qs::fail("app " + qs::textfmt::quote(slug) + " is not owned by this account");
    }
    for (const auto& [tier, n] : published) {
      const int64_t cap = capacityOf(capacity, tier);
      // The smaller of capacity and published apps, with -1 as no limit: capacity 2 with 5 apps
      // requires 2, capacity 5 with 3 apps requires 3, and -1 with 3 apps requires 3. An account
      // may not choose fewer than it has slots for.
      const int64_t required = cap != -1 && cap <= n ? cap : n;
      if (selected[tier] != required) {
        return qs::fail(fmt::format("select exactly {} {} app(s)", required, tier.empty() ? "published" : tier));
      }
    }
    for (const auto& p : placements) {
      const bool want = wanted.contains(p->GetString("slug"));
      if (p->GetBool("billingSelected") == want) continue;
      p->Set("billingSelected", want);
      QS_TRY(saveChangedColumns(tx, p));
    }
    TierMap due = recordTierStringMap(*account, "appTierSelectionDueAt");
    TierMap episode = recordTierStringMap(*account, "appTierSelectionEpisodeDueAt");
    // Only tiers with more apps than slots get a deadline here; entries of other tiers stay as
    // they were. Writing the episode too makes a later reconcile in the same billing period reuse
    // this moment instead of opening a new window.
    for (const auto& [tier, n] : published) {
      const int64_t cap = capacityOf(capacity, tier);
      if (cap != -1 && cap < n) {
        // The account's choice is final at once.
        due[tier] = nowText(now);
        episode[tier] = nowText(now);
      }
    }
    account->Set("appTierSelectionDueAt", textMapJSON(due));
    account->Set("appTierSelectionEpisodeDueAt", textMapJSON(episode));
    // The single-value fields repeat the earliest entry of the maps, so they must be set again
    // whenever a map changes.
    account->Set("appSelectionDueAt", earliestTierDeadline(due));
    account->Set("appSelectionEpisodeDueAt", earliestTierDeadline(episode));
    QS_TRY(saveChangedColumns(tx, account));
    saved = account;
    return qs::ok();
  });
  if (!st) return writeProductError(e, 422, "invalid-app-selection", st.error().message());
  // The answer shows the deadlines just saved, not those the request was
  // signed in with.
  return writeSelectionStatus(e, *saved);
}

// Brings deadlines and billingSelected marks into line with the new aggregate `a`, using
// previousCapacity to tell a shrunk tier from one that was already too small. Changed placements
// are saved through tx; the account's fields are only set here, not saved.
qs::Status reconcileStripePlacementTierSelections(qs::core::App& tx, qs::core::Record& account,
                                                  const std::map<std::string, int64_t>& previousCapacity,
                                                  BillingClock::time_point now, const stripeAggregate& a) {
  if (!a.appsManaged) return qs::ok();
  if (!tx.FindCachedCollectionByNameOrId("placements")) return qs::ok();
  auto placements = publishedPlacements(tx, account.Id);
  if (!placements) return qs::fail(qs::Error::wrap("list account app slots", placements.error()));
  std::map<std::string, int64_t> published;
  for (const auto& p : *placements) {
    const std::string tier = placementTier(*p);
    if (tier.empty()) return qs::fail("placement " + qs::textfmt::quote(p->GetString("slug")) + " is missing its Builder tier");
    ++published[tier];
  }
  TierMap due = recordTierStringMap(account, "appTierSelectionDueAt");
  TierMap episodeDue = recordTierStringMap(account, "appTierSelectionEpisodeDueAt");
  TierMap episodeEnd = recordTierStringMap(account, "appTierSelectionEpisodePeriodEnd");
  const bool terminal =
      a.planBillingState == "ended" || a.planBillingState == "conflict" || a.planBillingState == "reconciling";
  // The union matters because a tier may exist in just one source. A tier with nothing but an old
  // deadline counts 0 apps and 0 slots, so it fits and the deadline is removed.
  std::set<std::string> tiers;
  for (const auto& [t, n] : published) tiers.insert(t);
  for (const auto& [t, n] : a.appTierCapacity) tiers.insert(t);
  for (const auto& [t, n] : previousCapacity) tiers.insert(t);
  for (const auto& [t, d] : due) tiers.insert(t);
  for (const auto& tier : tiers) {
    const int64_t n = capacityOf(published, tier);
    const int64_t cap = capacityOf(a.appTierCapacity, tier);
    const int64_t before = capacityOf(previousCapacity, tier);
    // Going from no limit (-1) to any number is a reduction, although -1 is numerically smaller.
    const bool shrunk = cap != -1 && (before == -1 || cap < before);
    // A reduction in a tier that no longer grants anything gets no time to choose.
    const bool immediate = shrunk && !a.grantingTiers.contains(tier);
    std::string periodEnd;
    if (auto it = a.builderTierBilling.find(tier); it != a.builderTierBilling.end()) periodEnd = it->second.PeriodEnd;
    const auto episodeEndOf = [&] {
      auto it = episodeEnd.find(tier);
      return it == episodeEnd.end() ? std::string() : it->second;
    };
    if (terminal) {
      due.erase(tier);
      episodeDue.erase(tier);
      episodeEnd.erase(tier);
    } else if (cap == -1 || cap >= n) {
      due.erase(tier);
      // The episode survives while the billing period is the same. If capacity drops again before
      // the period ends, the old deadline returns, so raising and lowering the plan does not earn
      // another seven days.
      if (episodeEndOf() != periodEnd) {
        episodeDue.erase(tier);
        episodeEnd.erase(tier);
      }
    } else {
      std::string deadline;
      auto episode = episodeDue.find(tier);
      // The order of cases decides the deadline: loss of the grant ends it now, then this period's
      // episode, then a deadline already running, then a fresh window for a reduction. Going from
      // 5 slots to 2 with 4 apps and no earlier deadline gives now plus seven days; too many apps
      // without a reduction gives now.
      if (immediate) {
        deadline = nowText(now);
      } else if (episode != episodeDue.end() && !episode->second.empty() && episodeEndOf() == periodEnd) {
        deadline = episode->second;
      } else if (auto existing = due.find(tier); existing != due.end()) {
        deadline = existing->second;
      } else if (shrunk) {
        deadline = nowText(now + kSelectionWindow);
      } else {
        deadline = nowText(now);
      }
      due[tier] = deadline;
      episodeDue[tier] = deadline;
      episodeEnd[tier] = periodEnd;
    }
  }
  account.Set("appTierSelectionDueAt", textMapJSON(due));
  account.Set("appTierSelectionEpisodeDueAt", textMapJSON(episodeDue));
  account.Set("appTierSelectionEpisodePeriodEnd", textMapJSON(episodeEnd));
  account.Set("appSelectionDueAt", earliestTierDeadline(due));
  account.Set("appSelectionEpisodeDueAt", earliestTierDeadline(episodeDue));
  account.Set("appSelectionEpisodePeriodEnd", "");
  std::map<std::string, int64_t> allowance;
  for (const auto& [tier, n] : published) {
    const int64_t cap = capacityOf(a.appTierCapacity, tier);
    // Ended, conflicting or reconciling plans bill no apps. Otherwise the limit applies at once,
    // even while the deadline is still ahead.
    allowance[tier] = terminal ? 0 : (cap != -1 && cap <= n ? cap : n);
  }
  std::set<std::string> billed;
  // The first pass keeps apps already selected, and the second fills what is left in placement
  // order. With 2 slots and apps A, B and C where only B is selected, B is kept, A is added and C
  // stays off.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& p : *placements) {
      const std::string slug = p->GetString("slug");
      if (billed.contains(p->Id) || (pass == 0 && !p->GetBool("billingSelected"))) continue;
      auto& left = allowance[placementTier(*p)];
      if (left <= 0) continue;
      --left;
      billed.insert(p->Id);
    }
  }
  for (const auto& p : *placements) {
    const bool want = billed.contains(p->Id);
    if (p->GetBool("billingSelected") == want) continue;
    p->Set("billingSelected", want);
    if (auto st = saveChangedColumns(tx, p); !st) return qs::fail(qs::Error::wrap("save app-slot selection", st.error()));
  }
  return qs::ok();
}

}  // namespace tavix::control
