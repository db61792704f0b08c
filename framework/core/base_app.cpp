/*
 * Builds the application object, brings it from configured to running, and takes its database
 * handles down again. New fills in the configuration defaults, creates the shared state and the
 * hook set, and binds the built-in handlers. Bootstrap then settles an interrupted restore and
 * runs the bootstrap hook chain, whose final step opens the databases and the logger, sets the
 * secrets key, runs the system migrations and loads collections and settings, in that order. The
 * database handles sit in each app under a lock, while configuration, settings, store, cron and
 * logger live in one block that derived apps point to as well.
 */
#include "framework/core/auto_backup.h"
#include "framework/core/base_app.h"

#include "framework/core/auth_system_hooks.h"
#include "framework/core/unproven_password.h"
#include "framework/core/base_app_state.h"
#include "framework/core/collection_hooks.h"
#include "framework/core/settings.h"
#include "framework/core/notify_watcher.h"
#include "framework/core/orphan_files.h"
#include "framework/core/record_hooks.h"
#include "framework/core/restore_swap.h"
#include "framework/core/sealing_keys.h"
#include "framework/core/serve_event.h"
#include "framework/core/superuser_hooks.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "framework/tools/cron/cron.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/store/store.h"

namespace qs::core {

// Takes shares of the state and of the hooks rather than copies, so several apps can stand over
// the same ones; only the set of builders belongs to this object alone. A null txInfo marks an app
// outside a transaction.
BaseApp::BaseApp(std::shared_ptr<Shared> shared, std::shared_ptr<Hooks> hooks, Builders builders,
                 std::shared_ptr<TxAppInfo> txInfo)
    : shared_(std::move(shared)), hooks_(std::move(hooks)), builders_(std::move(builders)), txInfo_(std::move(txInfo)) {}

// Drops this object's shares and makes no explicit Close call, unlike ResetBootstrapState. The
// state and the hooks live on while another app still points to them.
BaseApp::~BaseApp() = default;

// The downcast is unchecked, so the reference must really be a BaseApp. shared_from_this throws
// std::bad_weak_ptr when no shared_ptr owns the object, as for one built on the stack.
AppPtr sharedApp(App& app) { return static_cast<BaseApp&>(app).shared_from_this(); }

// Zero and negative limits count as unset: a DataMaxOpenConns of 0 or -1 becomes 120, while 5 is
// kept. The builders start out empty, so IsBootstrapped is false until Bootstrap has run.
std::shared_ptr<BaseApp> BaseApp::New(BaseAppConfig config) {
  if (!config.DBConnect) config.DBConnect = DefaultDBConnect;
  if (config.QueryTimeout <= std::chrono::milliseconds::zero()) config.QueryTimeout = kDefaultQueryTimeout;
  if (config.DataMaxOpenConns <= 0) config.DataMaxOpenConns = kDefaultDataMaxOpenConns;
  if (config.DataMaxIdleConns <= 0) config.DataMaxIdleConns = kDefaultDataMaxIdleConns;
  if (config.AuxMaxOpenConns <= 0) config.AuxMaxOpenConns = kDefaultAuxMaxOpenConns;
  if (config.AuxMaxIdleConns <= 0) config.AuxMaxIdleConns = kDefaultAuxMaxIdleConns;
  auto shared = std::make_shared<Shared>();
  // config is moved from here on; later code has to read the values through shared->config.
  shared->config = std::move(config);
  // Default settings exist before any are loaded, so logsConfig can use the pointer even on an app
  // that is not bootstrapped.
  shared->settings = newDefaultSettings();
  // A shared_ptr has to own the app from the start: the weak pointer below and the
  // shared_from_this call in the bootstrap both depend on it.
  auto app = std::make_shared<BaseApp>(std::move(shared), std::make_shared<Hooks>(), Builders{}, nullptr);
  // The cron starts when the app serves; the program entry may replace this
  // handler under the same id to hold background work back.
  app->OnServe().Bind(hook::Handler<ServeEvent>{
      [](ServeEvent& e) -> Status {
        // Start comes before Next, so the cron already runs when the handlers after this one are
        // called.
        e.App->Cron().Start();
        return e.Next();
      },
      "__qsCronStart__", 999});
  // Daily database maintenance; failures are only logged.
  std::weak_ptr<BaseApp> weak = app;
  (void)app->Cron().Add("__qsDBOptimize__", "0 0 * * *", [weak] {
    // The cron that keeps this job lives in the app's shared state, so a strong capture would form
    // a cycle and the app would never be freed. Once locked, the pointer also keeps the app alive
    // until the job ends.
    auto a = weak.lock();
    if (!a) return;
    // Brings both ways to fail, no usable database and a failed statement, down to one warning.
    // Nothing is returned, so a failure on one database does not keep the later statements from
    // running.
    auto run = [&](Result<BuilderPtr> db, const char* sql, const char* failure) {
      std::optional<Error> err;
      if (!db) {
        err = db.error();
      } else if (auto r = (*db)->NewQuery(sql).Execute(); !r) {
        err = r.error();
      }
      if (err) a->Logger().Warn(failure, {{"error", *err}});
    };
    // These run daily at 00:00 on the cron's clock. A TRUNCATE checkpoint moves the write-ahead
    // log into the database file and cuts the log to zero bytes, so it does not stay at the size
    // of its largest burst.
    run(a->NonconcurrentDB(), "PRAGMA wal_checkpoint(TRUNCATE)", "Failed to run periodic PRAGMA wal_checkpoint for the main DB");
    run(a->AuxNonconcurrentDB(), "PRAGMA wal_checkpoint(TRUNCATE)",
        "Failed to run periodic PRAGMA wal_checkpoint for the auxiliary DB");
    // Lets SQLite refresh planner statistics where it finds that worthwhile; only the main
    // database gets this.
    run(a->NonconcurrentDB(), "PRAGMA optimize", "Failed to run periodic PRAGMA optimize");
  });
  // What these calls bind to the app's hooks is missing from UnsafeWithoutHooks copies, which get
  // a new hook set. They all run before New returns, so a caller's own handlers are bound after
  // the built-in ones.
  registerOrphanedFilesSweep(*app);
  registerFilesManagerHooks(*app);
  registerSettingsHooks(*app);
  registerNotifyWatcherHooks(*app);
  registerRecordHooks(*app);
  registerCollectionHooks(*app);
  registerSuperuserHooks(*app);
  registerExternalAuthHooks(*app);
  registerMFAHooks(*app);
  registerOTPHooks(*app);
  registerAuthOriginHooks(*app);
  registerUnprovenPasswordHooks(*app);
  registerAutobackupHooks(*app);
  return app;
}

// The reference points into the shared block and stays valid only while some app over that block
// lives. No lock is taken, so the configuration must not change once New has handed the app out.
const BaseAppConfig& BaseApp::config() const { return shared_->config; }
const std::string& BaseApp::DataDir() const { return shared_->config.DataDir; }
const std::string& BaseApp::EncryptionEnv() const { return shared_->config.EncryptionEnv; }
bool BaseApp::IsDev() const { return shared_->config.IsDev; }
// The store and the cron belong to the shared block: a value stored or a job added through a
// derived app is there for the original too.
store::Store<Any>& BaseApp::Store() { return shared_->store; }
cron::Cron& BaseApp::Cron() { return shared_->cron; }

// Returns a logger by value, copied under the lock, so the caller keeps no reference into the
// shared state. Until a logger is set the default one answers, which lets early bootstrap steps
// log as well.
logger::Logger BaseApp::Logger() const {
  std::lock_guard lock(shared_->loggerMu);
  return shared_->logger ? *shared_->logger : logger::defaultLogger();
}

LogsConfig BaseApp::logsConfig() const { return shared_->settings->logs(); }

// Changes the shared settings object in memory, and so for every app over the same state; no save
// is made here.
void BaseApp::setLogsConfig(LogsConfig c) { shared_->settings->setLogs(c); }

// The caller gets four handles that belong together and keeps them alive even if a reset swaps the
// member out a moment later. A reset still closes the databases behind them, so take a fresh copy
// for each piece of work rather than storing one.
BaseApp::Builders BaseApp::builders() const {
  std::shared_lock lock(buildersMu_);
  return builders_;
}

// Looks at the two read pools only. An app with an open data database but no auxiliary one counts
// as not bootstrapped.
bool BaseApp::IsBootstrapped() const {
  std::shared_lock lock(buildersMu_);
  return builders_.concurrent && builders_.auxConcurrent;
}


// The lambda is the last step of the OnBootstrap chain, so a handler sees a closed app before it
// calls e.Next() and an opened one after. The first failing step ends the run and leaves what was
// opened before it; the reset at the start of the next run closes that.
Status BaseApp::bootstrapOnce() {
  BootstrapEvent event;
  event.App = shared_from_this();
  auto result = OnBootstrap().Trigger(event, [](BootstrapEvent& e) -> Status {
    auto& app = static_cast<BaseApp&>(*e.App);
    // Makes a repeated bootstrap possible: handles from an earlier run are closed and the cron is
    // stopped before anything new is opened.
    QS_TRY(app.ResetBootstrapState());
    // Not world-writable whatever the umask: the directory holds the
    // databases and their secrets.
    std::error_code ec;
    // True only when a directory was made here; false with no error means it was already there.
    // Failures arrive in ec instead of as an exception.
    const bool created = std::filesystem::create_directories(app.DataDir(), ec);
    if (ec) return fail("failed to create the data directory " + app.DataDir() + ": " + ec.message());
    // An existing directory keeps the permissions its owner gave it.
    if (created) ::chmod(app.DataDir().c_str(), 0755);
    // Both databases are opened before the logger, because the logger batches its entries into a
    // table. The steps after it can then log through it.
    QS_TRY(app.initDataDB());
    QS_TRY(app.initAuxDB());
    QS_TRY(app.initLogger());
    // Stored collections may hold sealed secrets: the key must be known
    // before the first collection is read.
    setCollectionSecretsKey(settingsEncryptionKey(app.EncryptionEnv()), app.EncryptionEnv());
    // Has to come before the two HasTable checks, since it can change their answers.
    QS_TRY(app.RunSystemMigrations());
    // A secret sealed with another key fails the start with the way to
    // move the data to the configured key; on that move, what the previous
    // key opened is sealed again here.
    if (app.HasTable(std::string(kCollectionsTableName))) {
      // A failed reload returns here, so sealing again only ever works on collections that could
      // be read.
      QS_TRY(withKeyMoveRemedy(app.ReloadCachedCollections(), app.DataDir(), app.EncryptionEnv()));
      QS_TRY(resealMovedCollectionSecrets(app));
    }
    // The system migrations create the settings table; a bare core without
    // them keeps its settings in memory.
    if (app.HasTable("_params")) QS_TRY(withKeyMoveRemedy(app.ReloadSettings(), app.DataDir(), app.EncryptionEnv()));
    QS_TRY(removeTempDir(app));
    // Temporary files of writes that a crash cut short: never listed, and
    // removed here before anything writes there (and hourly while serving,
    // with the stored files no record names).
    removeStaleTempFiles(app);
    return e.Next();
  });
  if (!result) return result;
  // Covers a handler that returned success without passing control on, so the set-up above was
  // skipped. That is still reported as success; a caller that needs open databases has to ask
  // IsBootstrapped.
  if (!IsBootstrapped()) {
    Logger().Warn("OnBootstrap hook didn't fail but the app is still not bootstrapped - maybe missing e.Next()?");
  }
  return ok();
}

// An ordinary start returns the status of bootstrapOnce, good or bad. A good start on restored
// content also returns ok but leaves the commit open; a failed one goes to RevertRestoredStart
// together with its error, and that call decides the result.
Status BaseApp::Bootstrap() {
  // Before anything opens or creates a file there: a restore that a crash
  // or a failed start interrupted is finished or undone first.
  QS_ASSIGN_OR_RETURN(const bool onRestoredContent, recoverInterruptedRestore(*this));
  Status started = bootstrapOnce();
  // A start on restored content that got through the bootstrap is
  // committed by whoever runs the rest of it (CommitRestoredStart).
  if (!onRestoredContent || started) return started;
  return RevertRestoredStart(*this, started.error());
}

// The counterpart of the bootstrap step. On an app that was never bootstrapped all four handles
// are null and are simply passed over.
Status BaseApp::ResetBootstrapState() {
  shared_->cron.Stop();
  std::vector<Error> errs;
  Builders old;
  {
    // Only the swap happens under the exclusive lock. Closing comes after it, so threads asking
    // for builders do not wait for slow closes and find an empty set instead of a half-closed one.
    std::unique_lock lock(buildersMu_);
    old = std::exchange(builders_, Builders{});
  }
  for (BuilderPtr* b : {&old.concurrent, &old.nonconcurrent, &old.auxConcurrent, &old.auxNonconcurrent}) {
    // The cast yields null for an empty handle and for a builder that is not an sqldb::DB; those
    // are dropped without a close. A failed close is noted and the loop goes on to the next
    // handle.
    if (auto db = std::dynamic_pointer_cast<sqldb::DB>(*b)) {
      if (auto st = db->Close(); !st) errs.push_back(st.error());
    }
    b->reset();
  }
  // Two failed closes come back as one joined error. The handles are gone from the app in either
  // case.
  if (auto joined = Error::join(errs)) return fail(*joined);
  return ok();
}

// Keeps the state, the open databases and any transaction, but starts with an empty hook set, so
// neither built-in nor added handlers run for work done through the copy. The builders are copied
// as they are now: a later bootstrap of this app does not renew them in the copy.
std::shared_ptr<App> BaseApp::UnsafeWithoutHooks() {
  return std::make_shared<BaseApp>(shared_, std::make_shared<Hooks>(), builders(), txInfo_);
}

// The plain getters return the hook itself, so a handler bound through one app is seen by every
// app that shares its hook set.
hook::Hook<BootstrapEvent>& BaseApp::OnBootstrap() { return hooks_->onBootstrap; }
hook::Hook<ServeEvent>& BaseApp::OnServe() { return hooks_->onServe; }
hook::Hook<TerminateEvent>& BaseApp::OnTerminate() { return hooks_->onTerminate; }
hook::Hook<SettingsReloadEvent>& BaseApp::OnSettingsReload() { return hooks_->onSettingsReload; }

// Each use defines one getter that wraps a stored hook in a view with the given tags:
// OnModelCreate(tags) returns App::ModelHook(hooks_->onModelCreate, tags). Type must not contain a
// bare comma, since the preprocessor would split it into two arguments.
#define QS_TAGGED_GETTER(Type, Getter, field) \
  Type BaseApp::Getter(std::vector<std::string> tags) { return Type(hooks_->field, std::move(tags)); }

// Getter and field differ only in the first letter, except OnModelUpdateExecute, whose field is
// onModelUpdateWrite; search for both names when tracing that hook.
QS_TAGGED_GETTER(App::ModelHook, OnModelValidate, onModelValidate)
QS_TAGGED_GETTER(App::ModelHook, OnModelCreate, onModelCreate)
QS_TAGGED_GETTER(App::ModelHook, OnModelCreateExecute, onModelCreateExecute)
QS_TAGGED_GETTER(App::ModelHook, OnModelAfterCreateSuccess, onModelAfterCreateSuccess)
QS_TAGGED_GETTER(App::ModelErrorHook, OnModelAfterCreateError, onModelAfterCreateError)
QS_TAGGED_GETTER(App::ModelHook, OnModelUpdate, onModelUpdate)
QS_TAGGED_GETTER(App::ModelHook, OnModelUpdateExecute, onModelUpdateWrite)
QS_TAGGED_GETTER(App::ModelHook, OnModelAfterUpdateSuccess, onModelAfterUpdateSuccess)
QS_TAGGED_GETTER(App::ModelErrorHook, OnModelAfterUpdateError, onModelAfterUpdateError)
QS_TAGGED_GETTER(App::ModelHook, OnModelDelete, onModelDelete)
QS_TAGGED_GETTER(App::ModelHook, OnModelDeleteExecute, onModelDeleteExecute)
QS_TAGGED_GETTER(App::ModelHook, OnModelAfterDeleteSuccess, onModelAfterDeleteSuccess)
QS_TAGGED_GETTER(App::ModelErrorHook, OnModelAfterDeleteError, onModelAfterDeleteError)

QS_TAGGED_GETTER(App::RecordHook, OnRecordValidate, onRecordValidate)
QS_TAGGED_GETTER(App::RecordHook, OnRecordCreate, onRecordCreate)
QS_TAGGED_GETTER(App::RecordHook, OnRecordCreateExecute, onRecordCreateExecute)
QS_TAGGED_GETTER(App::RecordHook, OnRecordAfterCreateSuccess, onRecordAfterCreateSuccess)
QS_TAGGED_GETTER(App::RecordErrorHook, OnRecordAfterCreateError, onRecordAfterCreateError)
QS_TAGGED_GETTER(App::RecordHook, OnRecordUpdate, onRecordUpdate)
QS_TAGGED_GETTER(App::RecordHook, OnRecordUpdateExecute, onRecordUpdateExecute)
QS_TAGGED_GETTER(App::RecordHook, OnRecordAfterUpdateSuccess, onRecordAfterUpdateSuccess)
QS_TAGGED_GETTER(App::RecordErrorHook, OnRecordAfterUpdateError, onRecordAfterUpdateError)
QS_TAGGED_GETTER(App::RecordHook, OnRecordDelete, onRecordDelete)
QS_TAGGED_GETTER(App::RecordHook, OnRecordDeleteExecute, onRecordDeleteExecute)
QS_TAGGED_GETTER(App::RecordHook, OnRecordAfterDeleteSuccess, onRecordAfterDeleteSuccess)
QS_TAGGED_GETTER(App::RecordErrorHook, OnRecordAfterDeleteError, onRecordAfterDeleteError)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionValidate, onCollectionValidate)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionCreate, onCollectionCreate)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionCreateExecute, onCollectionCreateExecute)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionAfterCreateSuccess, onCollectionAfterCreateSuccess)
QS_TAGGED_GETTER(App::CollectionErrorHook, OnCollectionAfterCreateError, onCollectionAfterCreateError)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionUpdate, onCollectionUpdate)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionUpdateExecute, onCollectionUpdateExecute)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionAfterUpdateSuccess, onCollectionAfterUpdateSuccess)
QS_TAGGED_GETTER(App::CollectionErrorHook, OnCollectionAfterUpdateError, onCollectionAfterUpdateError)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionDelete, onCollectionDelete)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionDeleteExecute, onCollectionDeleteExecute)
QS_TAGGED_GETTER(App::CollectionHook, OnCollectionAfterDeleteSuccess, onCollectionAfterDeleteSuccess)
QS_TAGGED_GETTER(App::CollectionErrorHook, OnCollectionAfterDeleteError, onCollectionAfterDeleteError)

