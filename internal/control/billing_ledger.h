#pragma once

// The subscription ledger (one stripe_subscriptions row per Stripe
// subscription), the checks every writer shares, the fold of an account's
// rows into its entitlements and the readers of the account's billing JSON.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "internal/control/stripe_client.h"

namespace tavix::control {

using BillingClock = std::chrono::system_clock;

inline constexpr qs::Sentinel errStripeSubscriptionPriceIdentity{"Stripe subscription price identity is unknown"};
inline constexpr qs::Sentinel errStripeSubscriptionStateChanged{
    "Stripe subscription state changed during authoritative refresh"};
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

using stripePriceKinds = std::map<std::string, std::string>;

struct stripeCheckoutAttempt {
  std::string product;
  std::string price;
  std::string tier;
  int64_t quantity = 0;
  std::string appSlug;
  std::string token;
  std::string sessionId;
  std::string pendingUntil;
  int64_t sessionExpiresAt = 0;
};
[[nodiscard]] std::string encodeCheckoutAttempt(const stripeCheckoutAttempt& a);
// A missing or null value reads as an empty reservation.
[[nodiscard]] qs::Result<stripeCheckoutAttempt> decodeCheckoutAttempt(const qs::core::Record& account);

struct stripeEventCursor {
  bool exists = false;
  int64_t created = 0;
  std::string id;
};

[[nodiscard]] qs::Status validateStripeSubscription(const stripeSubscriptionSnapshot& s);
[[nodiscard]] qs::Result<stripePriceKinds> durablePriceKinds(const stripeClient& c, const qs::core::Record* row,
                                                             const stripeSubscriptionSnapshot& s);
struct ProductIdentity {
  std::set<std::string> products;
  std::set<std::string> tiers;
};
[[nodiscard]] ProductIdentity currentProductIdentity(const stripePriceKinds& kinds, const stripeSubscriptionSnapshot& s);
// The identity with the add-ons its tiers include: a tier that grants the
// relay or the test environment counts as holding that product too.
[[nodiscard]] ProductIdentity productIdentityWithAddOns(const stripeClient& c, const stripePriceKinds& kinds,
                                                        const stripeSubscriptionSnapshot& s);
// The largest of the subscription's period end and its items'.
[[nodiscard]] int64_t subscriptionPeriodEnd(const stripeSubscriptionSnapshot& s);

// Empty, "canceled" or "incomplete_expired".
[[nodiscard]] bool terminalStripeStatus(std::string_view status);
// Saves writing only the changed columns.
[[nodiscard]] qs::Status saveChangedColumns(qs::core::App& app, const qs::core::RecordPtr& record);

// The raw JSON text of a record's JSON field ("" when null).
[[nodiscard]] std::string recordJSONText(const qs::core::Record& record, std::string_view field);
[[nodiscard]] qs::Result<stripeSubscriptionSnapshot> decodeRecordSnapshot(const qs::core::Record& row);
[[nodiscard]] std::map<std::string, std::string> recordTierStringMap(const qs::core::Record& account,
                                                                     std::string_view field);
[[nodiscard]] std::string earliestTierDeadline(const std::map<std::string, std::string>& deadlines);
[[nodiscard]] std::optional<stripeCheckoutAttempt> activeCheckoutPending(const qs::core::Record& account,
                                                                         BillingClock::time_point now);

[[nodiscard]] qs::Result<stripeEventCursor> stripeRecordCursor(const qs::core::Record& row);
[[nodiscard]] qs::Result<bool> containsStripeEventID(const qs::core::Record& row, std::string_view id);
[[nodiscard]] qs::Result<std::vector<std::string>> appendStripeEventID(const qs::core::Record& row,
                                                                       std::string_view id);
[[nodiscard]] qs::Result<bool> stripeEventAlreadyApplied(const qs::core::Record& row, std::string_view id,
                                                         int64_t created);

// The fold.
struct builderTierBillingStatus {
  std::string SubscriptionStatus;
  std::string BillingState;
  bool CancelAtPeriodEnd = false;
  std::string PeriodEnd;
  std::string GraceEndsAt;
  std::string LastSyncedAt;
  int64_t Capacity = 0;
  int64_t MonthlyCents = 0;
  int64_t CronsPerApp = 0;
  bool CronsManaged = false;
  int64_t RollbackDepth = 0;
  bool RollbackManaged = false;
  int64_t CustomDomains = 0;
  bool CustomDomainsManaged = false;
};
[[nodiscard]] std::string encodeTierBilling(const std::map<std::string, builderTierBillingStatus>& m);

struct stripeAggregate {
  std::string subscriptionStatus;
  std::string planTier;
  int64_t currentPeriodEnd = 0;
  std::string planBillingState;
  int64_t planPeriodEnd = 0;
  int64_t planGraceEndsAt = 0;
  bool planCancelAtPeriodEnd = false;
  std::string planBillingError;
  std::string planLastStripeSyncAt;
  std::string testEnvLastStripeSyncAt;
  std::string relayLastStripeSyncAt;
  bool builderSeen = false;
  bool builderNonterminal = false;
  bool testEnvNonterminal = false;
  bool relayNonterminal = false;
  bool testEnvSeen = false;
  bool relaySeen = false;
  int64_t cronsPerApp = 0;
  int64_t rollbackDepth = 0;
  int64_t customDomains = 0;
  int64_t quotaApps = 0;
  std::map<std::string, int64_t> appTierCapacity;
  std::set<std::string> nonterminalTiers;
  std::set<std::string> grantingTiers;
  std::map<std::string, builderTierBillingStatus> builderTierBilling;
  bool quotaTestEnv = false;
  int64_t quotaRelay = 0;
  int64_t relayMonthlyCents = 0;
  std::string relayCurrency;
  bool cronsManaged = false;
  bool rollbackManaged = false;
  bool customDomainsManaged = false;
  bool appsManaged = false;
};

struct EntitlementGrant {
  bool grants = false;
  int64_t graceEnd = 0;
};
[[nodiscard]] EntitlementGrant subscriptionGrantsEntitlementsAt(const qs::core::Record& row, std::string_view status,
                                                                BillingClock::time_point now);
[[nodiscard]] qs::Result<int64_t> monthlyPriceAmount(const stripeSubscriptionPrice& price);

// A ledger row read once for a refresh: its snapshot (checked and matched
// against the row's own columns), durable price kinds and identity with
// add-ons, so the fold and the Dedicated reconciliation share one decode.
struct DecodedLedgerRow {
  qs::core::RecordPtr row;
  stripeSubscriptionSnapshot snapshot;
  stripePriceKinds kinds;
  ProductIdentity identity;
};
struct DecodedLedger {
  // The rows before the first one that failed, in the order given.
  std::vector<DecodedLedgerRow> rows;
  // Why the next row failed. The fold reports it only after folding the
  // rows before it, so a refresh fails with the same error as if each row
  // were decoded as it was reached.
  std::optional<qs::Error> failure;
};
[[nodiscard]] DecodedLedger decodeLedgerRows(const stripeClient& c, const std::vector<qs::core::RecordPtr>& rows);

[[nodiscard]] qs::Result<stripeAggregate> aggregateDecodedStripeSubscriptionsAt(const stripeClient& c,
                                                                                const DecodedLedger& ledger,
                                                                                std::string_view planTier,
                                                                                BillingClock::time_point now);
[[nodiscard]] qs::Result<stripeAggregate> aggregateStripeSubscriptionsAt(const stripeClient& c,
                                                                         const std::vector<qs::core::RecordPtr>& rows,
                                                                         std::string_view planTier,
                                                                         BillingClock::time_point now);
void applyStripeAggregate(const stripeClient& c, qs::core::Record& account, bool clearReconcileError,
                          const stripeAggregate& a, BillingClock::time_point now);

// Ledger reads.
[[nodiscard]] qs::Result<std::vector<qs::core::RecordPtr>> accountLedgerRows(qs::core::App& app,
                                                                             std::string_view accountId);
[[nodiscard]] qs::Result<bool> accountHasNonterminalCheckoutProduct(qs::core::App& app, std::string_view accountId,
                                                                    std::string_view product, std::string_view tier,
                                                                    const stripeClient& c);
[[nodiscard]] qs::Result<std::set<std::string>> accountNonterminalBuilderTiers(qs::core::App& app,
                                                                               std::string_view accountId,
                                                                               const stripeClient& c);
[[nodiscard]] qs::Result<bool> accountHasAnyNonterminalStripeSubscription(qs::core::App& app,
                                                                          std::string_view accountId);

// Access rules beyond those of access.h.
[[nodiscard]] std::map<std::string, int64_t> effectiveRecordAppTierCapacity(const qs::core::Record& account,
                                                                            BillingClock::time_point now);
struct BillingDeletionHold {
  std::string token;
  std::string pendingUntil;
  bool active = false;
};
[[nodiscard]] BillingDeletionHold activeBillingDeletion(const qs::core::Record& account, BillingClock::time_point now);

}  // namespace tavix::control
