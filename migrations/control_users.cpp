// The control-plane migrations of the `users` account fields and rules:
// role, suspension and quotas, sign-in only when verified, and the
// sign-up guards that keep every privileged field out of a public sign-up.

#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

// Runs `change` on the `users` collection and saves only if it succeeds: an error from the lookup
// or from `change` returns before Save, so a half-made change is not stored. A missing `users` is
// an error here, unlike in the down steps.
qs::Status saveUsers(App& app, const std::function<qs::Status(Collection&)>& change) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  QS_TRY(change(*users));
  return app.Save(users);
}

// A down step whose lookup fails does nothing.
qs::Status saveUsersIfFound(App& app, const std::function<void(Collection&)>& change) {
  auto users = control::findCollectionOrNull(app, "users");
  if (!users) return qs::ok();
  change(*users);
  return app.Save(users);
}

// Adds the guards to a create rule that is set and leaves a null one null. The changed flag in the
// returned pair is dropped because saveUsers saves either way.
qs::Status guardCreateRule(Collection& users, const std::vector<std::string>& fields) {
  if (users.CreateRule) users.CreateRule = control::appendSignupFieldGuards(*users.CreateRule, fields).first;
  return qs::ok();
}

qs::Status roleUp(App& app) {
  return saveUsers(app, [](Collection& users) -> qs::Status {
    QS_TRY(control::ensureField(users, "role", R"("type":"select","values":["customer","admin"],"maxSelect":1)"));
    users.ListRule = std::string(control::kOwnOrAdminRule);
    users.ViewRule = std::string(control::kOwnOrAdminRule);
    // An empty string still counts as a set rule, which is not the same state as the null that
    // reset() leaves.
    users.AuthRule = std::string();
    return qs::ok();
  });
}

qs::Status roleDown(App& app) {
  return saveUsersIfFound(app, [](Collection& users) { control::removeFields(users, {"role"}); });
}

// `suspendedAt` is a plain text field, so the schema does not hold it to a date format. The two
// quotas are whole numbers with no minimum set.
qs::Status userFieldsUp(App& app) {
  return saveUsers(app, [](Collection& users) -> qs::Status {
    QS_TRY(ensureFields(users, {{"suspended", kBool},
                                {"suspendedAt", kText},
                                {"suspendedReason", kText},
                                {"quotaApps", kInt},
                                {"quotaDbBytes", kInt}}));
    return qs::ok();
  });
}

qs::Status userFieldsDown(App& app) {
  return saveUsersIfFound(app, [](Collection& users) {
    control::removeFields(users, {"suspended", "suspendedAt", "suspendedReason", "quotaApps", "quotaDbBytes"});
  });
}

qs::Status signupUp(App& app) {
  return saveUsers(app, [](Collection& users) -> qs::Status {
    users.AuthRule = std::string("verified = true");
    // Builds the rule from an empty string, so whatever create rule was there before is replaced,
    // not extended. Later steps append to this one.
    users.CreateRule =
        control::appendSignupFieldGuards("", {"role", "verified", "suspended", "quotaApps", "quotaDbBytes"}).first;
    users.UpdateRule.reset();
    users.DeleteRule.reset();
    return qs::ok();
  });
}

// Returns AuthRule to the empty string that roleUp sets. With CreateRule null again, the guard
// steps have nothing to extend and skip their guard.
qs::Status signupDown(App& app) {
  return saveUsersIfFound(app, [](Collection& users) {
    users.AuthRule = std::string();
    users.CreateRule.reset();
    users.UpdateRule = std::string("id = @request.auth.id");
    users.DeleteRule = std::string("id = @request.auth.id");
  });
}

// The six migrations that add one guarded account field each.
struct GuardedField {
  const char* migration;
  const char* field;
  std::string_view settings;
};

constexpr GuardedField kGuardedFields[] = {
    {"1700000900_control_user_cron_quota", "quotaCronsPerApp", kInt},
    {"1700001000_control_user_rollback_quota", "quotaRollbackDepth", kInt},
    {"1700001100_control_user_test_env", "quotaTestEnv", kBool},
    {"1700001500_control_user_custom_domains_quota", "quotaCustomDomains", kInt},
    {"1700001700_control_user_relay_quota", "quotaRelay", kInt},
    {"1700001900_control_user_relay_mrr", "relayMonthlyCents", kInt},
};