hook::Hook<BackupEvent>& BaseApp::OnBackupCreate() { return hooks_->onBackupCreate; }
hook::Hook<BackupEvent>& BaseApp::OnBackupRestore() { return hooks_->onBackupRestore; }
QS_TAGGED_GETTER(hook::TaggedHook<RecordEnrichEvent>, OnRecordEnrich, onRecordEnrich)
hook::Hook<MailerEvent>& BaseApp::OnMailerSend() { return hooks_->onMailerSend; }
// The five record mails share one event type but have a hook each, so a handler bound for one kind
// is not called for the others.
QS_TAGGED_GETTER(hook::TaggedHook<MailerRecordEvent>, OnMailerRecordPasswordResetSend, onMailerRecordPasswordResetSend)
QS_TAGGED_GETTER(hook::TaggedHook<MailerRecordEvent>, OnMailerRecordVerificationSend, onMailerRecordVerificationSend)
QS_TAGGED_GETTER(hook::TaggedHook<MailerRecordEvent>, OnMailerRecordEmailChangeSend, onMailerRecordEmailChangeSend)
QS_TAGGED_GETTER(hook::TaggedHook<MailerRecordEvent>, OnMailerRecordOTPSend, onMailerRecordOTPSend)
QS_TAGGED_GETTER(hook::TaggedHook<MailerRecordEvent>, OnMailerRecordAuthAlertSend, onMailerRecordAuthAlertSend)
hook::Hook<RealtimeConnectRequestEvent>& BaseApp::OnRealtimeConnectRequest() { return hooks_->onRealtimeConnectRequest; }
hook::Hook<RealtimeMessageEvent>& BaseApp::OnRealtimeMessageSend() { return hooks_->onRealtimeMessageSend; }
hook::Hook<RealtimeSubscribeRequestEvent>& BaseApp::OnRealtimeSubscribeRequest() { return hooks_->onRealtimeSubscribeRequest; }
hook::Hook<SettingsListRequestEvent>& BaseApp::OnSettingsListRequest() { return hooks_->onSettingsListRequest; }
hook::Hook<SettingsUpdateRequestEvent>& BaseApp::OnSettingsUpdateRequest() { return hooks_->onSettingsUpdateRequest; }
QS_TAGGED_GETTER(hook::TaggedHook<FileDownloadRequestEvent>, OnFileDownloadRequest, onFileDownloadRequest)
QS_TAGGED_GETTER(hook::TaggedHook<FileTokenRequestEvent>, OnFileTokenRequest, onFileTokenRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordAuthRequestEvent>, OnRecordAuthRequest, onRecordAuthRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordAuthWithPasswordRequestEvent>, OnRecordAuthWithPasswordRequest, onRecordAuthWithPasswordRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordAuthWithOAuth2RequestEvent>, OnRecordAuthWithOAuth2Request, onRecordAuthWithOAuth2Request)
QS_TAGGED_GETTER(hook::TaggedHook<RecordAuthRefreshRequestEvent>, OnRecordAuthRefreshRequest, onRecordAuthRefreshRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestPasswordResetRequestEvent>, OnRecordRequestPasswordResetRequest, onRecordRequestPasswordResetRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordConfirmPasswordResetRequestEvent>, OnRecordConfirmPasswordResetRequest, onRecordConfirmPasswordResetRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestVerificationRequestEvent>, OnRecordRequestVerificationRequest, onRecordRequestVerificationRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordConfirmVerificationRequestEvent>, OnRecordConfirmVerificationRequest, onRecordConfirmVerificationRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestEmailChangeRequestEvent>, OnRecordRequestEmailChangeRequest, onRecordRequestEmailChangeRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordConfirmEmailChangeRequestEvent>, OnRecordConfirmEmailChangeRequest, onRecordConfirmEmailChangeRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordCreateOTPRequestEvent>, OnRecordRequestOTPRequest, onRecordRequestOTPRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordAuthWithOTPRequestEvent>, OnRecordAuthWithOTPRequest, onRecordAuthWithOTPRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordsListRequestEvent>, OnRecordsListRequest, onRecordsListRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestEvent>, OnRecordViewRequest, onRecordViewRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestEvent>, OnRecordCreateRequest, onRecordCreateRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestEvent>, OnRecordUpdateRequest, onRecordUpdateRequest)
QS_TAGGED_GETTER(hook::TaggedHook<RecordRequestEvent>, OnRecordDeleteRequest, onRecordDeleteRequest)
hook::Hook<CollectionsListRequestEvent>& BaseApp::OnCollectionsListRequest() { return hooks_->onCollectionsListRequest; }
// View, create, update and delete share an event type as well; which operation is meant follows
// from the hook, not from the type.
hook::Hook<CollectionRequestEvent>& BaseApp::OnCollectionViewRequest() { return hooks_->onCollectionViewRequest; }
hook::Hook<CollectionRequestEvent>& BaseApp::OnCollectionCreateRequest() { return hooks_->onCollectionCreateRequest; }
hook::Hook<CollectionRequestEvent>& BaseApp::OnCollectionUpdateRequest() { return hooks_->onCollectionUpdateRequest; }
hook::Hook<CollectionRequestEvent>& BaseApp::OnCollectionDeleteRequest() { return hooks_->onCollectionDeleteRequest; }
hook::Hook<CollectionsImportRequestEvent>& BaseApp::OnCollectionsImportRequest() { return hooks_->onCollectionsImportRequest; }
hook::Hook<BatchRequestEvent>& BaseApp::OnBatchRequest() { return hooks_->onBatchRequest; }

#undef QS_TAGGED_GETTER

}  // namespace qs::core
