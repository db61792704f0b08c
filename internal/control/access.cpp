/*
 * Answers from the stored account record alone whether a paid feature is usable at a given
 * instant. An active state needs a recent Stripe sync, a canceling one also a period that has not
 * ended, and a grace one just a grace end still ahead. A Builder tier is judged by its own billing
 * entry, or by the plan when the account has no such entries. billingUnverifiedSince follows the
 * same branches to tell when a stale sync is the sole obstacle, so a change to the access rules
 * must be made there too.
 */
#include "internal/control/access.h"

#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

// A sync made on Monday at noon counts until Thursday at noon.
constexpr auto kSyncFreshness = std::chrono::hours(72);

// Text that does not parse as a time is not fresh, so a managed feature without a readable sync
// time is refused.
bool syncFresh(std::string_view text, Clock::time_point now) {
  auto t = parseRfc3339(text);
  return t && instantBefore(now, Rfc3339Time{t->seconds + kSyncFreshness});
}

// A missing key and a value that is not a string both read as empty text.
std::string textOf(const qs::Any::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->second.isString() ? it->second.asString() : std::string();
}

// Applies the plan's rules to the fields of one tier entry, with one difference: an entry without
// a state is refused, while a plan without one is allowed.
bool tierStatusUsable(const qs::Any::Map& entry, Clock::time_point now) {
  const std::string state = textOf(entry, "billingState");
  if (state == "active") return syncFresh(textOf(entry, "lastSyncedAt"), now);
  if (state == "canceling") {
    return beforeRfc3339(now, textOf(entry, "periodEnd")) && syncFresh(textOf(entry, "lastSyncedAt"), now);
  }
  if (state == "grace") return beforeRfc3339(now, textOf(entry, "graceEndsAt"));
  return false;
}

// A field that cannot be read or is not a map looks the same to callers as an empty one.
qs::Any::Map jsonMapField(const qs::core::Record& account, std::string_view field) {
  auto value = account.UnmarshalJSONField(field);
  if (!value || !value->isMap()) return {};
  return value->asMap();
}

}  // namespace

bool controlPlanAccessAllowed(const qs::core::Record& account, Clock::time_point now) {
  const std::string state = account.GetString("planBillingState");
  // An account with no recorded billing state is not restricted by billing.
  if (state.empty()) return true;
  if (state == "active") return syncFresh(account.GetString("planLastStripeSyncAt"), now);
  if (state == "canceling") {
    return beforeRfc3339(now, account.GetString("planPeriodEnd")) &&
           syncFresh(account.GetString("planLastStripeSyncAt"), now);
  }
  if (state == "grace") return beforeRfc3339(now, account.GetString("planGraceEndsAt"));
  return false;
}

bool controlBuilderTierAccessAllowed(const qs::core::Record& account, std::string_view tier, Clock::time_point now) {
  const std::string state = account.GetString("planBillingState");
  // These two states block every tier, even one whose own entry is active.
  if (state == "conflict" || state == "reconciling") return false;
  const qs::Any::Map billing = jsonMapField(account, "builderTierBilling");
  // The plan decides only while there are no tier entries. Once there is one, a tier without an
  // entry is refused.
  if (billing.empty()) return controlPlanAccessAllowed(account, now);
  auto entry = billing.find(lowerTrim(tier));
  if (entry == billing.end() || !entry->second.isMap()) return false;
  return tierStatusUsable(entry->second.asMap(), now);
}

std::optional<std::string> billingUnverifiedSince(const qs::core::Record& account, std::string_view tier,
                                                  Clock::time_point now) {
  const std::string state = account.GetString("planBillingState");
  auto staleOnly = [&](std::string_view entryState, std::string_view periodEnd, const std::string& synced)
      -> std::optional<std::string> {
    // With a fresh sync, any refusal has another cause.
    if (syncFresh(synced, now)) return std::nullopt;
    if (entryState == "active") return synced;
    // After the period's end a new sync would not restore access, so staleness is not the reason.
    // Grace is missing here because it does not depend on a sync.
    if (entryState == "canceling" && beforeRfc3339(now, periodEnd)) return synced;
    return std::nullopt;
  };
  if (state == "conflict" || state == "reconciling") return std::nullopt;
  const qs::Any::Map billing = jsonMapField(account, "builderTierBilling");
  // Chooses between tier entry and plan as controlBuilderTierAccessAllowed does, so the reason
  // belongs to the record that caused the refusal.
  if (!tier.empty() && !billing.empty()) {
    auto entry = billing.find(lowerTrim(tier));
    if (entry == billing.end() || !entry->second.isMap()) return std::nullopt;
    const auto& m = entry->second.asMap();
    return staleOnly(textOf(m, "billingState"), textOf(m, "periodEnd"), textOf(m, "lastSyncedAt"));
  }
  return staleOnly(state, account.GetString("planPeriodEnd"), account.GetString("planLastStripeSyncAt"));
}

std::string billingUnverifiedText(std::string_view since) {
  if (since.empty()) return "billing state could not be verified with Stripe";
  return "billing state could not be verified with Stripe since " + std::string(since);
}

bool controlAddOnAccessAllowed(const qs::core::Record& account, std::string_view quotaField,
                               std::string_view managedField, std::string_view syncField, Clock::time_point now) {
  // The relay quota is the one checked here; for other add-ons the caller must check the quota, as
  // controlTestEnvAccessAllowed does.
  if (quotaField == "quotaRelay" && account.GetInt("quotaRelay") == 0) return false;
  // An add-on not managed by billing has no sync to wait for.
  if (!account.GetBool(managedField)) return true;
  return syncFresh(account.GetString(syncField), now);
}

bool controlTestEnvAccessAllowed(const qs::core::Record& account, Clock::time_point now) {
  if (!account.GetBool("quotaTestEnv")) return false;
  return controlAddOnAccessAllowed(account, "quotaTestEnv", "testEnvBillingManaged", "testEnvLastStripeSyncAt", now);
}

std::map<std::string, int64_t> recordAppTierCapacity(const qs::core::Record& account) {
  std::map<std::string, int64_t> out;
  for (const auto& [key, value] : jsonMapField(account, "appTierCapacity")) {
    std::string tier = lowerTrim(key);
    if (tier.empty() || !value.isNumber()) continue;
    // A count is a whole number from -1 (unlimited) up to the largest
    // integer a stored double holds exactly; anything else (1e300, a
    // fraction) is no count.
    const auto count = qs::json::wholeNumber(value.numberAsDouble(), -1, kMaxSafeInteger);
    // Zero is dropped, so a tier with no slots and a tier not listed read the same.
    if (!count || *count == 0) continue;
    // Keys that become equal, such as " Grow " and "grow", share one entry, and the one visited
    // later wins.
    out[std::move(tier)] = *count;
  }
  return out;
}

}  // namespace tavix::control
