// The fold of an account's ledger rows into its entitlements, and writing
// them into the account record.

#include <fmt/format.h>

#include <limits>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

// Seven days, 604800 seconds, for which a past_due subscription goes on granting.
constexpr int64_t kGraceSeconds = 7 * 24 * 3600;

bool activeLike(std::string_view s) { return s == "active" || s == "trialing"; }

// What the rows of one Builder tier add up to. Several subscriptions can share a tier, so the
// flags record every condition seen and the billing state is picked from them after the last row.
struct TierAccumulator {
  // Below any real event time, so the first row sets the status even if its time is 0.
  int64_t latestCreated = -1;
  std::string status;
  bool saw = false, active = false, canceling = false, grace = false;
  int64_t periodEnd = 0, graceEndsAt = 0;
  std::optional<SysSeconds> oldestSync;
  // Turns false once a granting row has no readable sync time; the tier then reports no sync time
  // instead of one that leaves that row out.
  bool syncValid = true;
  int64_t monthlyCents = 0;
};

std::optional<SysSeconds> parseSync(std::string_view text) {
  auto t = parseRfc3339(text);
  if (!t) return std::nullopt;
  return t->seconds;
}

// Keeps the oldest time, since a total is only as fresh as its stalest row.
void lower(std::optional<SysSeconds>& oldest, SysSeconds t) {
  if (!oldest || t < *oldest) oldest = t;
}

// -1 is unlimited and sticks; otherwise the larger wins.
int64_t combineQuota(int64_t have, int64_t configured) {
  if (have == -1 || configured == -1) return -1;
  return std::max(have, configured);
}

// False on overflow, and out must not be used then.
bool mulFits(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Adds x*quantity to a slot counter where -1 (unlimited) sticks.
qs::Status addSlots(int64_t& total, int64_t x, int64_t quantity, std::string_view overflow) {
  if (x < 0 || total == -1) {
    total = -1;
    return qs::ok();
  }
  int64_t product = 0, sum = 0;
  // For example, a total of 4 plus 3 slots at quantity 2 gives 10. On overflow the total keeps its
  // old value.
  if (!mulFits(x, quantity, product) || __builtin_add_overflow(total, product, &sum) || sum > kMaxSafeInteger) {
    return qs::fail(std::string(overflow));
  }
  total = sum;
  return qs::ok();
}

std::string syncText(const std::optional<SysSeconds>& t) { return t ? formatRfc3339(*t) : std::string(); }

}  // namespace

// Active and trialing grant without an end, shown as a graceEnd of 0. past_due grants until seven
// days after pastDueSince, or after the last event when that time isn't set. With a start of
// 1000000 the end is 1604800: second 1604799 still grants, 1604800 doesn't. Any other status
// grants nothing.
EntitlementGrant subscriptionGrantsEntitlementsAt(const qs::core::Record& row, std::string_view status,
                                                  BillingClock::time_point now) {
  if (activeLike(status)) return {true, 0};
  if (status != "past_due") return {};
  int64_t since = row.GetInt("pastDueSince");
  if (since <= 0) since = row.GetInt("lastEventCreated");
  const int64_t end = since + kGraceSeconds;
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (nowSeconds < end) return {true, end};
  return {};
}

// Converts a price to whole cents a month, rounding toward zero: 3000 every 3 months gives 1000,
// and 10000 a year gives 833. An interval count of 0 is read as 1. Weekly and daily prices are
// errors, not estimates.
qs::Result<int64_t> monthlyPriceAmount(const stripeSubscriptionPrice& price) {
  if (!price.UnitAmount || !price.Recurring) return qs::fail("expanded recurring price amount is missing");
  int64_t count = price.Recurring->IntervalCount == 0 ? 1 : price.Recurring->IntervalCount;
  if (price.Recurring->Interval == "month") return *price.UnitAmount / count;
  if (price.Recurring->Interval == "year") {
    // The largest count whose product with 12 still fits in 64 signed bits.
    if (count > 768614336404564650) return qs::fail("recurring interval overflow");
    return *price.UnitAmount / (12 * count);
  }
  return qs::fail("unsupported recurring interval " + qs::textfmt::quote(price.Recurring->Interval));
}

