// The lease tests of a slot and the accounting of an account's paid app
// capacity: per-tier limits, which slots count against a tier, and which
// live apps stay selected for billing after a slot leaves a tier.

#include <openssl/rand.h>

#include <mutex>
#include <shared_mutex>

#include "framework/tools/security/base64.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/app_slots.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace slot_detail {

// Readers share the lock and setAppSlotClock takes it exclusively. appSlotNow calls the installed
// clock with the lock held, so a clock must not itself call setAppSlotClock: it would wait on its
// own reader.
std::shared_mutex clockMu;
AppSlotClock clock;  // guarded by clockMu; null: the system clock

// A field that does not parse, or that holds something other than a map, counts as having no entry
// rather than as an error.
bool hasEntry(const qs::core::Record& account, std::string_view field, const std::string& tier) {
  auto value = account.UnmarshalJSONField(field);
  return value && value->isMap() && value->asMap().contains(tier);
}

}  // namespace slot_detail

// The sort by creation time matters beyond display: rebalanceAccountTierSelection walks this list
// in order, so older apps are picked first when billing places are handed out.
qs::Result<std::vector<qs::core::RecordPtr>> publishedPlacements(qs::core::App& app, std::string_view owner) {
  QS_ASSIGN_OR_RETURN(auto placements, app.FindCachedCollectionByNameOrId("placements"));
  return app.FindRecordsByFilter(placements, "owner = {:owner} && (status = 'active' || status = 'migrating')",
                                 "created", 0, 0, {{{"owner", qs::sqldb::Value(std::string(owner))}}});
}

void setAppSlotClock(AppSlotClock clock) {
  std::unique_lock lock(slot_detail::clockMu);
  slot_detail::clock = std::move(clock);
}

Clock::time_point appSlotNow() {
  std::shared_lock lock(slot_detail::clockMu);
  return slot_detail::clock ? slot_detail::clock() : Clock::now();
}

qs::Result<std::string> newLeaseToken() {
  unsigned char bytes[24];
  // RAND_bytes reports success only with 1. Any other result fails the call, so a lease is never
  // issued on a buffer that was not filled.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return qs::fail("lease token: random source failed");
  return qs::security::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                                    qs::security::Base64::RawURL);
}

bool leaseTokenMatches(std::string_view stored, std::string_view given) {
  given = qs::textfmt::trimSpace(given);
  // clearAppTierChange leaves an empty token behind, and a blank given token trims to empty too.
  // Without the first test those two would match and a finished lease could be used again.
  return !stored.empty() && qs::security::constantTimeEqual(stored, given);
}

std::string leaseExpiry(Clock::time_point now) {
  // Rounding down comes before the lease is added, so a lease can run up to a second short but
  // never long: taken at 12:00:00.9, it ends at 12:10:00.
  return formatRfc3339(std::chrono::floor<std::chrono::seconds>(now) + kAppSlotLease);
}

bool activeAppSlotReservation(const qs::core::Record& slot, Clock::time_point now) {
  if (slot.GetString("status") != "reserved") return false;
  auto expires = parseRfc3339(slot.GetString("reservationExpiresAt"));
  // An expiry that cannot be parsed keeps the reservation active, so a damaged record goes on
  // holding capacity instead of silently freeing it.
  return !expires || instantBefore(now, *expires);
}

// Expiry is not looked at here. A tier change whose lease has lapsed stays active, and keeps
// counting against the pending tier, until its fields are cleared; appTierChangeLeaseValid adds
// the time test.
bool activeAppTierChange(const qs::core::Record& slot) {
  return !qs::textfmt::trimSpace(slot.GetString("tierChangeToken")).empty() &&
         !qs::textfmt::trimSpace(slot.GetString("pendingTier")).empty();
}

bool appTierChangeLeaseValid(const qs::core::Record& slot, Clock::time_point now) {
  if (!activeAppTierChange(slot)) return false;
  return beforeRfc3339(now, slot.GetString("tierChangeExpiresAt"));
}

void clearAppTierChange(qs::core::Record& slot) {
  slot.Set("pendingTier", "");
  slot.Set("pendingWeight", 0);
  slot.Set("tierChangeToken", "");
  slot.Set("tierChangeExpiresAt", "");
}

