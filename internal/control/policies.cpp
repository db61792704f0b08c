/*
 * Holds the per-collection allow-lists and the compiled patterns that the accessors at the end
 * hand out. The two table functions and compile() feed tables(), which assembles one Tables object
 * on its first call and returns the same const reference from then on. The accessors give
 * references or pointers into that object, so nothing is copied and the results stay valid as long
 * as it lives. The code here is data and lookup only: checking a field, sort or list size against
 * a policy is left to the caller.
 */
#include "internal/control/policies.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

namespace tavix::control {

namespace policies_detail {

// The patterns sit behind unique_ptr because RE2 can be neither copied nor moved, while a Tables
// has to be movable as a whole.
struct Tables {
  std::unique_ptr<re2::RE2> billingPeriod;
  std::unique_ptr<re2::RE2> stripeId;
  std::unique_ptr<re2::RE2> stripeWord;
  std::map<std::string, std::set<std::string>> relayCAS;
  std::unique_ptr<re2::RE2> filterTerm;
  std::map<std::string, TavixdCollectionPolicy> policies;
};

// Aborts instead of returning an error: the patterns are literals in this file and are compiled
// during static initialization, where no caller could handle a failure. A returned pointer is
// therefore never null and always holds a usable pattern.
std::unique_ptr<re2::RE2> compile(const char* pattern) {
  auto re = std::make_unique<re2::RE2>(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "control: pattern %s does not compile: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return re;
}

// Keyed by collection, then the set of writable field names. None of these three collections
// appears in policyTable(), so tavixdCollectionPolicy() returns null for them.
std::map<std::string, std::set<std::string>> relayCASTable() {
  return {
      {"relay_devices",
       {"account", "deviceId", "platform", "pushToken", "label", "kind", "status", "tokenHash", "approvedBy",
        "integrity"}},
      {"relay_enrollments",
       {"account", "creatorDeviceId", "intendedKind", "status", "secretHash", "codeHash", "claimSecretHash", "kind",
        "platform", "label", "deviceId", "deviceToken", "workspacePublicKey", "workspaceProof", "workspaceKeyEnvelope",
        "expiresAt", "integrity"}},
      {"morvane_sync_workspaces", {"headVersion", "headDigest", "executorDeviceId", "integrity"}},
  };
}

// A member left out of an initializer keeps its default, and that default denies: an empty
// createFields means no create, canDelete stays false. Designated initializers must follow the
// declaration order of the struct, so a new member has to be slotted in at the same place in each
// entry.
std::map<std::string, TavixdCollectionPolicy> policyTable() {
  std::map<std::string, TavixdCollectionPolicy> t;
  // The read and write lists differ on purpose of access: password and passwordConfirm can be set
  // on create but not read back, and suspendedAt and suspendedReason can be updated but not read.
  // Billing fields such as planTier are readable only.
  t["users"] = {
      .readFields = {"id", "email", "name", "role", "verified", "suspended", "quotaApps", "appTierCapacity",
                     "quotaDbBytes", "quotaCronsPerApp", "quotaRollbackDepth", "quotaFunctionsPerApp",
                     "quotaFunctionConcurrency", "quotaFunctionQueueRows", "quotaFunctionQueueBytes", "quotaTestEnv",
                     "quotaCustomDomains", "quotaRelay", "planTier", "subscriptionStatus", "stripeCustomerId",
                     "relayMonthlyCents", "created", "planBillingState", "planCancelAtPeriodEnd", "planPeriodEnd",
                     "planGraceEndsAt", "appSelectionDueAt", "appTierSelectionDueAt", "planLastStripeSyncAt",
                     "planBillingError", "builderTierBilling"},
      .createFields = {"email", "password", "passwordConfirm", "role", "verified"},
      .updateFields = {"name", "verified", "suspended", "suspendedAt", "suspendedReason", "quotaApps", "quotaDbBytes",
                       "quotaCronsPerApp", "quotaRollbackDepth", "quotaFunctionsPerApp", "quotaFunctionConcurrency",
                       "quotaFunctionQueueRows", "quotaFunctionQueueBytes", "quotaTestEnv", "quotaCustomDomains",
                       "quotaRelay"},
      .sorts = {"-created"},
      .maxList = 500,
  };
  t["waitlist"] = {
      .readFields = {"id", "email", "created", "invited", "invitedAt"},
      .updateFields = {"invited", "invitedAt"},
      .sorts = {"-created"},
      .maxList = 500,
      .canDelete = true,
  };
  // Append-only: there is no updateFields and no canDelete, so an entry can be created and read
  // but not changed. The at field is readable but not in createFields, and it filters by lower
  // bound only.
  t["audit"] = {
      .readFields = {"id", "at", "actor", "actorEmail", "action", "target", "detail", "source"},
      .createFields = {"actor", "actorEmail", "action", "target", "detail", "source"},
      .filterFields = {{"action", {"="}}, {"target", {"="}}, {"at", {">="}}},
      .sorts = {"-at"},
      .maxList = 500,
  };
  // Shared by create and update so that the two lists cannot drift apart. A new metric must also
  // be added to readFields, which is written out separately because it holds id, created and
  // updated as well.
  const std::set<std::string> metrics = {"date", "mrrCents", "arrCents", "totalApps", "totalBuilders", "activeSubs",
                                         "totalQsDataBytes"};
  t["metrics_daily"] = {
      .readFields = {"id", "date", "mrrCents", "arrCents", "totalApps", "totalBuilders", "activeSubs",
                     "totalQsDataBytes", "created", "updated"},
      .createFields = metrics,
      .updateFields = metrics,
      .filterFields = {{"date", {"=", ">="}}},
      .sorts = {"date"},
      .maxList = 400,
  };
  // The name can be given on create but is missing from updateFields, so it is fixed afterwards.
  t["boxes"] = {
      .readFields = {"id", "name", "apiURL", "publicIP", "originHost", "token", "capacityUnits", "status"},
      .createFields = {"name", "apiURL", "publicIP", "originHost", "token", "capacityUnits", "status"},
      .updateFields = {"apiURL", "publicIP", "originHost", "token", "capacityUnits", "status"},
      .sorts = {"name"},
      .maxList = 500,
      .canDelete = true,
  };
  // With no sorts entry, a sort parameter is not accepted for this collection. The tier,
  // pendingTier and reservation fields are readable but cannot be written under this policy.
  t["placements"] = {
      .readFields = {"id", "slug", "boxId", "owner", "status", "tier", "weight", "billingSelected", "reservationToken",
                     "reservationExpiresAt", "pendingTier", "pendingWeight", "tierChangeToken", "tierChangeExpiresAt",
                     "created"},
      .updateFields = {"boxId", "status", "weight", "billingSelected"},
      .filterFields = {{"slug", {"="}}},
      .maxList = 1000,
  };
  // desiredState can be read and filtered on but not updated, while state can be updated, so the
  // two are not written through the same list.
  t["dedicated_allocations"] = {
      .readFields = {"id", "accountId", "subscriptionId", "subscriptionItemId", "unitIndex", "desiredState", "state",
                     "assignedSlug", "boxId", "provider", "providerResourceId", "publicIP", "privateIP", "lastError",
                     "retryAt", "created", "updated"},
      .updateFields = {"state", "boxId", "provider", "providerResourceId", "publicIP", "privateIP", "lastError",
                       "retryAt"},
      .filterFields = {{"accountId", {"="}}, {"desiredState", {"="}}, {"state", {"="}}, {"assignedSlug", {"="}},
                       {"boxId", {"="}}},
      .sorts = {"created", "updated"},
      .maxList = 500,
  };
  // The fields in createFields but not in updateFields, namely domain, slug, owner, cfHostnameId
  // and isApex, are fixed once the row exists.
  t["custom_domains"] = {
      .readFields = {"id", "domain", "slug", "owner", "status", "cfHostnameId", "cnameTarget", "ownershipName",
                     "ownershipValue", "dcvRecords", "isApex", "lastError", "verifiedAt", "created", "updated"},
      .createFields = {"domain", "slug", "owner", "status", "cfHostnameId", "cnameTarget", "ownershipName",
                       "ownershipValue", "dcvRecords", "isApex", "lastError", "verifiedAt"},
      .updateFields = {"status", "lastError", "dcvRecords", "verifiedAt", "ownershipName", "ownershipValue",
                       "cnameTarget"},
      .filterFields = {{"domain", {"="}}, {"slug", {"="}}, {"owner", {"="}}},
      .maxList = 1000,
      .canDelete = true,
  };
  return t;
}

// A function-local static is initialized once, even with concurrent first calls, and on demand, so
// static initializers in other source files may call this before the constant below has been set.
const Tables& tables() {
  static const Tables built = [] {
    Tables t;
    t.billingPeriod = compile("^[0-9]{4}-(0[1-9]|1[0-2])$");
    t.stripeId = compile("^[A-Za-z0-9_]+$");
    t.stripeWord = compile("^[a-z_]+$");
    t.relayCAS = relayCASTable();
    // Exactly three capture groups: field, operator, and the value with its quotes and escapes
    // still in place. For at >= "x" they are at, >= and "x" including both quotes. The
    // backslash-plus-any-character branch lets an escaped quote stay inside the value. The pattern
    // does not know which operators a field allows; filterFields holds that.
    t.filterTerm = compile(R"(^([A-Za-z][A-Za-z0-9]*)\s*(=|>=)\s*("(?:[^"\\]|\\.)*")$)");
    t.policies = policyTable();
    return t;
  }();
  return built;
}

// Built while the program loads, so a pattern that does not compile stops
// it at once and requests only ever read.
[[maybe_unused]] const bool builtAtStart = (tables(), true);

}  // namespace policies_detail

const std::map<std::string, TavixdCollectionPolicy>& tavixdCollectionPolicies() { return policies_detail::tables().policies; }

// The name must match exactly, including case. The pointer refers into the static table, so the
// caller must not free it.
const TavixdCollectionPolicy* tavixdCollectionPolicy(const std::string& collection) {
  const auto& all = tavixdCollectionPolicies();
  auto it = all.find(collection);
  return it == all.end() ? nullptr : &it->second;
}

const std::map<std::string, std::set<std::string>>& relayCASAllowedFields() { return policies_detail::tables().relayCAS; }
const re2::RE2& billingPeriodPattern() { return *policies_detail::tables().billingPeriod; }
const re2::RE2& stripeIdPattern() { return *policies_detail::tables().stripeId; }
const re2::RE2& stripeWordPattern() { return *policies_detail::tables().stripeWord; }
const re2::RE2& tavixdFilterTermPattern() { return *policies_detail::tables().filterTerm; }

}  // namespace tavix::control