// Stops at the first row that can't be used and returns the rows before it together with the
// failure. The caller must look at failure, as a shortened list alone looks like a complete one.
DecodedLedger decodeLedgerRows(const stripeClient& c, const std::vector<qs::core::RecordPtr>& rows) {
  DecodedLedger out;
  out.rows.reserve(rows.size());
  for (const auto& row : rows) {
    auto decoded = decodeRecordSnapshot(*row);
    if (!decoded) {
      out.failure = qs::Error::wrap(fmt::format("decode stored Stripe subscription {}", row->Id), decoded.error());
      break;
    }
    const stripeSubscriptionSnapshot& s = *decoded;
    if (auto st = validateStripeSubscription(s); !st) {
      out.failure = qs::Error::wrap(fmt::format("invalid stored Stripe subscription {}", row->Id), st.error());
      break;
    }
    // The columns repeat values of the snapshot. If they differ, one of the two is stale and
    // neither can be used for billing.
    if (row->GetString("subscriptionId") != s.ID || row->GetString("customerId") != s.Customer ||
        row->GetString("status") != s.Status || row->GetInt("currentPeriodEnd") != subscriptionPeriodEnd(s)) {
      out.failure = qs::Error(fmt::format("stored Stripe subscription {} metadata mismatch", row->Id));
      break;
    }
    auto kinds = durablePriceKinds(c, row.get(), s);
    if (!kinds) {
      out.failure = kinds.error();
      break;
    }
    ProductIdentity identity = productIdentityWithAddOns(c, *kinds, s);
    // The identity is worked out before this line because the snapshot and the kinds are moved
    // away here; s must not be used afterwards.
    out.rows.push_back({row, std::move(*decoded), std::move(*kinds), std::move(identity)});
  }
  return out;
}

qs::Result<stripeAggregate> aggregateStripeSubscriptionsAt(const stripeClient& c,
                                                           const std::vector<qs::core::RecordPtr>& rows,
                                                           std::string_view planTier, BillingClock::time_point now) {
  return aggregateDecodedStripeSubscriptionsAt(c, decodeLedgerRows(c, rows), planTier, now);
}

