#pragma once

// The application facade every part receives. BaseApp is its one
// implementation; transaction-bound and hook-less copies are BaseApps too.
// Operations of later subsystems join this interface as they are built.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/collection.h"
#include "framework/core/context.h"
#include "framework/core/events.h"
#include "framework/core/request_events.h"
#include "framework/core/record.h"
#include "framework/core/request_info.h"
#include "framework/core/serve_event.h"
#include "framework/core/model.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/hook/hook.h"
#include "framework/tools/logger/logger.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::cron {
class Cron;
}
namespace qs::filesystem {
class System;
}
namespace qs::mailer {
class Mailer;
}
namespace qs::subscriptions {
class Broker;
}
namespace qs::store {
template <class V>
class Store;
}

namespace qs::core {

// A database getter called before bootstrap opened the databases (or after
// a reset closed them).
inline constexpr Sentinel ErrDBNotOpen{"the database is not open"};

using BuilderPtr = std::shared_ptr<sqldb::Builder>;

// One column of a table, as SQLite's table-information pragma gives it.
struct TableInfoRow {
  int64_t PK = 0;
  int64_t Index = 0;
  std::string Name;
  std::string Type;
  bool NotNull = false;
  std::optional<std::string> DefaultValue;
};

class BaseApp;
class AuthOrigin;
class ExternalAuth;
class MFA;
class OTP;
class Log;
class Settings;
struct LogsStatsItem;

// The fields a view over a query exposes, and why the derivation stopped
// short (the fields derived so far stay).
struct ViewFieldsResult {
  FieldsList fields;
  std::optional<Error> error;
};

// Fetches the related records of an expansion step.
using ExpandFetchFunc = std::function<Result<std::vector<RecordPtr>>(const CollectionConstPtr& collection,
                                                                     const std::vector<std::string>& ids)>;

// The relation fields of other collections that point to one collection.
using CollectionReferences = std::vector<std::pair<CollectionConstPtr, std::vector<FieldPtr>>>;

// A view query tried without saving anything.
struct DryRunViewResult {
  FieldsList Fields;
  std::vector<RecordPtr> Sample;
};

// The transaction information of an app copy bound to a transaction.
class TxAppInfo {
 public:
  using AfterFunc = std::function<Status(const std::optional<Error>& txErr)>;

  TxAppInfo(std::weak_ptr<BaseApp> parent, bool isForAuxDB) : parent_(std::move(parent)), isForAuxDB_(isForAuxDB) {}

  // Registers fn to run, in registration order, once the transaction has
  // ended, with its final error (none after a successful commit).
  void OnComplete(AfterFunc fn);

  [[nodiscard]] std::shared_ptr<BaseApp> parent() const { return parent_.lock(); }
  [[nodiscard]] bool isForAuxDB() const { return isForAuxDB_; }

  // Runs and clears the after functions; "transaction afterFunc errors: ..."
  // when any failed.
  [[nodiscard]] Status runAfterFuncs(const std::optional<Error>& txErr);

 private:
  std::weak_ptr<BaseApp> parent_;
  bool isForAuxDB_;
  std::mutex mu_;
  std::vector<AfterFunc> afterFuncs_;  // guarded by mu_
};

class App {
 public:
  virtual ~App() = default;

  // Database handles; every getter fails with ErrDBNotOpen before bootstrap.
  [[nodiscard]] virtual Result<BuilderPtr> ConcurrentDB() = 0;
  [[nodiscard]] virtual Result<BuilderPtr> NonconcurrentDB() = 0;
  [[nodiscard]] virtual Result<BuilderPtr> DB() = 0;
  [[nodiscard]] virtual Result<BuilderPtr> AuxConcurrentDB() = 0;
  [[nodiscard]] virtual Result<BuilderPtr> AuxNonconcurrentDB() = 0;
  [[nodiscard]] virtual Result<BuilderPtr> AuxDB() = 0;

