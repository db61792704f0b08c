#include "framework/core/auth_system_hooks.h"

#include <functional>
#include <memory>

#include "framework/core/auth_origin.h"
#include "framework/core/base_app.h"
#include "framework/core/external_auth.h"
#include "framework/core/mfa.h"
#include "framework/core/otp.h"
#include "framework/core/record_ref_hooks.h"
#include "framework/tools/auth/provider.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

constexpr int kPriority = 99;
constexpr const char* kHourly = "0 * * * *";

const std::vector<std::string>& ownerTypes() {
  static const std::vector<std::string> types{std::string(kCollectionTypeAuth)};
  return types;
}

// Whether the stored values of the record (as last loaded) are there to
// compare with: a record made in this process has none.
bool wasLoaded(const Record& record, const RecordPtr& original) {
  return record.Collection()->IsAuth() && !original->LastSavedPK().empty();
}

bool passwordChanged(const Record& record) {
  return record.Collection()->IsAuth() &&
         record.GetString("password:hash") != record.Original()->GetString("password:hash");
}

std::string forRecord(const Record& record, std::string_view what) {
  return "[" + record.Collection()->Name + "] failed to delete all previous " + std::string(what) + " for record " +
         textfmt::quote(record.Id);
}

// An hourly job running `cleanup` on the app while it exists; a failure is
// logged as `failure`.
void addCleanupJob(App& app, std::string_view id, Status (App::*cleanup)(), std::string failure) {
  std::weak_ptr<App> weak = sharedApp(app);
  app.Cron().MustAdd(id, kHourly, [weak, cleanup, failure = std::move(failure)] {
    auto a = weak.lock();
    if (!a) return;
    if (auto st = std::invoke(cleanup, *a); !st) a->Logger().Warn(failure, {{"error", st.error()}});
  });
}

}  // namespace

void registerExternalAuthHooks(App& app) {
  recordRefHooks(app, std::string(kExternalAuthsCollectionName), ownerTypes());

  // Links made while the address was unproven may belong to someone else:
  // a record that becomes verified drops them all, and the fresh token key
  // ends every session opened through them.
  app.OnRecordUpdateExecute().Bind(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        Record& record = *e.Record;
        const RecordPtr original = record.Original();
        if (!wasLoaded(record, original) || original->GetBool("verified") || !record.GetBool("verified")) {
          return e.Next();
        }
        const AppPtr previous = e.App;
        Status result = previous->RunInTransaction([&](App& tx) -> Status {
          e.App = sharedApp(tx);
          QS_ASSIGN_OR_RETURN(auto links, tx.FindAllExternalAuthsByRecord(record));
          if (!links.empty()) {
            QS_TRY(tx.DeleteAllExternalAuthsByRecord(record));
            record.Set("tokenKey:autogenerate", Any(""));
          }
          return e.Next();
        });
        e.App = previous;
        return result;
      },
      "", kPriority});

  app.OnRecordValidate({std::string(kExternalAuthsCollectionName)})
      .Bind(hook::Handler<RecordEvent>{
          [](RecordEvent& e) -> Status {
            const Any provider(e.Record->GetString("provider"));
            auto err = validation::required(provider);
            if (!err) err = validation::inStrings(provider, auth::ProviderNames());
            if (err) {
              validation::Errors errs;
              errs.set("provider", *err);
              return fail(*errs.toError());
            }
            return e.Next();
          },
          "", kPriority});
}

void registerMFAHooks(App& app) {
  recordRefHooks(app, std::string(kMFAsCollectionName), ownerTypes());

  // A first factor passed with the old password must not complete a
  // sign-in after the password changed.
  app.OnRecordUpdate().Bind(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        QS_TRY(e.Next());
        const Record& record = *e.Record;
        if (!passwordChanged(record)) return ok();
        if (auto st = e.App->DeleteAllMFAsByRecord(record); !st) {
          return fail(Error::wrap(forRecord(record, "MFAs"), st.error()));
        }
        return ok();
      },
      "", kPriority});

  addCleanupJob(app, "__qsMFACleanup__", &App::DeleteExpiredMFAs, "Failed to delete expired MFA sessions");
}

void registerOTPHooks(App& app) {
  recordRefHooks(app, std::string(kOTPsCollectionName), ownerTypes());

  // Codes issued before a token-key change belong to the sessions that
  // change ends.
  app.OnRecordUpdateExecute().Bind(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        QS_TRY(e.Next());
        const Record& record = *e.Record;
        const RecordPtr original = record.Original();
        if (!wasLoaded(record, original) || original->GetString("tokenKey") == record.GetString("tokenKey")) {
          return ok();
        }
        if (auto st = e.App->DeleteAllOTPsByRecord(record); !st) {
          return fail(Error::wrap(forRecord(record, "OTPs"), st.error()));
        }
        return ok();
      },
      "", kPriority});

  addCleanupJob(app, "__qsOTPCleanup__", &App::DeleteExpiredOTPs, "Failed to delete expired OTP sessions");
}

void registerAuthOriginHooks(App& app) {
  recordRefHooks(app, std::string(kAuthOriginsCollectionName), ownerTypes());

  // After a password change every device has to sign in anew (and is
  // announced again); failing to forget them does not undo the change.
  app.OnRecordUpdate().Bind(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        QS_TRY(e.Next());
        const Record& record = *e.Record;
        if (!passwordChanged(record)) return ok();
        if (auto st = e.App->DeleteAllAuthOriginsByRecord(record); !st) {
          e.App->Logger().Warn("Failed to delete all previous auth origin fingerprints",
                               {{"error", st.error()},
                                {"recordId", record.Id},
                                {"collectionId", record.Collection()->Id}});
        }
        return ok();
      },
      "", kPriority});
}

}  // namespace qs::core