// Folds in three stages: each row adds to the account totals and to its tiers, then the plan state
// and any tier conflict are settled, and last the per-tier statuses and the plan tier are derived.
// It changes neither the store nor the account, so an error leaves both as they were.
qs::Result<stripeAggregate> aggregateDecodedStripeSubscriptionsAt(const stripeClient& c, const DecodedLedger& ledger,
                                                                  std::string_view planTier,
                                                                  BillingClock::time_point now) {
  stripeAggregate a;
  // An account that already has a plan tier counts as a Builder account even with no rows left, so
  // its plan ends up as "ended" rather than with no state.
  a.builderSeen = !planTier.empty();
  // A limit counts as managed only if the configuration sets it for some tier;
  // applyStripeAggregate leaves the account's own value alone otherwise.
  a.cronsManaged = !c.cronsByTier.empty();
  a.rollbackManaged = !c.rollbackByTier.empty();
  a.customDomainsManaged = !c.customDomainsByTier.empty();
  a.appsManaged = !c.appsByTier.empty();
  std::map<std::string, TierAccumulator> acc;
  std::map<std::string, int64_t> tierPrice;
  int64_t markerCreated = -1;
  std::string markerID;
  int statusRank = 0;
  bool anyActive = false, anyCanceling = false, anyGrace = false, tierlessGranting = false;
  bool builderSyncValid = true;
  std::optional<SysSeconds> oldestBuilder, oldestTestEnv, oldestRelay;
  bool directTestEnv = false, directRelay = false;

  for (const auto& entry : ledger.rows) {
    const qs::core::RecordPtr& row = entry.row;
    const stripeSubscriptionSnapshot& s = entry.snapshot;
    const int64_t periodEnd = subscriptionPeriodEnd(s);
    const int64_t created = row->GetInt("lastEventCreated");
    // The row with the newest event supplies the subscription status, with the larger id winning a
    // tie so that row order doesn't matter. This holds only until a granting row is found, whose
    // status then takes over.
    if (created > markerCreated || (created == markerCreated && s.ID > markerID)) {
      markerCreated = created;
      markerID = s.ID;
      if (statusRank == 0) a.subscriptionStatus = s.Status;
    }
    const stripePriceKinds& kinds = entry.kinds;
    const ProductIdentity& id = entry.identity;
    const bool terminal = terminalStripeStatus(s.Status);
    if (id.products.contains("testenv")) {
      a.testEnvSeen = true;
      if (!terminal) a.testEnvNonterminal = true;
    }
    if (id.products.contains("relay")) {
      a.relaySeen = true;
      if (!terminal) a.relayNonterminal = true;
    }
    const EntitlementGrant grant = subscriptionGrantsEntitlementsAt(*row, s.Status, now);
    const auto sync = parseSync(row->GetString("lastSyncedAt"));
    if (id.products.contains("builder")) {
      for (const auto& tier : id.tiers) {
        auto& t = acc[tier];
        t.saw = true;
        if (created >= t.latestCreated) {
          t.latestCreated = created;
          t.status = s.Status;
        }
        // A subscription set to cancel still grants until its period ends, but is recorded apart
        // from one that will renew.
        if (activeLike(s.Status) && s.CancelAtPeriodEnd) {
          t.canceling = true;
          t.periodEnd = std::max(t.periodEnd, periodEnd);
        } else if (activeLike(s.Status)) {
          t.active = true;
          t.periodEnd = std::max(t.periodEnd, periodEnd);
        } else if (s.Status == "past_due" && grant.grants) {
          t.grace = true;
          t.graceEndsAt = std::max(t.graceEndsAt, grant.graceEnd);
        }
        if (grant.grants) {
          if (!sync) {
            t.syncValid = false;
          } else {
            lower(t.oldestSync, *sync);
          }
        }
      }
      a.builderSeen = true;
      if (!terminal) {
        a.builderNonterminal = true;
        // Includes tiers that grant nothing now but whose subscription isn't over; a pending
        // checkout for such a tier is redundant.
        a.nonterminalTiers.insert(id.tiers.begin(), id.tiers.end());
      }
      if (activeLike(s.Status) && s.CancelAtPeriodEnd) {
        a.planPeriodEnd = std::max(a.planPeriodEnd, periodEnd);
        anyCanceling = true;
      } else if (activeLike(s.Status)) {
        a.planPeriodEnd = std::max(a.planPeriodEnd, periodEnd);
        anyActive = true;
      } else if (s.Status == "past_due" && grant.grants) {
        a.planGraceEndsAt = std::max(a.planGraceEndsAt, grant.graceEnd);
        anyGrace = true;
      }
      if (grant.grants) {
        a.grantingTiers.insert(id.tiers.begin(), id.tiers.end());
        // The subscription is paid for, but none of its prices belongs to a known tier. That is
        // reported as a conflict below, not ignored.
        if (id.tiers.empty()) tierlessGranting = true;
        if (!sync) {
          builderSyncValid = false;
        } else {
          lower(oldestBuilder, *sync);
        }
      }
    }
    // Rows past this point grant something; ended ones have only left their traces in the seen
    // flags, statuses and tiers above.
    if (!grant.grants) continue;
    if (sync) {
      if (id.products.contains("testenv")) lower(oldestTestEnv, *sync);
      if (id.products.contains("relay")) lower(oldestRelay, *sync);
    }
    // An active subscription outranks a trialing or past_due one. Among rows of equal rank the
    // first one keeps its status.
    const int rank = s.Status == "active" ? 2 : 1;
    if (rank > statusRank) {
      a.subscriptionStatus = s.Status;
      statusRank = rank;
    }
    a.currentPeriodEnd = std::max(a.currentPeriodEnd, periodEnd);
    for (const auto& item : s.Items.Data) {
      auto kindIt = kinds.find(item.Price.ID);
      if (kindIt == kinds.end()) continue;
      const std::string& kind = kindIt->second;
      const int64_t quantity = item.Quantity.value_or(1);
      if (kind.starts_with("builder:")) {
        // Drops the eight characters of "builder:", so "builder:dedicated" gives "dedicated".
        const std::string tier = kind.substr(8);
        auto amount = monthlyPriceAmount(item.Price);
        // A Builder price that can't be normalized counts as 0 and doesn't fail the fold. Its tier
        // still enters tierPrice and can become the plan tier.
        const int64_t monthly = amount ? *amount : 0;
        auto [priceIt, inserted] = tierPrice.try_emplace(tier, monthly);
        if (!inserted) priceIt->second = std::max(priceIt->second, monthly);
        int64_t product = 0, sum = 0;
        auto& t = acc[tier];
        // If the sum doesn't fit, the tier keeps the amount it had.
        if (amount && mulFits(monthly, quantity, product) && !__builtin_add_overflow(t.monthlyCents, product, &sum) &&
            sum <= kMaxSafeInteger) {
          t.monthlyCents = sum;
        }
        // Crons, rollback depth and custom domains take the best value among the tiers and ignore
        // quantity, unlike the app slots below, which add up.
        if (auto it = c.cronsByTier.find(tier); it != c.cronsByTier.end()) a.cronsPerApp = combineQuota(a.cronsPerApp, it->second);
        if (auto it = c.rollbackByTier.find(tier); it != c.rollbackByTier.end()) {
          a.rollbackDepth = combineQuota(a.rollbackDepth, it->second);
        }
        if (auto it = c.customDomainsByTier.find(tier); it != c.customDomainsByTier.end()) {
          a.customDomains = combineQuota(a.customDomains, it->second);
        }
        if (auto it = c.appsByTier.find(tier); it != c.appsByTier.end()) {
          // A tier with 3 apps bought at quantity 2 adds 6 to the account's total and 6 to the
          // tier's own capacity.
          QS_TRY(addSlots(a.quotaApps, it->second, quantity, "app quota overflow"));
          QS_TRY(addSlots(a.appTierCapacity[tier], it->second, quantity, "tier app quota overflow"));
        }
        if (auto it = c.testEnvByTier.find(tier); it != c.testEnvByTier.end() && it->second) a.quotaTestEnv = true;
        if (auto it = c.relayByTier.find(tier); it != c.relayByTier.end() && it->second) a.quotaRelay = 1;
      } else if (kind == "testenv") {
        a.quotaTestEnv = true;
        // Remembers that the product was bought by itself and not only included in a tier, so a
        // tier conflict doesn't take it away.
        directTestEnv = true;
      } else if (kind == "relay") {
        a.quotaRelay = 1;
        // Relay amounts go into one sum, which means nothing without a single known currency. So a
        // missing currency, a second one or an unusable amount fails the whole fold, stricter than
        // for Builder prices.
        if (item.Price.Currency.empty()) return qs::fail(fmt::format("relay price {} has no currency", item.Price.ID));
        if (a.relayCurrency.empty()) {
          a.relayCurrency = item.Price.Currency;
        } else if (a.relayCurrency != item.Price.Currency) {
          return qs::fail("relay subscriptions use mixed currencies");
        }
        auto amount = monthlyPriceAmount(item.Price);
        if (!amount) return qs::fail(qs::Error::wrap(fmt::format("normalize relay price {}", item.Price.ID), amount.error()));
        int64_t product = 0, sum = 0;
        if (!mulFits(*amount, quantity, product) || __builtin_add_overflow(a.relayMonthlyCents, product, &sum) ||
            sum > kMaxSafeInteger) {
          return qs::fail("relay monthly revenue overflow");
        }
        a.relayMonthlyCents = sum;
        directRelay = true;
      }
    }
  }
  // A row that failed to decode fails the fold only once the rows before it
  // have been folded, as their own errors come first.
  if (ledger.failure) return qs::fail(*ledger.failure);

  // The best condition wins: with one renewing and one canceling subscription the plan is
  // "active". planPeriodEnd is the latest end of both kinds.
  if (anyActive) {
    a.planBillingState = "active";
  } else if (anyCanceling) {
    a.planBillingState = "canceling";
    a.planCancelAtPeriodEnd = true;
  } else if (anyGrace) {
    a.planBillingState = "grace";
  } else if (a.builderSeen) {
    a.planBillingState = "ended";
  }
  // Tiers are compared, not subscriptions: two subscriptions of the same tier are no conflict.
  const bool mixed = a.grantingTiers.size() > 1 && !c.mixedTiersEnabled;
  const bool conflict = mixed || tierlessGranting;
  if (conflict) {
    a.planBillingState = "conflict";
    a.planBillingError =
        mixed ? "mixed Builder tiers are not enabled on this fleet" : "active Builder subscription uses an unconfigured price";
    a.planCancelAtPeriodEnd = false;
    // In a conflict nothing that comes from a Builder tier is granted. Clearing tierPrice also
    // leaves the plan tier empty.
    a.planPeriodEnd = a.planGraceEndsAt = a.quotaApps = a.cronsPerApp = a.rollbackDepth = a.customDomains = 0;
    a.appTierCapacity.clear();
    tierPrice.clear();
    // What was bought directly stays; what only a tier included is withdrawn.
    a.quotaTestEnv = directTestEnv;
    a.quotaRelay = directRelay ? 1 : 0;
  }
  // Left empty when any granting Builder row lacks a readable sync time, so the plan never looks
  // fresher than it is.
  if (builderSyncValid) a.planLastStripeSyncAt = syncText(oldestBuilder);
  a.testEnvLastStripeSyncAt = syncText(oldestTestEnv);
  a.relayLastStripeSyncAt = syncText(oldestRelay);
  for (const auto& [tier, t] : acc) {
    builderTierBillingStatus b;
    b.SubscriptionStatus = t.status;
    auto cap = a.appTierCapacity.find(tier);
    b.Capacity = cap == a.appTierCapacity.end() ? 0 : cap->second;
    b.MonthlyCents = t.monthlyCents;
    if (auto it = c.cronsByTier.find(tier); it != c.cronsByTier.end()) b.CronsPerApp = it->second, b.CronsManaged = true;
    if (auto it = c.rollbackByTier.find(tier); it != c.rollbackByTier.end()) {
      b.RollbackDepth = it->second;
      b.RollbackManaged = true;
    }
    if (auto it = c.customDomainsByTier.find(tier); it != c.customDomainsByTier.end()) {
      b.CustomDomains = it->second;
      b.CustomDomainsManaged = true;
    }
    // The same precedence as for the plan, applied to this tier's rows alone. A tier can therefore
    // be "ended" while the plan is "active".
    if (t.active) {
      b.BillingState = "active";
    } else if (t.canceling) {
      b.BillingState = "canceling";
      b.CancelAtPeriodEnd = true;
    } else if (t.grace) {
      b.BillingState = "grace";
    } else {
      b.BillingState = "ended";
    }
    if (t.periodEnd > 0) b.PeriodEnd = unixToRFC3339(t.periodEnd);
    if (t.graceEndsAt > 0) b.GraceEndsAt = unixToRFC3339(t.graceEndsAt);
    if (t.syncValid && t.oldestSync) b.LastSyncedAt = formatRfc3339(*t.oldestSync);
    if (conflict) {
      b.BillingState = "conflict";
      b.CancelAtPeriodEnd = false;
      b.Capacity = 0;
      b.MonthlyCents = 0;
    }
    a.builderTierBilling[tier] = b;
  }
  // Starts at the lowest value so that a tier priced at 0 can still be the best.
  int64_t best = std::numeric_limits<int64_t>::min();
  for (const auto& [tier, amount] : tierPrice) best = std::max(best, amount);
  if (!tierPrice.empty()) {
    auto present = tierPrice.find(std::string(planTier));
    // The dearest tier names the plan. On a tie the present tier stays, so the account doesn't
    // flip between equals; otherwise the first by name is taken. With "a" and "b" both at 2000, an
    // account on "b" stays on "b" and a new one gets "a".
    if (present != tierPrice.end() && present->second == best) {
      a.planTier = std::string(planTier);
    } else {
      for (const auto& [tier, amount] : tierPrice) {
        if (amount == best) {
          a.planTier = tier;
          break;
        }
      }
    }
  }
  return a;
}

