// The control-plane migrations of the billing schema: the account's Stripe
// fields, the subscription ledger, the billing-safe delete trigger, the
// tier fields and the bandwidth rows; with them the placements fields that
// the same migrations add.

#include <cstdlib>
#include <map>
#include <set>

#include "framework/core/field_text.h"
#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "migrations/control_steps.h"

// POSIX leaves this declaration to the program. The whole list is needed because the tier is part
// of the variable's name, and getenv can only look up a name known in full.
extern char** environ;

namespace tavix::migrations {
namespace {

using PriceMap = std::map<std::string, std::string>;

std::string lowered(std::string_view s) { return qs::textfmt::toLowerAscii(s); }

// Stripe price id to Builder tier, from the STRIPE_PRICE_<TIER> and
// STRIPE_ARCHIVED_PRICE_<TIER> variables.
PriceMap configuredBuilderPriceIDs() {
  // Keyed by price id, so when two variables name the same id, the one later in the environment
  // decides the tier.
  PriceMap prices;
  for (char** env = environ; env && *env; ++env) {
    const std::string_view entry(*env);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = qs::textfmt::trimSpace(entry.substr(eq + 1));
    constexpr std::string_view kPrice = "STRIPE_PRICE_";
    constexpr std::string_view kArchived = "STRIPE_ARCHIVED_PRICE_";
    // For example, STRIPE_PRICE_PRO=price_1 becomes prices["price_1"] = "pro". A value without the
    // "price_" prefix is ignored, so an unset or blank variable adds nothing.
    if (name.starts_with(kPrice) && value.starts_with("price_")) {
      prices[std::string(value)] = lowered(name.substr(kPrice.size()));
    }
    // An archived variable holds a comma-separated list, and its items share one tier:
    // STRIPE_ARCHIVED_PRICE_PRO="price_a, price_b" maps both ids to "pro". Empty items fail the
    // prefix test and drop out.
    if (name.starts_with(kArchived)) {
      size_t start = 0;
      while (start <= value.size()) {
        const size_t comma = value.find(',', start);
        const std::string_view item =
            qs::textfmt::trimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (item.starts_with("price_")) prices[std::string(item)] = lowered(name.substr(kArchived.size()));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return prices;
}

// Walks snapshot.items.data of a ledger row and returns the tier of the first item whose price is
// in the map. An empty result covers a missing or oddly shaped snapshot as well as a subscription
// with no configured Builder price, so callers treat both as "not a Builder row".
std::string snapshotBuilderTier(const qs::core::Record& row, const PriceMap& prices) {
  if (prices.empty()) return "";
  auto snapshot = row.UnmarshalJSONField("snapshot");
  if (!snapshot || !snapshot->isMap()) return "";
  auto items = snapshot->asMap().find("items");
  if (items == snapshot->asMap().end() || !items->second.isMap()) return "";
  auto data = items->second.asMap().find("data");
  if (data == items->second.asMap().end() || !data->second.isList()) return "";
  for (const auto& item : data->second.asList()) {
    if (!item.isMap()) continue;
    auto price = item.asMap().find("price");
    if (price == item.asMap().end()) continue;
    std::string id;
    // The price may be a bare id or an object that holds one. In other shapes id stays empty,
    // which matches nothing, because the keys of the map start with "price_".
    if (price->second.isString()) {
      id = price->second.asString();
    } else if (price->second.isMap()) {
      auto inner = price->second.asMap().find("id");
      if (inner != price->second.asMap().end() && inner->second.isString()) id = inner->second.asString();
    }
    auto tier = prices.find(id);
    if (tier != prices.end() && !tier->second.empty()) return tier->second;
  }
  return "";
}

// A variable set to spaces counts as unset, so a blank placeholder in the environment does not
// switch on the relay or test environment handling below.
bool envNotBlank(const char* name) {
  const char* v = std::getenv(name);
  return v && !qs::textfmt::trimSpace(v).empty();
}

// Every account Stripe knows, and every account whose ledger names a
// configured Builder price, waits for an authoritative refresh. A ledger
// row of an account that no longer exists is skipped and logged: it must
// not stop every later start.
qs::Status markBuilderAccountsForStripeReconciliation(App& app, const PriceMap& prices) {
  const bool relayBilling = envNotBlank("STRIPE_RELAY_PRICE") || envNotBlank("STRIPE_ARCHIVED_RELAY_PRICE");
  const bool testEnvBilling = envNotBlank("STRIPE_TESTENV_PRICE") || envNotBlank("STRIPE_ARCHIVED_TESTENV_PRICE");
  // Ids of the accounts saved so far. It keeps an account found by its customer id, or named by
  // several ledger rows, from being marked and saved again.
  std::set<std::string> marked;
  // Puts one account into the "reconciling" state and clears its last sync time, so the stored
  // plan no longer reads as freshly confirmed. The id enters the set after the save has succeeded;
  // a failed save ends the whole pass with its error.
  auto mark = [&](const qs::core::RecordPtr& account) -> qs::Status {
    account->Set("planBillingState", "reconciling");
    account->Set("planBillingError", "stripe reconciliation: authoritative refresh required after upgrade");
    account->Set("planLastStripeSyncAt", "");
    // The managed flag is set when a relay price is configured and the account holds a relay
    // quota. With a price but a quota of 0, both relay fields stay as they were; the test
    // environment fields below follow the same rule.
    if (relayBilling && account->GetInt("quotaRelay") != 0) {
      account->Set("relayBillingManaged", true);
      account->Set("relayLastStripeSyncAt", "");
    }
    if (testEnvBilling && account->GetBool("quotaTestEnv")) {
      account->Set("testEnvBillingManaged", true);
      account->Set("testEnvLastStripeSyncAt", "");
    }
    account->IgnoreUnchangedFields(true);
    QS_TRY(app.Save(account));
    marked.insert(account->Id);
    return qs::ok();
  };
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  QS_ASSIGN_OR_RETURN(auto customers, app.FindRecordsByFilter(users, "stripeCustomerId != ''"));
  for (const auto& account : customers) QS_TRY(mark(account));
  // With no configured prices snapshotBuilderTier returns an empty tier for any row, so the ledger
  // scan could not add an account.
  if (prices.empty()) return qs::ok();
  QS_ASSIGN_OR_RETURN(CollectionPtr ledger, mustFind(app, "stripe_subscriptions"));
  QS_ASSIGN_OR_RETURN(auto rows, app.FindAllRecords(ledger));
  for (const auto& row : rows) {
    const std::string accountId = row->GetString("accountId");
    // The cheap tests come first, and the snapshot is parsed only for an account not yet marked.
    // This pass matters for accounts whose own stripeCustomerId is empty although the ledger knows
    // them.
    if (accountId.empty() || marked.contains(accountId) || snapshotBuilderTier(*row, prices).empty()) continue;
    auto account = app.FindRecordById(users, accountId);
    if (!account) {
      app.Logger().Warn("stripe ledger row names no account; skipped",
                        {qs::logger::Attr("subscriptionId", row->GetString("subscriptionId")),
                         qs::logger::Attr("accountId", accountId),
                         qs::logger::Attr("err", account.error().message())});
      continue;
    }
    QS_TRY(mark(*account));
  }
  return qs::ok();
}

qs::Status userBillingUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  QS_TRY(ensureFields(*users, {{"stripeCustomerId", kTextHidden},
                               {"subscriptionStatus", kText},
                               {"planTier", kText},
                               {"currentPeriodEnd", kText}}));
  return app.Save(users);
}

// Without a users collection there is nothing to undo, so that counts as success and not as an
// error.
qs::Status userBillingDown(App& app) {
  auto users = control::findCollectionOrNull(app, "users");
  if (!users) return qs::ok();
  // The delete trigger and the customer index of later migrations read the
  // column, and their own down steps keep them: they go with the column, or
  // the column could never be dropped.
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  // The trigger is dropped by SQL at once, while the index and field removals take effect with the
  // Save at the end. Keep this order, as the trigger must be gone before the column goes.
  QS_TRY(db->NewQuery("DROP TRIGGER IF EXISTS tavix_billing_safe_user_delete").Execute());
  users->RemoveIndex("idx_users_stripe_customer");
  control::removeFields(*users, {"stripeCustomerId", "subscriptionStatus", "planTier", "currentPeriodEnd"});
  return app.Save(users);
}

// The fields that the lifecycle and the hardening migrations add to the
// subscription ledger, in their order.
constexpr FieldSpec kLedgerLifecycleFields[] = {{"pastDueSince", kInt}};
// These lists are shared: stripeSubscriptionStateUp passes them on when it creates the ledger, and
// the later migrations hand the same constants to ensureFields. Changing an entry therefore
// affects both paths.
constexpr FieldSpec kLedgerHardeningFields[] = {
    {"lastSyncedAt", kText}, {"builderTier", kText}, {"priceKinds", R"("type":"json","maxSize":65536)"}};
// Every write of a ledger row moves its version, so a writer that read
// Stripe meanwhile can tell that the row is no longer the one it began
// from. Rows of earlier builds start at 0.
constexpr FieldSpec kLedgerVersionFields[] = {{"rowVersion", kIntMin0}};

// Gives users its customer index and creates the subscription ledger. It needs the
// stripeCustomerId column of userBillingUp, so it must run after that migration.
qs::Status stripeSubscriptionStateUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  // Unique only where the id is not empty: two accounts cannot share a Stripe customer, yet many
  // accounts without one can exist side by side.
  users->AddIndex("idx_users_stripe_customer", true, "stripeCustomerId", "stripeCustomerId != ''");
  QS_TRY(app.Save(users));
  return createIfAbsent(app, "stripe_subscriptions",
                        {{"subscriptionId", R"("type":"text","required":true,"max":255)"},
                         {"customerId", R"("type":"text","required":true,"max":255)"},
                         {"accountId", R"("type":"text","required":true,"max":255)"},
                         {"status", R"("type":"text","required":true,"max":64)"},
                         {"currentPeriodEnd", kInt},
                         {"snapshot", R"("type":"json","required":true,"maxSize":1048576)"},
                         {"lastEventCreated", R"("type":"number","required":true,"onlyInt":true)"},
                         {"lastEventId", R"("type":"text","required":true,"max":255)"},
                         {"processedEventIds", R"("type":"json","maxSize":16384)"},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          // A subscription has at most one row. The account and customer indexes
                          // are not unique, since one account may have several subscriptions over
                          // time.
                          c.AddIndex("idx_stripe_subscriptions_subscription", true, "subscriptionId", "");
                          c.AddIndex("idx_stripe_subscriptions_account", false, "accountId", "");
                          c.AddIndex("idx_stripe_subscriptions_customer", false, "customerId", "");
                        },
                        {kLedgerLifecycleFields, kLedgerHardeningFields, kLedgerVersionFields});
}

// Extends the sign-up rule with guards for the named fields and saves the collection once, so new
// fields and their guards arrive in the same save. A collection with no CreateRule keeps none. The
// caller must have added the fields to this same users object beforehand.
qs::Status guardAndSaveUsers(App& app, CollectionPtr& users, const std::vector<std::string>& guards) {
  if (users->CreateRule) users->CreateRule = control::appendSignupFieldGuards(*users->CreateRule, guards).first;
  return app.Save(users);
}

// Adds the plan state fields to users, pastDueSince to the ledger and billingSelected to
// placements, then fills in the last for existing placements. A billing field added to users here
// belongs in the guard list below as well.
qs::Status billingLifecycleUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  QS_TRY(ensureFields(*users, {{"planBillingState", R"("type":"text","max":32)"},
                               {"planCancelAtPeriodEnd", kBool},
                               {"planPeriodEnd", kText},
                               {"planGraceEndsAt", kText},
                               {"appSelectionDueAt", kText}}));
  QS_TRY(guardAndSaveUsers(app, users,
                           {"planBillingState", "planCancelAtPeriodEnd", "planPeriodEnd", "planGraceEndsAt",
                            "appSelectionDueAt"}));
  QS_ASSIGN_OR_RETURN(CollectionPtr ledger, mustFind(app, "stripe_subscriptions"));
  QS_ASSIGN_OR_RETURN(bool addedPastDue, ensureFields(*ledger, kLedgerLifecycleFields));
  // The ledger may already have the field from its creation, and then no save is needed.
  if (addedPastDue) QS_TRY(app.Save(ledger));
  QS_ASSIGN_OR_RETURN(CollectionPtr placements, mustFind(app, "placements"));
  QS_TRY(control::ensureField(*placements, "billingSelected", kBool));
  // The collection is saved before the records are read and written, because the loop below needs
  // the new column to exist.
  QS_TRY(app.Save(placements));
  // Placements that are not retired start out selected; retired ones keep the default of false.
  QS_ASSIGN_OR_RETURN(auto live, app.FindRecordsByFilter(placements, "status != 'retired'", "created"));
  for (const auto& placement : live) {
    // Skipping rows already selected lets a repeated run continue where an earlier one stopped,
    // without rewriting finished rows.
    if (placement->GetBool("billingSelected")) continue;
    placement->Set("billingSelected", true);
    placement->IgnoreUnchangedFields(true);
    QS_TRY(app.Save(placement));
  }
  return qs::ok();
}

// Works in stages that build on each other: user fields and guards, the delete trigger, the ledger
// fields with a backfill of builderTier, the placement reservation fields, and last the marking of
// accounts for a Stripe refresh.
qs::Status billingHardeningUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  QS_TRY(ensureFields(*users, {{"planLastStripeSyncAt", kText},
                               {"planBillingError", kText},
                               {"testEnvLastStripeSyncAt", kText},
                               {"relayLastStripeSyncAt", kText},
                               {"appSelectionEpisodeDueAt", kText},
                               {"appSelectionEpisodePeriodEnd", kText},
                               {"stripeCheckoutAttempt", R"("type":"json","hidden":true,"maxSize":8192)"},
                               {"billingDeletionAttempt", R"("type":"json","hidden":true,"maxSize":8192)"},
                               {"billingDeletionAuthorization", kTextHidden},
                               {"testEnvBillingManaged", kBool},
                               {"relayBillingManaged", kBool}}));
  // The names repeat the fields just added, so that a sign-up request is guarded against supplying
  // its own billing state. Keep the two lists in step.
  QS_TRY(guardAndSaveUsers(app, users,
                           {"planLastStripeSyncAt", "planBillingError", "testEnvLastStripeSyncAt",
                            "relayLastStripeSyncAt", "appSelectionEpisodeDueAt", "appSelectionEpisodePeriodEnd",
                            "stripeCheckoutAttempt", "billingDeletionAttempt", "billingDeletionAuthorization",
                            "testEnvBillingManaged", "relayBillingManaged"}));
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  // Runs after the users save above, so the columns added there exist by the time the trigger is
  // created.
  QS_TRY(db->NewQuery(std::string(control::kBillingSafeDeleteTrigger)).Execute());

