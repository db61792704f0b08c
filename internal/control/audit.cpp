/*
 * Turns changes to user accounts into rows of the audit collection. The hooks bound by
 * auditAccountEvents run on creation and on update requests; the update hook compares an account
 * before and after the save and hands each kind of difference to writeAudit. The comparison uses
 * AccountState, a snapshot of just the audited fields, so an edit to some other field leaves no
 * row.
 */
#include "internal/control/audit.h"

#include <array>

#include "framework/core/record.h"
#include "framework/core/request_events.h"

namespace tavix::control {

void writeAudit(qs::core::App& app, std::string_view actor, std::string_view actorEmail, std::string_view action,
                std::string_view target, const std::optional<qs::Any::Map>& detail) {
  auto audit = app.FindCollectionByNameOrId("audit");
  // With no audit collection the event is dropped without a log line.
  if (!audit) return;
  auto record = qs::core::NewRecord(*audit);
  record->Set("actor", actor);
  record->Set("actorEmail", actorEmail);
  record->Set("action", action);
  record->Set("target", target);
  if (detail) record->Set("detail", qs::Any(*detail));
  record->Set("source", "control");
  if (auto st = app.Save(record); !st) {
    app.Logger().Warn("control audit write failed",
                      {qs::logger::Attr("action", std::string(action)), qs::logger::Attr("target", std::string(target)),
                       qs::logger::Attr("err", st.error().message())});
  }
}

namespace audit_detail {

// The position here is also the index into AccountState::quotas, whose size is written out
// separately. Adding a name means widening both arrays, or the loop in of() writes past the end.
constexpr std::array<const char*, 8> kIntQuotas = {"quotaApps", "quotaDbBytes", "quotaCronsPerApp",
                                                   "quotaRollbackDepth", "quotaFunctionsPerApp",
                                                   "quotaFunctionConcurrency", "quotaFunctionQueueRows",
                                                   "quotaFunctionQueueBytes"};

struct AccountState {
  bool suspended = false;
  std::string role;
  std::array<int64_t, 8> quotas{};
  bool testEnv = false;

  static AccountState of(const qs::core::Record& r) {
    AccountState s;
    s.suspended = r.GetBool("suspended");
    s.role = r.GetString("role");
    for (size_t i = 0; i < kIntQuotas.size(); ++i) s.quotas[i] = r.GetInt(kIntQuotas[i]);
    s.testEnv = r.GetBool("quotaTestEnv");
    return s;
  }
};

}  // namespace audit_detail

void auditAccountEvents(qs::core::App& app) {
  app.OnRecordAfterCreateSuccess({"users"}).BindFunc([](qs::core::RecordEvent& e) -> qs::Status {
    // Accounts created as admin leave no signup row.
    if (e.Record->GetString("role") != "admin") {
      writeAudit(*e.App, e.Record->Id, e.Record->GetString("email"), "signup", e.Record->Id);
    }
    return e.Next();
  });
  app.OnRecordUpdateRequest({"users"}).BindFunc([](qs::core::RecordRequestEvent& e) -> qs::Status {
    using audit_detail::AccountState;
    const auto original = e.Record->Original();
    // Without an original the comparison starts from an unsuspended account with an empty role and
    // zero quotas.
    const AccountState before = original ? AccountState::of(*original) : AccountState{};
    // The old state must be read before this call and the new one after it. A failed update
    // returns here, so it leaves no row.
    QS_TRY(e.Next());
    const auto& saved = *e.Record;
    const AccountState after = AccountState::of(saved);
    auto& app = *e.Req->App;
    const std::string id = saved.Id;
    const std::string email = saved.GetString("email");
    // Just the switch counts: a new reason on an already suspended account writes nothing.
    if (!before.suspended && after.suspended) {
      writeAudit(app, id, email, "account.suspend", id,
                 qs::Any::Map{{"reason", qs::Any(saved.GetString("suspendedReason"))}});
    } else if (before.suspended && !after.suspended) {
      writeAudit(app, id, email, "account.unsuspend", id);
    }
    if (before.role != after.role) {
      writeAudit(app, id, email, "account.role-change", id,
                 qs::Any::Map{{"from", qs::Any(before.role)}, {"to", qs::Any(after.role)}});
    }
    // One row covers all quotas. Raising quotaApps from 3 to 5 stores the new value of every
    // quota, without the old ones.
    if (before.quotas != after.quotas || before.testEnv != after.testEnv) {
      qs::Any::Map detail;
      for (size_t i = 0; i < audit_detail::kIntQuotas.size(); ++i) {
        detail[audit_detail::kIntQuotas[i]] = qs::Any(after.quotas[i]);
      }
      detail["quotaTestEnv"] = qs::Any(after.testEnv);
      writeAudit(app, id, email, "account.quota-change", id, detail);
    }
    return qs::ok();
  });
}

}  // namespace tavix::control