// Tiers come out in the map's sorted order and the keys in a fixed one, so equal statuses encode
// to the same text.
std::string encodeTierBilling(const std::map<std::string, builderTierBillingStatus>& m) {
  qs::json::Writer w;
  w.beginObject();
  for (const auto& [tier, b] : m) {
    w.key(tier);
    w.beginObject();
    w.key("subscriptionStatus");
    w.string(b.SubscriptionStatus);
    w.key("billingState");
    w.string(b.BillingState);
    w.key("cancelAtPeriodEnd");
    w.boolean(b.CancelAtPeriodEnd);
    w.key("periodEnd");
    w.string(b.PeriodEnd);
    w.key("graceEndsAt");
    w.string(b.GraceEndsAt);
    w.key("lastSyncedAt");
    w.string(b.LastSyncedAt);
    w.key("capacity");
    w.integer(b.Capacity);
    w.key("monthlyCents");
    w.integer(b.MonthlyCents);
    w.key("cronsPerApp");
    w.integer(b.CronsPerApp);
    w.key("cronsManaged");
    w.boolean(b.CronsManaged);
    w.key("rollbackDepth");
    w.integer(b.RollbackDepth);
    w.key("rollbackManaged");
    w.boolean(b.RollbackManaged);
    w.key("customDomains");
    w.integer(b.CustomDomains);
    w.key("customDomainsManaged");
    w.boolean(b.CustomDomainsManaged);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

namespace {

// A time of zero or less means not set and becomes empty text, not a date in 1970.
std::string unixOrEmpty(int64_t t) { return t >= 1 ? unixToRFC3339(t) : std::string(); }

}  // namespace

// Only sets fields on the account; saving it is left to the caller. Plan and status fields are
// overwritten on each run, while quotas are written only where Stripe or the configuration governs
// them, so values set by other means survive.
void applyStripeAggregate(const stripeClient& c, qs::core::Record& account, bool clearReconcileError,
                          const stripeAggregate& a, BillingClock::time_point now) {
  account.Set("subscriptionStatus", a.subscriptionStatus);
  account.Set("planTier", a.planTier);
  account.Set("planBillingState", a.planBillingState);
  account.Set("planCancelAtPeriodEnd", a.planCancelAtPeriodEnd);
  account.Set("planLastStripeSyncAt", a.planLastStripeSyncAt);
  account.Set("builderTierBilling", encodeTierBilling(a.builderTierBilling));
  account.Set("testEnvLastStripeSyncAt", a.testEnvLastStripeSyncAt);
  account.Set("relayLastStripeSyncAt", a.relayLastStripeSyncAt);
  // Set to true here and never back to false. Once a subscription has been seen, the quota below
  // stays under billing control even after its row is gone.
  if (a.testEnvSeen) account.Set("testEnvBillingManaged", true);
  if (a.relaySeen) account.Set("relayBillingManaged", true);
  if (!a.planBillingError.empty()) {
    // A conflict found by the fold replaces any older message. Without one, an error starting with
    // "stripe reconciliation:" stays until the caller asks to clear it, as this fold doesn't show
    // that its cause is gone.
    account.Set("planBillingError", a.planBillingError);
  } else if (clearReconcileError || !account.GetString("planBillingError").starts_with("stripe reconciliation:")) {
    account.Set("planBillingError", "");
  }
  if (auto pending = activeCheckoutPending(account, now)) {
    // A pending checkout is dropped once a subscription for the same product, and for Builder the
    // same tier, exists and isn't over. Otherwise the account would still seem to be waiting for a
    // purchase it already has.
    const bool redundant =
        (pending->product == "builder" && a.nonterminalTiers.contains(qs::textfmt::toLowerAscii(pending->tier))) ||
        (pending->product == "testenv" && a.testEnvNonterminal) || (pending->product == "relay" && a.relayNonterminal);
    if (redundant) account.Set("stripeCheckoutAttempt", nullptr);
  }
  account.Set("planPeriodEnd", unixOrEmpty(a.planPeriodEnd));
  account.Set("planGraceEndsAt", unixOrEmpty(a.planGraceEndsAt));
  account.Set("currentPeriodEnd", unixOrEmpty(a.currentPeriodEnd));
  if (a.cronsManaged) account.Set("quotaCronsPerApp", a.cronsPerApp);
  if (a.rollbackManaged) account.Set("quotaRollbackDepth", a.rollbackDepth);
  if (a.customDomainsManaged) account.Set("quotaCustomDomains", a.customDomains);
  if (a.appsManaged) {
    account.Set("quotaApps", a.quotaApps);
    account.Set("appTierCapacity", integerMapJSON(a.appTierCapacity));
  }
  const bool testEnvConfigured = !c.testEnvPriceIDs.empty() || !c.testEnvByTier.empty();
  // Written when the product is configured or was ever billed, so the quota returns to false after
  // the subscription ends. An account that fits neither keeps the value it has.
  if (testEnvConfigured || account.GetBool("testEnvBillingManaged") || a.testEnvSeen) {
    account.Set("quotaTestEnv", a.quotaTestEnv);
  }
  const bool relayConfigured = !c.relayPriceIDs.empty() || !c.relayByTier.empty();
  if (relayConfigured || account.GetBool("relayBillingManaged") || a.relaySeen) {
    // Quota and monthly amount are written together, so an ended relay subscription also sets its
    // revenue back to 0.
    account.Set("quotaRelay", a.quotaRelay);
    account.Set("relayMonthlyCents", a.relayMonthlyCents);
  }
}

}  // namespace tavix::control