  [[nodiscard]] virtual std::shared_ptr<TxAppInfo> TxInfo() const = 0;
  [[nodiscard]] virtual bool IsTransactional() const = 0;
  [[nodiscard]] virtual Status RunInTransaction(const std::function<Status(App&)>& fn) = 0;
  [[nodiscard]] virtual Status AuxRunInTransaction(const std::function<Status(App&)>& fn) = 0;

  [[nodiscard]] virtual bool HasTable(const std::string& name) = 0;
  [[nodiscard]] virtual bool AuxHasTable(const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> TableColumns(const std::string& table) = 0;
  [[nodiscard]] virtual Result<std::vector<TableInfoRow>> TableInfo(const std::string& table) = 0;
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> TableIndexes(const std::string& table) = 0;
  [[nodiscard]] virtual Status DeleteTable(const std::string& table) = 0;
  // VACUUM, then a truncating checkpoint, so that the file and its
  // write-ahead log both give their free space back at once.
  [[nodiscard]] virtual Status Vacuum() = 0;
  [[nodiscard]] virtual Status AuxVacuum() = 0;

  // Model persistence: create or update (by IsNew), delete, validate, each
  // through its hook chain.
  [[nodiscard]] virtual Result<sqldb::SelectQuery> ModelQuery(const Model& m) = 0;
  [[nodiscard]] virtual Result<sqldb::SelectQuery> AuxModelQuery(const Model& m) = 0;
  [[nodiscard]] virtual Status Save(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status SaveWithContext(const Context& ctx, const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status SaveNoValidate(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status SaveNoValidateWithContext(const Context& ctx, const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status AuxSave(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status AuxSaveWithContext(const Context& ctx, const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status AuxSaveNoValidate(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status AuxSaveNoValidateWithContext(const Context& ctx, const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status Delete(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status DeleteWithContext(const Context& ctx, const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status AuxDelete(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status AuxDeleteWithContext(const Context& ctx, const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status Validate(const ModelPtr& m) = 0;
  [[nodiscard]] virtual Status ValidateWithContext(const Context& ctx, const ModelPtr& m) = 0;

  // Logs, in the auxiliary database.
  [[nodiscard]] virtual Result<sqldb::SelectQuery> LogQuery() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Log>> FindLogById(const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<LogsStatsItem>> LogsStats(sqldb::ExprPtr filter = nullptr) = 0;
  // Deletes every entry created at or before `createdBefore`.
  [[nodiscard]] virtual Status DeleteOldLogs(std::chrono::system_clock::time_point createdBefore) = 0;

  // Collections. Finders that find nothing return sqldb::ErrNoRows. The
  // cached finders hand out the shared cached values.
  [[nodiscard]] virtual Result<sqldb::SelectQuery> CollectionQuery() = 0;
  // The stored collections of the given types (all when none is given).
  [[nodiscard]] virtual Result<std::vector<CollectionPtr>> FindAllCollections(
      const std::vector<std::string>& types = {}) = 0;
  // By exact id or by name without regard to letter case; a fresh value.
  [[nodiscard]] virtual Result<CollectionPtr> FindCollectionByNameOrId(std::string_view nameOrId) = 0;
  [[nodiscard]] virtual Result<CollectionConstPtr> FindCachedCollectionByNameOrId(std::string_view nameOrId) = 0;
  // No other collection (ids in `excludeIds` skipped) has the name, letter
  // case ignored.
  [[nodiscard]] virtual bool IsCollectionNameUnique(std::string_view name,
                                                    const std::vector<std::string>& excludeIds = {}) = 0;
  [[nodiscard]] virtual Status ReloadCachedCollections() = 0;
  // Every collection (but the excluded ids) to its relation fields that
  // point to `collection`.
  [[nodiscard]] virtual Result<CollectionReferences> FindCollectionReferences(
      const Collection& collection, const std::vector<std::string>& excludeIds = {}) = 0;
  [[nodiscard]] virtual Result<CollectionReferences> FindCachedCollectionReferences(
      const Collection& collection, const std::vector<std::string>& excludeIds = {}) = 0;
  // Deletes every record of the collection through the delete chain.
  [[nodiscard]] virtual Status TruncateCollection(const CollectionConstPtr& collection) = 0;
  [[nodiscard]] virtual Status ImportCollections(const std::vector<Any::Map>& collections, bool deleteMissing) = 0;
  [[nodiscard]] virtual Status ImportCollectionsByMarshaledJSON(std::string_view json, bool deleteMissing) = 0;
  // Creates or alters the record table (and indexes) of a base or auth
  // collection; `oldCollection` is null for a new one.
  [[nodiscard]] virtual Status SyncRecordTableSchema(const Collection& newCollection,
                                                     const Collection* oldCollection) = 0;

  // Views.
  [[nodiscard]] virtual ViewFieldsResult CreateViewFields(std::string_view selectQuery) = 0;
  [[nodiscard]] virtual Result<DryRunViewResult> DryRunView(std::string_view selectQuery, int sampleSize) = 0;
  [[nodiscard]] virtual Status SaveView(std::string_view name, std::string_view selectQuery) = 0;
  [[nodiscard]] virtual Status DeleteView(std::string_view name) = 0;
  // The record of the source collection that holds a file a view shows;
  // "not a view collection" for any other collection.
  [[nodiscard]] virtual Result<RecordPtr> FindRecordByViewFile(const CollectionConstPtr& view,
                                                               std::string_view fileFieldName,
                                                               std::string_view filename) = 0;
  [[nodiscard]] virtual Result<RecordPtr> FindRecordByViewFile(std::string_view viewNameOrId,
                                                               std::string_view fileFieldName,
                                                               std::string_view filename) = 0;

  // Records.
  [[nodiscard]] virtual Result<sqldb::SelectQuery> RecordQuery(const CollectionConstPtr& collection) = 0;
  // The lookup of the record with the id, as RecordQuery with the id
  // condition and a limit of one builds it, ready to run.
  [[nodiscard]] virtual Result<sqldb::Query> RecordByIdQuery(const CollectionConstPtr& collection,
                                                             std::string_view id) = 0;
  [[nodiscard]] virtual Result<RecordPtr> FindRecordById(const CollectionConstPtr& collection,
                                                         std::string_view id) = 0;
  [[nodiscard]] virtual Result<RecordPtr> FindRecordById(std::string_view collectionNameOrId,
                                                         std::string_view id) = 0;
  // In row order; an empty id list finds nothing.
  [[nodiscard]] virtual Result<std::vector<RecordPtr>> FindRecordsByIds(const CollectionConstPtr& collection,
                                                                        const std::vector<std::string>& ids) = 0;
  [[nodiscard]] virtual Result<std::vector<RecordPtr>> FindAllRecords(const CollectionConstPtr& collection,
                                                                      const std::vector<sqldb::ExprPtr>& exprs = {}) = 0;
  [[nodiscard]] virtual Result<RecordPtr> FindFirstRecordByData(const CollectionConstPtr& collection,
                                                                std::string_view fieldName, const Any& value) = 0;
  [[nodiscard]] virtual Result<int64_t> CountRecords(const CollectionConstPtr& collection,
                                                     const std::vector<sqldb::ExprPtr>& exprs = {}) = 0;
  // The auth record a token was issued for, after its signature and expiry
  // were checked; `validTypes` empty allows every kind.
  [[nodiscard]] virtual Result<RecordPtr> FindAuthRecordByToken(std::string_view token,
                                                                const std::vector<std::string>& validTypes = {}) = 0;
  [[nodiscard]] virtual Result<RecordPtr> FindAuthRecordByEmail(const CollectionConstPtr& collection,
                                                                std::string_view email) = 0;
  // Records matching a filter (compiled with hidden fields allowed and no
  // request), sorted by a sort text; limit/offset 0 or less mean none.
  [[nodiscard]] virtual Result<std::vector<RecordPtr>> FindRecordsByFilter(
      const CollectionConstPtr& collection, std::string_view filter, std::string_view sort = "", int64_t limit = 0,
      int64_t offset = 0, const std::vector<sqldb::Params>& params = {}) = 0;
  [[nodiscard]] virtual Result<RecordPtr> FindFirstRecordByFilter(const CollectionConstPtr& collection,
                                                                  std::string_view filter,
                                                                  const std::vector<sqldb::Params>& params = {}) = 0;
  // Whether the request may access the record under the rule (absent: only
  // superusers; empty: everyone).
  [[nodiscard]] virtual Result<bool> CanAccessRecord(const Record& record, const RequestInfo& info,
                                                     const std::optional<std::string>& rule) = 0;
  // Loads related records into the records' expand data; the errors by
  // (normalised) path, empty on full success. A null fetch loads every
  // related record without an access rule.
  [[nodiscard]] virtual std::map<std::string, Error> ExpandRecords(const std::vector<RecordPtr>& records,
                                                                   const std::vector<std::string>& expands,
                                                                   const ExpandFetchFunc& fetch) = 0;
  [[nodiscard]] virtual std::map<std::string, Error> ExpandRecord(const RecordPtr& record,
                                                                  const std::vector<std::string>& expands,
                                                                  const ExpandFetchFunc& fetch) = 0;
  // Auth system records of auth records, lists newest first; lookups that
  // find nothing return sqldb::ErrNoRows. Bulk deletes go through the
  // delete chain for each item and join the failures.
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<AuthOrigin>>> FindAllAuthOriginsByRecord(
      const Record& authRecord) = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<AuthOrigin>>> FindAllAuthOriginsByCollection(
      const Collection& collection) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<AuthOrigin>> FindAuthOriginById(std::string_view id) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<AuthOrigin>> FindAuthOriginByRecordAndFingerprint(
      const Record& authRecord, std::string_view fingerprint) = 0;
  [[nodiscard]] virtual Status DeleteAllAuthOriginsByRecord(const Record& authRecord) = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<ExternalAuth>>> FindAllExternalAuthsByRecord(
      const Record& authRecord) = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<ExternalAuth>>> FindAllExternalAuthsByCollection(
      const Collection& collection) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ExternalAuth>> FindFirstExternalAuthByExpr(sqldb::ExprPtr expr) = 0;
  [[nodiscard]] virtual Status DeleteAllExternalAuthsByRecord(const Record& authRecord) = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<MFA>>> FindAllMFAsByRecord(const Record& authRecord) = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<MFA>>> FindAllMFAsByCollection(
      const Collection& collection) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<MFA>> FindMFAById(std::string_view id) = 0;
  [[nodiscard]] virtual Status DeleteAllMFAsByRecord(const Record& authRecord) = 0;
  [[nodiscard]] virtual Status DeleteExpiredMFAs() = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<OTP>>> FindAllOTPsByRecord(const Record& authRecord) = 0;
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<OTP>>> FindAllOTPsByCollection(
      const Collection& collection) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<OTP>> FindOTPById(std::string_view id) = 0;
  [[nodiscard]] virtual Status DeleteAllOTPsByRecord(const Record& authRecord) = 0;
  [[nodiscard]] virtual Status DeleteExpiredOTPs() = 0;

  // The collection argument of the finders given by name or id.
  [[nodiscard]] virtual Result<CollectionConstPtr> resolveCollection(std::string_view nameOrId) = 0;

  // Record file storage and backups storage, from the current settings
  // (the caller closes it).
  [[nodiscard]] virtual Result<std::shared_ptr<filesystem::System>> NewFilesystem() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<filesystem::System>> NewBackupsFilesystem() = 0;
  // A mail client from the current settings whose messages pass
  // OnMailerSend; a new one per call, so settings changes apply to the
  // next mail.
  [[nodiscard]] virtual std::shared_ptr<mailer::Mailer> NewMailClient() = 0;
  // The registry of realtime clients, shared by every copy of the app.
  [[nodiscard]] virtual subscriptions::Broker& SubscriptionsBroker() = 0;

  // Backups of the data directory in the backups storage. A create
  // without a name makes one up; a successful restore restarts the
  // process and does not return.
  [[nodiscard]] virtual Status CreateBackup(const Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual Status RestoreBackup(const Context& ctx, std::string_view name) = 0;

  // Migrations: the system list, the application list, or both in file-name
  // order.
  [[nodiscard]] virtual Status RunSystemMigrations() = 0;
  [[nodiscard]] virtual Status RunAppMigrations() = 0;
  [[nodiscard]] virtual Status RunAllMigrations() = 0;

  // Configuration and shared objects.
  [[nodiscard]] virtual const std::string& DataDir() const = 0;
  [[nodiscard]] virtual const std::string& EncryptionEnv() const = 0;
  [[nodiscard]] virtual bool IsDev() const = 0;
  [[nodiscard]] virtual store::Store<Any>& Store() = 0;
  [[nodiscard]] virtual cron::Cron& Cron() = 0;
  [[nodiscard]] virtual logger::Logger Logger() const = 0;
  // The live settings, shared by the app and every copy of it; overwritten
  // in place by reloads, never replaced.
  [[nodiscard]] virtual std::shared_ptr<core::Settings> Settings() const = 0;
  // Reads the stored settings row into the live settings and fires
  // OnSettingsReload; without a row, stores the current values instead.
  [[nodiscard]] virtual Status ReloadSettings() = 0;

  // Lifecycle.
  [[nodiscard]] virtual Status Bootstrap() = 0;
  [[nodiscard]] virtual bool IsBootstrapped() const = 0;
  [[nodiscard]] virtual Status ResetBootstrapState() = 0;
  // Replaces the process with a fresh start of the same executable, through
  // the terminate hooks; returns only when that fails.
  [[nodiscard]] virtual Status Restart() = 0;
  [[nodiscard]] virtual std::shared_ptr<App> UnsafeWithoutHooks() = 0;

  // Hooks.
  [[nodiscard]] virtual hook::Hook<BootstrapEvent>& OnBootstrap() = 0;
  [[nodiscard]] virtual hook::Hook<ServeEvent>& OnServe() = 0;
  [[nodiscard]] virtual hook::Hook<TerminateEvent>& OnTerminate() = 0;
  [[nodiscard]] virtual hook::Hook<SettingsReloadEvent>& OnSettingsReload() = 0;

  using ModelHook = hook::TaggedHook<ModelEvent>;
  using ModelErrorHook = hook::TaggedHook<ModelErrorEvent>;
  [[nodiscard]] virtual ModelHook OnModelValidate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelCreate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelCreateExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelAfterCreateSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelErrorHook OnModelAfterCreateError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelUpdate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelUpdateExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelAfterUpdateSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelErrorHook OnModelAfterUpdateError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelDelete(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelDeleteExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelHook OnModelAfterDeleteSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual ModelErrorHook OnModelAfterDeleteError(std::vector<std::string> tags = {}) = 0;

  using RecordHook = hook::TaggedHook<RecordEvent>;
  using RecordErrorHook = hook::TaggedHook<RecordErrorEvent>;
  using CollectionHook = hook::TaggedHook<CollectionEvent>;
  using CollectionErrorHook = hook::TaggedHook<CollectionErrorEvent>;
  [[nodiscard]] virtual RecordHook OnRecordValidate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordCreate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordCreateExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordAfterCreateSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordErrorHook OnRecordAfterCreateError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordUpdate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordUpdateExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordAfterUpdateSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordErrorHook OnRecordAfterUpdateError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordDelete(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordDeleteExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordHook OnRecordAfterDeleteSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual RecordErrorHook OnRecordAfterDeleteError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionValidate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionCreate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionCreateExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionAfterCreateSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionErrorHook OnCollectionAfterCreateError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionUpdate(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionUpdateExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionAfterUpdateSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionErrorHook OnCollectionAfterUpdateError(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionDelete(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionDeleteExecute(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionHook OnCollectionAfterDeleteSuccess(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual CollectionErrorHook OnCollectionAfterDeleteError(std::vector<std::string> tags = {}) = 0;

  // Backups, mail, realtime and request hooks.
  [[nodiscard]] virtual hook::Hook<BackupEvent>& OnBackupCreate() = 0;
  [[nodiscard]] virtual hook::Hook<BackupEvent>& OnBackupRestore() = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordEnrichEvent> OnRecordEnrich(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::Hook<MailerEvent>& OnMailerSend() = 0;
  [[nodiscard]] virtual hook::TaggedHook<MailerRecordEvent> OnMailerRecordPasswordResetSend(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<MailerRecordEvent> OnMailerRecordVerificationSend(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<MailerRecordEvent> OnMailerRecordEmailChangeSend(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<MailerRecordEvent> OnMailerRecordOTPSend(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<MailerRecordEvent> OnMailerRecordAuthAlertSend(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::Hook<RealtimeConnectRequestEvent>& OnRealtimeConnectRequest() = 0;
  [[nodiscard]] virtual hook::Hook<RealtimeMessageEvent>& OnRealtimeMessageSend() = 0;
  [[nodiscard]] virtual hook::Hook<RealtimeSubscribeRequestEvent>& OnRealtimeSubscribeRequest() = 0;
  [[nodiscard]] virtual hook::Hook<SettingsListRequestEvent>& OnSettingsListRequest() = 0;
  [[nodiscard]] virtual hook::Hook<SettingsUpdateRequestEvent>& OnSettingsUpdateRequest() = 0;
  [[nodiscard]] virtual hook::TaggedHook<FileDownloadRequestEvent> OnFileDownloadRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<FileTokenRequestEvent> OnFileTokenRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordAuthRequestEvent> OnRecordAuthRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordAuthWithPasswordRequestEvent> OnRecordAuthWithPasswordRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordAuthWithOAuth2RequestEvent> OnRecordAuthWithOAuth2Request(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordAuthRefreshRequestEvent> OnRecordAuthRefreshRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestPasswordResetRequestEvent> OnRecordRequestPasswordResetRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordConfirmPasswordResetRequestEvent> OnRecordConfirmPasswordResetRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestVerificationRequestEvent> OnRecordRequestVerificationRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordConfirmVerificationRequestEvent> OnRecordConfirmVerificationRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestEmailChangeRequestEvent> OnRecordRequestEmailChangeRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordConfirmEmailChangeRequestEvent> OnRecordConfirmEmailChangeRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordCreateOTPRequestEvent> OnRecordRequestOTPRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordAuthWithOTPRequestEvent> OnRecordAuthWithOTPRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordsListRequestEvent> OnRecordsListRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestEvent> OnRecordViewRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestEvent> OnRecordCreateRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestEvent> OnRecordUpdateRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::TaggedHook<RecordRequestEvent> OnRecordDeleteRequest(std::vector<std::string> tags = {}) = 0;
  [[nodiscard]] virtual hook::Hook<CollectionsListRequestEvent>& OnCollectionsListRequest() = 0;
  [[nodiscard]] virtual hook::Hook<CollectionRequestEvent>& OnCollectionViewRequest() = 0;
  [[nodiscard]] virtual hook::Hook<CollectionRequestEvent>& OnCollectionCreateRequest() = 0;
  [[nodiscard]] virtual hook::Hook<CollectionRequestEvent>& OnCollectionUpdateRequest() = 0;
  [[nodiscard]] virtual hook::Hook<CollectionRequestEvent>& OnCollectionDeleteRequest() = 0;
  [[nodiscard]] virtual hook::Hook<CollectionsImportRequestEvent>& OnCollectionsImportRequest() = 0;
  [[nodiscard]] virtual hook::Hook<BatchRequestEvent>& OnBatchRequest() = 0;
};

}  // namespace qs::core