qs::Result<AppSlotTierLimit> resolveAppSlotTierLimit(const qs::core::Record& account, std::string_view requested,
                                                     int64_t fallbackLimit, Clock::time_point now) {
  AppSlotTierLimit out;
  out.tier = lowerTrim(requested);
  const auto capacity = recordAppTierCapacity(account);
  // A billing state alone is enough to switch to per-tier limits, even with no capacity recorded;
  // every tier then gets 0. accountAppTierOverCapacity makes the same choice, and the two must
  // stay in step.
  const bool perTier = !capacity.empty() || !account.GetString("planBillingState").empty();
  if (perTier) {
    out.perTier = true;
    if (out.tier.empty()) return qs::fail("a Builder tier must be selected for this app");
    if (auto it = capacity.find(out.tier); it != capacity.end()) {
      // Losing access to a tier turns its capacity into 0, not into an error: the tier is still
      // known to the account, it just has no room.
      out.limit = controlBuilderTierAccessAllowed(account, out.tier, now) ? it->second : 0;
    } else if (capacity.empty() || slot_detail::hasEntry(account, "builderTierBilling", out.tier)) {
      // A tier with a billing entry but no capacity is also known, so it gets 0. Only an account
      // with plan access that names a tier found in neither place is refused with an error.
      out.limit = 0;
    } else if (controlPlanAccessAllowed(account, now)) {
      return qs::fail(fmt::format("tier {} is not available to this account", qs::textfmt::quote(out.tier)));
    } else {
      out.limit = 0;
    }
    return out;
  }
  std::string plan = lowerTrim(account.GetString("planTier"));
  if (plan.empty()) plan = "launch";
  if (out.tier.empty()) out.tier = plan;
  if (out.tier != plan) {
    return qs::fail(fmt::format("tier {} is not available to this account", qs::textfmt::quote(out.tier)));
  }
  const int64_t quota = account.GetInt("quotaApps");
  // A negative fallback (unlimited) wins over the quota, and a zero quota means the fallback
  // applies. With fallback 3, quota 5 gives 5 and quota 0 gives 3; with fallback -1, quota 5 still
  // gives -1.
  out.limit = fallbackLimit < 0 || quota == 0 ? fallbackLimit : quota;
  return out;
}

qs::Result<AppSlotTierLimit> appSlotTierLimit(const qs::core::Record& account, std::string_view tier,
                                              Clock::time_point now) {
  return resolveAppSlotTierLimit(account, tier, account.GetInt("quotaApps"), now);
}

qs::Result<int64_t> countAllocatedAppTierSlots(qs::core::App& app, std::string_view owner, std::string_view tier,
                                               bool perTier, std::string_view excludedId, Clock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto placements, app.FindCachedCollectionByNameOrId("placements"));
  QS_ASSIGN_OR_RETURN(auto slots, app.FindRecordsByFilter(placements, "owner = {:owner} && status != 'retired'", "", 0,
                                                          0, {{{"owner", qs::sqldb::Value(std::string(owner))}}}));
  int64_t count = 0;
  for (const auto& slot : slots) {
    // Lets a slot be tested against the capacity left by the others, without its own entry
    // counting against it.
    if (!excludedId.empty() && slot->Id == excludedId) continue;
    const std::string current(qs::textfmt::trimSpace(slot->GetString("tier")));
    const std::string pending(qs::textfmt::trimSpace(slot->GetString("pendingTier")));
    const bool tierMatch = !perTier || qs::textfmt::equalFold(current, tier);
    const bool pendingMatch = activeAppTierChange(*slot) && (!perTier || qs::textfmt::equalFold(pending, tier));
    const std::string status = slot->GetString("status");
    if (status == "reserved") {
      if (tierMatch && activeAppSlotReservation(*slot, now)) ++count;
    } else if (status == "active" || status == "migrating") {
      if (tierMatch) ++count;
      // A live slot changing tier holds a place in both until the change ends: with per-tier
      // limits, one going from "a" to "b" counts once under each. If the pending tier equals the
      // current one, the line above has already counted it.
      if (pendingMatch && (!tierMatch || !qs::textfmt::equalFold(pending, slot->GetString("tier")))) ++count;
    } else if (tierMatch) {
      // Any other status short of retired still takes a place, so a slot on its way out frees
      // capacity only once it is retired.
      ++count;
    }
  }
  return count;
}

