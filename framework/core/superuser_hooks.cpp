// The guards that keep the superusers collection sound: the last superuser
// stays, superusers are verified, the installer placeholder goes once a
// real superuser exists, and the collection keeps its sign-in settings.

#include "framework/core/superuser_hooks.h"

#include "framework/core/base_app.h"
#include "framework/tools/router/api_error.h"

namespace qs::core {

void registerSuperuserHooks(App& app) {
  const std::vector<std::string> tags{std::string(kSuperusersCollectionName)};

  app.OnRecordDelete(tags).Bind(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        // Counting and deleting in one transaction: two concurrent deletes
        // cannot both see two superusers.
        const AppPtr previous = e.App;
        Status result = previous->RunInTransaction([&](App& tx) -> Status {
          e.App = sharedApp(tx);
          auto total = tx.CountRecords(e.Record->Collection());
          if (!total) return fail(Error::wrap("failed to fetch total superusers count", total.error()));
          if (*total == 1) return fail(router::NewBadRequestError("You can't delete the only existing superuser"));
          return e.Next();
        });
        e.App = previous;
        return result;
      },
      "qsSuperusersRecordDelete", -99});

  auto saveExec = std::make_shared<hook::Handler<RecordEvent>>(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        e.Record->SetVerified(true);
        QS_TRY(e.Next());
        if (e.Type != kModelEventTypeCreate || e.Record->Email() == kDefaultInstallerEmail) return ok();
        auto installer = e.App->FindAuthRecordByEmail(e.Record->Collection(), kDefaultInstallerEmail);
        if (!installer) {
          if (!is(installer.error(), sqldb::ErrNoRows)) {
            e.App->Logger().Warn("Failed to fetch installer superuser", {{"error", installer.error()}});
          }
          return ok();
        }
        if (auto st = e.App->Delete(*installer); !st) {
          e.App->Logger().Warn("Failed to delete installer superuser", {{"error", st.error()}});
        }
        return ok();
      },
      "qsSuperusersRecordSaveExec", -99});
  app.OnRecordCreateExecute(tags).Bind(hook::Handler<RecordEvent>(*saveExec));
  app.OnRecordUpdateExecute(tags).Bind(hook::Handler<RecordEvent>(*saveExec));

  // The installer placeholder has no real mailbox; a reset mail for it
  // could only be a takeover attempt.
  app.OnMailerRecordPasswordResetSend(tags).Bind(hook::Handler<MailerRecordEvent>{
      [](MailerRecordEvent& e) -> Status {
        if (e.Record && e.Record->Email() == kDefaultInstallerEmail) {
          return fail("cannot reset the password for the installer superuser");
        }
        return e.Next();
      },
      "qsSuperusersInstallerPasswordReset", 0});

  hook::Handler<CollectionEvent> collectionGuard{
      [](CollectionEvent& e) -> Status {
        Collection& c = *e.Collection;
        c.Name = std::string(kSuperusersCollectionName);
        c.OAuth2.Enabled = false;
        c.OAuth2.Providers.clear();
        c.PasswordAuth.Enabled = true;
        if (c.OTP.Enabled) c.MFA.Enabled = true;
        return e.Next();
      },
      "qsSuperusersCollectionSaveExec", 99};
  app.OnCollectionCreateExecute(tags).Bind(collectionGuard);
  app.OnCollectionUpdateExecute(tags).Bind(collectionGuard);
}

}  // namespace qs::core