  QS_ASSIGN_OR_RETURN(CollectionPtr ledger, mustFind(app, "stripe_subscriptions"));
  QS_ASSIGN_OR_RETURN(bool ledgerChanged, ensureFields(*ledger, kLedgerHardeningFields));
  if (ledgerChanged) QS_TRY(app.Save(ledger));
  // Read once from the environment of this run and used for both the backfill and the final
  // marking, so both judge a ledger row by the same prices.
  const PriceMap prices = configuredBuilderPriceIDs();
  QS_ASSIGN_OR_RETURN(auto rows, app.FindAllRecords(ledger));
  for (const auto& row : rows) {
    // A tier already recorded is kept, even if the snapshot would now give another one. Rows whose
    // snapshot matches no configured price stay empty: with only price_1 mapped to "pro", a row
    // for price_1 gets "pro" and a row for price_2 is left alone.
    if (!row->GetString("builderTier").empty()) continue;
    const std::string tier = snapshotBuilderTier(*row, prices);
    if (tier.empty()) continue;
    row->Set("builderTier", tier);
    row->IgnoreUnchangedFields(true);
    QS_TRY(app.Save(row));
  }

  QS_ASSIGN_OR_RETURN(CollectionPtr placements, mustFind(app, "placements"));
  QS_TRY(ensureFields(*placements, {{"reservationToken", kText}, {"reservationExpiresAt", kText}}));
  QS_TRY(app.Save(placements));
  // Must come last, because marking writes planBillingError, the sync times and the managed flags,
  // which exist only after the users save above. planBillingState comes from billingLifecycleUp,
  // which therefore has to run earlier.
  return markBuilderAccountsForStripeReconciliation(app, prices);
}

// Adds the per-tier billing fields to users as JSON, with their sign-up guards, and prepares
// placements for a tier and a pending change of tier. Placements is saved once at the end,
// covering both the tier field and the pending fields.
qs::Status mixedAppTiersUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  QS_TRY(ensureFields(*users, {{"appTierCapacity", R"("type":"json","maxSize":8192)"},
                               {"appTierSelectionDueAt", R"("type":"json","maxSize":8192)"},
                               {"appTierSelectionEpisodeDueAt", R"("type":"json","maxSize":8192)"},
                               {"appTierSelectionEpisodePeriodEnd", R"("type":"json","maxSize":8192)"},
                               {"builderTierBilling", R"("type":"json","maxSize":16384)"}}));
  QS_TRY(guardAndSaveUsers(app, users,
                           {"appTierCapacity", "appTierSelectionDueAt", "appTierSelectionEpisodeDueAt",
                            "appTierSelectionEpisodePeriodEnd", "builderTierBilling"}));
  QS_ASSIGN_OR_RETURN(CollectionPtr placements, mustFind(app, "placements"));
  // An existing tier field is made required in place, which keeps its other settings; one that is
  // not a text field is left unchanged. If there is none, it is created as required with a limit
  // of 64.
  if (auto tier = placements->Fields.GetByName("tier")) {
    if (auto* text = dynamic_cast<qs::core::TextField*>(tier.get())) text->Required = true;
  } else {
    QS_TRY(control::ensureField(*placements, "tier", R"("type":"text","required":true,"max":64)"));
  }
  QS_TRY(ensureFields(*placements, {{"pendingTier", R"("type":"text","max":64)"},
                                    {"pendingWeight", kInt},
                                    {"tierChangeToken", R"("type":"text","max":128,"hidden":true)"},
                                    {"tierChangeExpiresAt", R"("type":"text","max":64,"hidden":true)"}}));
  return app.Save(placements);
}