// Only the live slots passed in are weighed here; reservations and pending tiers, which
// countAllocatedAppTierSlots includes, play no part.
bool accountAppTierOverCapacity(const qs::core::Record& account, const std::vector<qs::core::RecordPtr>& live,
                                Clock::time_point now) {
  const auto capacity = recordAppTierCapacity(account);
  const bool perTier = !capacity.empty() || !account.GetString("planBillingState").empty();
  if (!perTier) {
    const int64_t quota = account.GetInt("quotaApps");
    return quota >= 0 && quota < static_cast<int64_t>(live.size());
  }
  std::map<std::string, int64_t> perTierCount;
  for (const auto& slot : live) ++perTierCount[lowerTrim(slot->GetString("tier"))];
  for (const auto& [tier, n] : perTierCount) {
    auto it = capacity.find(tier);
    int64_t limit = it == capacity.end() ? 0 : it->second;
    // Applied after the lookup so that lost access overrides even an unlimited (negative)
    // capacity. A tier missing from the capacity map also has limit 0, so a single live app there
    // is over.
    if (!controlBuilderTierAccessAllowed(account, tier, now)) limit = 0;
    if (limit >= 0 && limit < n) return true;
  }
  return false;
}

qs::Status rebalanceAccountTierSelection(qs::core::App& app, const qs::core::RecordPtr& account, std::string_view tier,
                                         Clock::time_point now) {
  // Resolving the limit first means an unavailable or missing tier fails before any record is
  // changed.
  QS_ASSIGN_OR_RETURN(auto resolved, appSlotTierLimit(*account, tier, now));
  QS_ASSIGN_OR_RETURN(auto live, publishedPlacements(app, account->Id));
  std::vector<qs::core::RecordPtr> group;
  for (const auto& slot : live) {
    if (!resolved.perTier || qs::textfmt::equalFold(qs::textfmt::trimSpace(slot->GetString("tier")), tier)) {
      group.push_back(slot);
    }
  }
  const auto n = static_cast<int64_t>(group.size());
  // The number of apps to select: the whole group when unlimited, otherwise the smaller of group
  // size and limit. Five apps with limit 3 keep 3; two apps with limit 3 keep 2.
  const int64_t keep = resolved.limit < 0 || n < resolved.limit ? n : resolved.limit;
  int64_t selected = 0;
  // Existing selections are kept before new ones are made, and the oldest of them win. With limit
  // 2 and apps A to D, of which B, C and D are selected, B and C stay, D is dropped and the older
  // A is not brought in.
  for (const auto& slot : group) {
    if (!slot->GetBool("billingSelected")) continue;
    if (selected < keep) {
      ++selected;
      continue;
    }
    slot->Set("billingSelected", false);
    slot->IgnoreUnchangedFields(true);
    QS_TRY(app.Save(slot));
  }
  // Fills places still free with the oldest unselected apps. The first pass left at most the
  // wanted number selected, so this one only ever adds.
  for (const auto& slot : group) {
    if (selected >= keep) break;
    if (slot->GetBool("billingSelected")) continue;
    slot->Set("billingSelected", true);
    slot->IgnoreUnchangedFields(true);
    QS_TRY(app.Save(slot));
    ++selected;
  }
  // Saving the selection flags moved no slot in or out of the live set, so
  // the list read above still counts them.
  if (accountAppTierOverCapacity(*account, live, now)) return qs::ok();
  // Reached only when no tier of the account is over capacity, not just the one rebalanced; while
  // another tier is over, the selection deadlines stay as they are.
  for (const char* field : {"appSelectionDueAt", "appSelectionEpisodeDueAt", "appSelectionEpisodePeriodEnd"}) {
    account->Set(field, "");
  }
  // These fields hold maps, so they are reset to an empty map rather than an empty string.
  for (const char* field : {"appTierSelectionDueAt", "appTierSelectionEpisodeDueAt", "appTierSelectionEpisodePeriodEnd"}) {
    account->Set(field, qs::Any(qs::Any::Map{}));
  }
  account->IgnoreUnchangedFields(true);
  return app.Save(account);
}

}  // namespace tavix::control