// The returned step holds its own copy of the table entry, so it does not depend on the reference
// once registration is over.
Step guardedFieldUp(const GuardedField& g) {
  return [g](App& app) {
    return saveUsers(app, [g](Collection& users) -> qs::Status {
      QS_TRY(control::ensureField(users, g.field, g.settings));
      // Looks for the field's `:isset` text, for example `quotaRelay:isset`, so a rule that
      // already mentions it gets no second guard. The appended text starts with ` && `, so the
      // rule must already hold a condition. With a null rule the field is still added, without a
      // guard.
      if (users.CreateRule && users.CreateRule->find(std::string(g.field) + ":isset") == std::string::npos) {
        *users.CreateRule += " && " + control::signupGuard(g.field);
      }
      return qs::ok();
    });
  };
}

Step guardedFieldDown(const GuardedField& g) {
  return [g](App& app) {
    return saveUsersIfFound(app, [g](Collection& users) {
      // Must match the text guardedFieldUp appends, character for character, including the leading
      // ` && `. Erasing the joined form leaves no dangling operator, and a guard written any other
      // way stays in the rule.
      const std::string joined = " && " + control::signupGuard(g.field);
      if (users.CreateRule) {
        if (auto at = users.CreateRule->find(joined); at != std::string::npos) users.CreateRule->erase(at, joined.size());
      }
      users.Fields.RemoveByName(g.field);
    });
  };
}

const std::vector<std::string> kBillingSignupGuards = {
    "role", "verified", "suspended", "suspendedAt", "suspendedReason", "quotaApps", "quotaDbBytes",
    "quotaCronsPerApp", "quotaFunctionsPerApp", "quotaFunctionConcurrency", "quotaFunctionQueueRows",
    "quotaFunctionQueueBytes", "quotaRollbackDepth", "quotaTestEnv", "quotaCustomDomains", "quotaRelay",
    "stripeCustomerId", "subscriptionStatus", "planTier", "currentPeriodEnd", "relayMonthlyCents"};

// Does its own lookup instead of using saveUsers, which would save every time. Here a null rule,
// or one that already has all the guards, ends in success without a write.
qs::Status billingSignupGuardUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  if (!users->CreateRule) return qs::ok();
  auto [rule, changed] = control::appendSignupFieldGuards(*users->CreateRule, kBillingSignupGuards);
  if (!changed) return qs::ok();
  users->CreateRule = std::move(rule);
  return app.Save(users);
}

// These quotas use kIntMin0, so negative values are refused, unlike the kInt quotas above.
qs::Status functionQuotasUp(App& app) {
  return saveUsers(app, [](Collection& users) -> qs::Status {
    QS_TRY(ensureFields(users, {{"quotaFunctionsPerApp", kIntMin0},
                                {"quotaFunctionConcurrency", kIntMin0},
                                {"quotaFunctionQueueRows", kIntMin0},
                                {"quotaFunctionQueueBytes", kIntMin0}}));
    return guardCreateRule(users, {"quotaFunctionsPerApp", "quotaFunctionConcurrency", "quotaFunctionQueueRows",
                                   "quotaFunctionQueueBytes"});
  });
}

qs::Status functionQuotasDown(App& app) {
  return saveUsersIfFound(app, [](Collection& users) {
    control::removeFields(users, {"quotaFunctionsPerApp", "quotaFunctionConcurrency", "quotaFunctionQueueRows",
                                  "quotaFunctionQueueBytes"});
  });
}

bool registerAll() {
  bool ok = registerControlMigration("1700000100_control_users_role", roleUp, roleDown) &&
            registerControlMigration("1700000400_control_user_fields", userFieldsUp, userFieldsDown) &&
            registerControlMigration("1700000500_control_signup", signupUp, signupDown);
  // Once one registration fails, `ok` stays false and the remaining ones are not attempted.
  for (const auto& g : kGuardedFields) ok = ok && registerControlMigration(g.migration, guardedFieldUp(g), guardedFieldDown(g));
  // No down step is given, so reverting this migration succeeds and leaves the guards in the rule.
  return ok && registerControlMigration("1700002300_control_billing_signup_guard", billingSignupGuardUp) &&
         registerControlMigration("1700004400_control_function_quotas", functionQuotasUp, functionQuotasDown);
}

// Initializing this constant is what performs the registration; its value is not read.
[[maybe_unused]] const bool registered = registerAll();

}  // namespace
}  // namespace tavix::migrations