// Does nothing to a ledger that already has rowVersion, for instance after an earlier run of this
// step, so the save happens only when the field was really added.
qs::Status ledgerRowVersionUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr ledger, mustFind(app, "stripe_subscriptions"));
  QS_ASSIGN_OR_RETURN(bool added, ensureFields(*ledger, kLedgerVersionFields));
  if (added) QS_TRY(app.Save(ledger));
  return qs::ok();
}

// Creates the table of byte counts, one row per bucket, with a whole, non-negative count of bytes.
// Unlike the ledger, it has no field lists from later migrations to pass along.
qs::Status bandwidthUsageUp(App& app) {
  return createIfAbsent(app, "bandwidth_usage",
                        {{"bucketId", R"("type":"text","required":true,"max":128)"},
                         {"boxId", R"("type":"text","required":true,"max":128)"},
                         {"owner", R"("type":"text","required":true,"max":128)"},
                         {"slug", R"("type":"text","required":true,"max":128)"},
                         {"tier", R"("type":"text","max":64)"},
                         {"period", R"("type":"text","required":true,"max":7)"},
                         {"bucketStart", R"("type":"date","required":true)"},
                         {"bytes", R"("type":"number","required":true,"onlyInt":true,"min":0)"},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          // The unique bucketId means a second insert for the same bucket fails,
                          // so a bucket cannot be counted in two rows. The two indexes after it
                          // serve lookups by owner or slug within one period.
                          c.AddIndex("idx_bandwidth_usage_bucket", true, "bucketId", "");
                          c.AddIndex("idx_bandwidth_usage_owner_period", false, "owner, period", "");
                          c.AddIndex("idx_bandwidth_usage_slug_period", false, "slug, period", "");
                        });
}

// Registration happens while static objects are initialised, before main in an ordinary program.
// The && chain stops at the first registration that yields false, leaving those after it
// unregistered. Only the first entry passes a down step. A new migration needs its own line here,
// and its numeric prefix should place it after the steps whose fields it uses.
[[maybe_unused]] const bool registered =
    registerControlMigration("1700000800_control_user_billing", userBillingUp, userBillingDown) &&
    registerControlMigration("1700003200_control_stripe_subscription_state", stripeSubscriptionStateUp) &&
    registerControlMigration("1700004000_control_billing_lifecycle", billingLifecycleUp) &&
    registerControlMigration("1700004100_control_billing_hardening", billingHardeningUp) &&
    registerControlMigration("1700004200_control_mixed_app_tiers", mixedAppTiersUp) &&
    registerControlMigration("1700004300_control_bandwidth_usage", bandwidthUsageUp) &&
    registerControlMigration("1700005100_control_ledger_row_version", ledgerRowVersionUp);

}  // namespace
}  // namespace tavix::migrations
