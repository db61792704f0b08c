/*
 * Declares the application class together with the database plumbing it rests on: how connections
 * are opened and limited, how writes that meet a lock are retried, and how statements are split
 * between a read pool and a single writer. A BaseAppConfig goes into BaseApp::New, and Bootstrap
 * must follow before the databases can be used. From then on the public methods work on a set of
 * four builders, copied out under a lock. The many save and delete variants differ only in a
 * context, a validation choice and a database choice, which the private save and remove take as
 * arguments.
 */
#pragma once

// The one application object. It owns the configuration, the four database
// builders, the store, the cron, the logger and every hook. Copies bound to
// a transaction share all of that but their builders; UnsafeWithoutHooks
// copies share all but the hooks.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "framework/core/app.h"
#include "framework/core/logs_config.h"

namespace qs::core {

// Opens one builder over a database file.
using DBConnectFunc = std::function<Result<std::shared_ptr<sqldb::DB>>(const std::string& path)>;

// The per-connection set-up of every database connection, busy timeout
// first.
[[nodiscard]] const std::vector<std::string>& defaultConnectionPragmas();
// The connector that New puts in place when the configuration brings none.
[[nodiscard]] Result<std::shared_ptr<sqldb::DB>> DefaultDBConnect(const std::string& path);

// The open-connection limit a pooled reader gets: the configured limit, but
// no more than the reads this machine's cores can serve at once (so page
// caches do not multiply with concurrent requests).
[[nodiscard]] int readPoolLimit(int configured, int cores);

// What a caller passes to BaseApp::New. Null, zero and negative values mean unset and are replaced
// there, while DataDir, EncryptionEnv and IsDev are kept as given. With only DataDir filled in,
// the app gets a 30 second query timeout, 120 open and 15 idle connections for the main database,
// and 20 and 3 for the auxiliary one.
struct BaseAppConfig {
  // An empty function selects DefaultDBConnect. A replacement has to return a shared sqldb::DB,
  // the type that ResetBootstrapState knows how to close.
  DBConnectFunc DBConnect;
  // Bootstrap creates the directory, parents included, when it is missing and gives it mode 0755;
  // a failure to create it fails the start.
  std::string DataDir;
  // Input to settingsEncryptionKey, whose result is the key for sealed secrets; this string is not
  // the key itself.
  std::string EncryptionEnv;
  // Zero or less becomes the default, so the timeout cannot be switched off here; set a large
  // value for long queries.
  std::chrono::milliseconds QueryTimeout{0};
  // For this limit and the three after it, neither 0 nor -1 means unlimited: both give the
  // default. For readers the value is an upper bound, since readPoolLimit may lower it to suit the
  // machine.
  int DataMaxOpenConns = 0;
  int DataMaxIdleConns = 0;
  // The auxiliary database has its own pair of limits, so changing one database's pool leaves the
  // other's alone.
  int AuxMaxOpenConns = 0;
  int AuxMaxIdleConns = 0;
  bool IsDev = false;
};

// In milliseconds, so 30 seconds.
inline constexpr std::chrono::milliseconds kDefaultQueryTimeout{30000};
// The idle defaults lie far below the open ones, 15 of 120 here and 3 of 20 for the auxiliary
// database. Keep idle at or below open when changing either.
inline constexpr int kDefaultDataMaxOpenConns = 120;
inline constexpr int kDefaultDataMaxIdleConns = 15;
inline constexpr int kDefaultAuxMaxOpenConns = 20;
inline constexpr int kDefaultAuxMaxIdleConns = 3;

// Retries of a write that meets a locked database, and the sleep between
// attempts (replaceable for tests).
inline constexpr int kLockRetries = 12;
using SleepFunc = std::function<void(std::chrono::milliseconds)>;
// Takes no app, so a replacement is not limited to one of them. With kLockRetries as the limit,
// baseLockRetry below runs an operation at most 13 times, with at most 12 waits in between; a test
// that swaps the sleep skips those waits.
SleepFunc setLockRetrySleep(SleepFunc fn);

// Runs op(attempt) until it succeeds, fails with something other than a
// locked database, or has run maxRetries + 1 times.
[[nodiscard]] Status baseLockRetry(const std::function<Status(int attempt)>& op, int maxRetries);
// The wait before retrying attempt n (counted from 1).
[[nodiscard]] std::chrono::milliseconds lockRetryDelay(int attempt);
// The execution hook of model queries: a deadline of `timeout` when the
// query has none, lock retry, and failures wrapped with the failed SQL.
[[nodiscard]] sqldb::ExecHook execLockRetry(std::chrono::milliseconds timeout, int maxRetries);

// The argument vector and working directory the process started with, kept
// by the program entry before anything rewrites the arguments, so a restart
// re-executes what the user ran (a recovery command's secrets are never put
// back into the arguments).
void setProcessStart(std::vector<std::string> argv, std::string workingDir);
// Replaces the process image; replaceable so tests never exec.
using ExecFunc = std::function<Status(const std::string& path, const std::vector<std::string>& argv)>;
// Like the sleep setter above it takes no app, so a test that installs its own function should put
// a working one back afterwards.
ExecFunc setExecFunc(ExecFunc fn);

// Whether the calling thread runs inside a transaction on the auxiliary
// database (and so holds its single writer).
[[nodiscard]] bool threadHoldsAuxWriter();

// Schema questions over one database; the app's table operations ask them
// of the main or the auxiliary database.
[[nodiscard]] bool hasTableIn(sqldb::Builder& db, const std::string& name);
// The question goes to the builder passed in, so the caller chooses the database, and a
// transaction's builder answers with that transaction's own uncommitted schema changes.
[[nodiscard]] Result<std::vector<TableInfoRow>> tableInfoIn(sqldb::Builder& db, const std::string& table);
[[nodiscard]] Result<std::map<std::string, std::string>> tableIndexesIn(sqldb::Builder& db, const std::string& table);

// Whether a raw statement only reads: after leading white space it starts
// with SELECT or WITH (any case).
[[nodiscard]] bool isReadStatement(std::string_view sql);

// The builder of DB()/AuxDB(): reads to the pool, everything else to the
// single writer.
class DualDBBuilder final : public sqldb::Builder {
 public:
  // Takes a share of two existing builders and opens nothing itself.
  DualDBBuilder(BuilderPtr concurrent, BuilderPtr nonconcurrent)
      : concurrent_(std::move(concurrent)), nonconcurrent_(std::move(nonconcurrent)) {}

  [[nodiscard]] sqldb::Query NewQuery(std::string sql) override;
  // Needs no look at any text, as a built select belongs to the pool.
  [[nodiscard]] sqldb::SelectQuery Select(std::vector<std::string> columns = {}) override;
  // From here down to DropIndex the statements change data or schema and belong to the writer.
  // SQLite lets one connection write at a time, so sending them all through a single one makes
  // writers queue inside the process instead of meeting a locked database.
  [[nodiscard]] sqldb::Query Insert(const std::string& table, const sqldb::Params& columns) override;
  // conflictColumns decides between inserting and updating. SQLite accepts such a target only when
  // a primary key or unique index covers those columns.
  [[nodiscard]] sqldb::Query Upsert(const std::string& table, const sqldb::Params& columns,
                                    const std::vector<std::string>& conflictColumns) override;
  [[nodiscard]] sqldb::Query Update(const std::string& table, const sqldb::Params& columns,
                                    sqldb::ExprPtr where) override;
  [[nodiscard]] sqldb::Query Delete(const std::string& table, sqldb::ExprPtr where) override;
  [[nodiscard]] sqldb::Query CreateTable(const std::string& table, const std::vector<sqldb::ColumnDef>& columns,
                                         const std::string& options = "") override;
  [[nodiscard]] sqldb::Query RenameTable(const std::string& oldName, const std::string& newName) override;
  [[nodiscard]] sqldb::Query DropTable(const std::string& table) override;
  // SQLite has no TRUNCATE TABLE statement, so the effect has to come from other SQL.
  [[nodiscard]] sqldb::Query TruncateTable(const std::string& table) override;
  // SQLite cannot add a PRIMARY KEY or UNIQUE column to an existing table, and a NOT NULL one
  // needs a default that is not null, so type has to respect that.
  [[nodiscard]] sqldb::Query AddColumn(const std::string& table, const std::string& column,
                                       const std::string& type) override;
  // SQLite refuses to drop a column that an index still uses; drop the index first.
  [[nodiscard]] sqldb::Query DropColumn(const std::string& table, const std::string& column) override;
  [[nodiscard]] sqldb::Query RenameColumn(const std::string& table, const std::string& oldName,
                                          const std::string& newName) override;
  [[nodiscard]] sqldb::Query CreateIndex(const std::string& table, const std::string& name,
                                         const std::vector<std::string>& columns) override;
  // Fails when rows already hold duplicates in these columns. NULL values do not count as
  // duplicates of each other in SQLite.
  [[nodiscard]] sqldb::Query CreateUniqueIndex(const std::string& table, const std::string& name,
                                               const std::vector<std::string>& columns) override;
  // Index names are unique across a whole SQLite database, not per table.
  [[nodiscard]] sqldb::Query DropIndex(const std::string& table, const std::string& name) override;

  // For callers that pick a side themselves and bypass the routing. The reference is to the
  // member, so copy the pointer if it has to outlive this builder.
  [[nodiscard]] const BuilderPtr& concurrent() const { return concurrent_; }
  [[nodiscard]] const BuilderPtr& nonconcurrent() const { return nonconcurrent_; }

 private:
  // Shared with whoever passed it in: when a reset of the app closes the database, it is closed
  // for this builder too.
  BuilderPtr concurrent_;
  // The single writer. Work that holds it for long delays every other write to the same database.
  BuilderPtr nonconcurrent_;
};

// The limit of concurrent stored-file deletions: QS_FILES_DELETE_MAX_WORKERS,
// or 2000 when unset or not a positive number.
[[nodiscard]] int64_t filesDeleteMaxWorkers();
// Deletes the stored files of every deleted record or collection that can
// hold files, in the background.
void registerFilesManagerHooks(App& app);

class BaseApp;
// The shared handle of an app known by reference (every App is a BaseApp,
// owned by a shared_ptr).
[[nodiscard]] AppPtr sharedApp(App& app);

// sharedApp and the bootstrap step cast an App reference straight to this class without a check,
// so a second implementation of App would break them. Objects must be owned by a shared_ptr,
// because the bootstrap calls shared_from_this.
class BaseApp final : public App, public std::enable_shared_from_this<BaseApp> {
 public:
  // A ready but not bootstrapped app with the configuration defaults
  // applied and the base hooks bound.
  [[nodiscard]] static std::shared_ptr<BaseApp> New(BaseAppConfig config);

  // App
  [[nodiscard]] Result<BuilderPtr> ConcurrentDB() override;
  // Gives a Result and not a bare pointer, as do the getters around it, so callers have to handle
  // the case of no usable database, for example before a bootstrap or after a reset.
  [[nodiscard]] Result<BuilderPtr> NonconcurrentDB() override;
  [[nodiscard]] Result<BuilderPtr> DB() override;
  // The auxiliary database repeats the three getters above with a pool and a writer of its own, so
  // a write there does not queue behind writes to the main one.
  [[nodiscard]] Result<BuilderPtr> AuxConcurrentDB() override;
  [[nodiscard]] Result<BuilderPtr> AuxNonconcurrentDB() override;
  [[nodiscard]] Result<BuilderPtr> AuxDB() override;

  // Null outside a transaction. UnsafeWithoutHooks passes the same pointer on, so a hookless copy
  // of a transaction's app still counts as part of that transaction.
  [[nodiscard]] std::shared_ptr<TxAppInfo> TxInfo() const override { return txInfo_; }
  [[nodiscard]] bool IsTransactional() const override { return txInfo_ != nullptr; }
  // fn receives an app bound to the transaction and has to do its work through that one; calls on
  // the outer app go to the outer builders and are not part of it.
  [[nodiscard]] Status RunInTransaction(const std::function<Status(App&)>& fn) override;
  // The same for the auxiliary database. The two databases have separate transactions, so work in
  // one is not undone when the other fails.
  [[nodiscard]] Status AuxRunInTransaction(const std::function<Status(App&)>& fn) override;
  // An app over the same state whose reads of the data database all see it
  // as it is now: one read transaction on a pooled connection, held while
  // the returned app lives; its writes still go through the writer. Waits
  // for a free read connection no later than `waitUntil`. For an app
  // outside a transaction only.
  [[nodiscard]] Result<AppPtr> DataReadSnapshot(std::chrono::steady_clock::time_point waitUntil);
  // Returns once every commit made to the data database before the call
  // is durable, so that what a read begun earlier saw survives a power
  // cut; ErrNotDurable when the sync that should cover them failed.
  [[nodiscard]] Status WaitDataDurable();

  // The plain bool leaves no room for an error, so false is not proof that the table is absent.
  // Bootstrap uses it to skip loading collections and settings on a core without those tables.
  [[nodiscard]] bool HasTable(const std::string& name) override;
  [[nodiscard]] bool AuxHasTable(const std::string& name) override;
  [[nodiscard]] Result<std::vector<std::string>> TableColumns(const std::string& table) override;
  [[nodiscard]] Result<std::vector<TableInfoRow>> TableInfo(const std::string& table) override;
  [[nodiscard]] Result<std::map<std::string, std::string>> TableIndexes(const std::string& table) override;
  [[nodiscard]] Status DeleteTable(const std::string& table) override;
  // SQLite rejects VACUUM inside an open transaction, so call this and AuxVacuum only on an app
  // for which IsTransactional is false.
  [[nodiscard]] Status Vacuum() override;
  [[nodiscard]] Status AuxVacuum() override;

  // Gives a select that has not run yet, for the caller to narrow down and execute.
  [[nodiscard]] Result<sqldb::SelectQuery> ModelQuery(const Model& m) override;
  [[nodiscard]] Result<sqldb::SelectQuery> AuxModelQuery(const Model& m) override;
  // Three yes-or-no choices make up the eight save methods: explicit context or not, validation or
  // not, main or auxiliary database. The private save takes them all as arguments;
  // AuxSaveNoValidate, for instance, corresponds to validate false and aux true.
  [[nodiscard]] Status Save(const ModelPtr& m) override;
  [[nodiscard]] Status SaveWithContext(const Context& ctx, const ModelPtr& m) override;
  // Without validation the caller answers for the model being well formed.
  [[nodiscard]] Status SaveNoValidate(const ModelPtr& m) override;
  [[nodiscard]] Status SaveNoValidateWithContext(const Context& ctx, const ModelPtr& m) override;
  [[nodiscard]] Status AuxSave(const ModelPtr& m) override;
  [[nodiscard]] Status AuxSaveWithContext(const Context& ctx, const ModelPtr& m) override;
  [[nodiscard]] Status AuxSaveNoValidate(const ModelPtr& m) override;
  [[nodiscard]] Status AuxSaveNoValidateWithContext(const Context& ctx, const ModelPtr& m) override;
  // The delete family has only the context and database choices, matching the private remove(ctx,
  // m, aux).
  [[nodiscard]] Status Delete(const ModelPtr& m) override;
  [[nodiscard]] Status DeleteWithContext(const Context& ctx, const ModelPtr& m) override;
  [[nodiscard]] Status AuxDelete(const ModelPtr& m) override;
  [[nodiscard]] Status AuxDeleteWithContext(const Context& ctx, const ModelPtr& m) override;
  [[nodiscard]] Status Validate(const ModelPtr& m) override;
  [[nodiscard]] Status ValidateWithContext(const Context& ctx, const ModelPtr& m) override;

  [[nodiscard]] Result<sqldb::SelectQuery> LogQuery() override;
  [[nodiscard]] Result<std::shared_ptr<Log>> FindLogById(const std::string& id) override;
  // The filter may be left out, in which case it is null.
  [[nodiscard]] Result<std::vector<LogsStatsItem>> LogsStats(sqldb::ExprPtr filter = nullptr) override;
  // Takes a point in time, not an age: to keep seven days of logs, pass the current time minus
  // seven days.
  [[nodiscard]] Status DeleteOldLogs(std::chrono::system_clock::time_point createdBefore) override;

  [[nodiscard]] Result<sqldb::SelectQuery> CollectionQuery() override;
  [[nodiscard]] Result<std::vector<CollectionPtr>> FindAllCollections(
      const std::vector<std::string>& types = {}) override;
  [[nodiscard]] Result<CollectionPtr> FindCollectionByNameOrId(std::string_view nameOrId) override;
  // Points to a const collection, unlike the lookup above, because a cached object may be in use
  // by others at the same moment. To change a collection, fetch it with FindCollectionByNameOrId.
  [[nodiscard]] Result<CollectionConstPtr> FindCachedCollectionByNameOrId(std::string_view nameOrId) override;
  // When checking a collection that is already stored, put its own id in excludeIds, or it would
  // clash with itself.
  [[nodiscard]] bool IsCollectionNameUnique(std::string_view name,
                                            const std::vector<std::string>& excludeIds = {}) override;
  // Bootstrap calls this only after the secrets key is set, since stored collections may hold
  // sealed values; an error from it fails the start.
  [[nodiscard]] Status ReloadCachedCollections() override;
  [[nodiscard]] Result<CollectionReferences> FindCollectionReferences(
      const Collection& collection, const std::vector<std::string>& excludeIds = {}) override;
  [[nodiscard]] Result<CollectionReferences> FindCachedCollectionReferences(
      const Collection& collection, const std::vector<std::string>& excludeIds = {}) override;
  [[nodiscard]] Status TruncateCollection(const CollectionConstPtr& collection) override;
  // deleteMissing turns the list from additions and changes into the full picture, so pass true
  // only with a complete list.
  [[nodiscard]] Status ImportCollections(const std::vector<Any::Map>& collections, bool deleteMissing) override;
  [[nodiscard]] Status ImportCollectionsByMarshaledJSON(std::string_view json, bool deleteMissing) override;
  // The new state is a reference and must exist; the old one is a pointer, which leaves room for
  // null when there is no earlier version to compare with.
  [[nodiscard]] Status SyncRecordTableSchema(const Collection& newCollection,
                                             const Collection* oldCollection) override;
  [[nodiscard]] Status SaveView(std::string_view name, std::string_view selectQuery) override;
  [[nodiscard]] Result<RecordPtr> FindRecordByViewFile(const CollectionConstPtr& view, std::string_view fileFieldName,
                                                       std::string_view filename) override;
  [[nodiscard]] Result<RecordPtr> FindRecordByViewFile(std::string_view viewNameOrId, std::string_view fileFieldName,
                                                       std::string_view filename) override;
  [[nodiscard]] Status DeleteView(std::string_view name) override;
  [[nodiscard]] Result<std::vector<RecordPtr>> FindRecordsByIds(const CollectionConstPtr& collection,
                                                                const std::vector<std::string>& ids) override;
  [[nodiscard]] Result<std::vector<RecordPtr>> FindAllRecords(const CollectionConstPtr& collection,
                                                              const std::vector<sqldb::ExprPtr>& exprs = {}) override;
  [[nodiscard]] Result<RecordPtr> FindFirstRecordByData(const CollectionConstPtr& collection,
                                                        std::string_view fieldName, const Any& value) override;
  [[nodiscard]] Result<int64_t> CountRecords(const CollectionConstPtr& collection,
                                             const std::vector<sqldb::ExprPtr>& exprs = {}) override;
  [[nodiscard]] Result<RecordPtr> FindAuthRecordByToken(std::string_view token,
                                                        const std::vector<std::string>& validTypes = {}) override;
  [[nodiscard]] Result<RecordPtr> FindAuthRecordByEmail(const CollectionConstPtr& collection,
                                                        std::string_view email) override;
  [[nodiscard]] Result<CollectionConstPtr> resolveCollection(std::string_view nameOrId) override;
  // Pass outside values in params and not inside the filter text, so that a quote in a value
  // cannot change the meaning of the expression.
  [[nodiscard]] Result<std::vector<RecordPtr>> FindRecordsByFilter(const CollectionConstPtr& collection,
                                                                   std::string_view filter, std::string_view sort = "",
                                                                   int64_t limit = 0, int64_t offset = 0,
                                                                   const std::vector<sqldb::Params>& params = {}) override;
  [[nodiscard]] Result<RecordPtr> FindFirstRecordByFilter(const CollectionConstPtr& collection, std::string_view filter,
                                                          const std::vector<sqldb::Params>& params = {}) override;
  // An absent rule and an empty one are different inputs, so do not turn one into the other on the
  // way here. An error is separate from a plain false, and neither of them grants access.
  [[nodiscard]] Result<bool> CanAccessRecord(const Record& record, const RequestInfo& info,
                                             const std::optional<std::string>& rule) override;
  // Failures come back in a map and not as one status, so a single failed expand need not cost the
  // others; an empty map means none was reported.
  [[nodiscard]] std::map<std::string, Error> ExpandRecords(const std::vector<RecordPtr>& records,
                                                           const std::vector<std::string>& expands,
                                                           const ExpandFetchFunc& fetch) override;
  [[nodiscard]] std::map<std::string, Error> ExpandRecord(const RecordPtr& record,
                                                          const std::vector<std::string>& expands,
                                                          const ExpandFetchFunc& fetch) override;

  [[nodiscard]] ViewFieldsResult CreateViewFields(std::string_view selectQuery) override;
  [[nodiscard]] Result<DryRunViewResult> DryRunView(std::string_view selectQuery, int sampleSize) override;
  [[nodiscard]] Result<sqldb::SelectQuery> RecordQuery(const CollectionConstPtr& collection) override;
  [[nodiscard]] Result<sqldb::Query> RecordByIdQuery(const CollectionConstPtr& collection, std::string_view id) override;
  [[nodiscard]] Result<RecordPtr> FindRecordById(const CollectionConstPtr& collection, std::string_view id) override;
  [[nodiscard]] Result<RecordPtr> FindRecordById(std::string_view collectionNameOrId, std::string_view id) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<AuthOrigin>>> FindAllAuthOriginsByRecord(
      const Record& authRecord) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<AuthOrigin>>> FindAllAuthOriginsByCollection(
      const Collection& collection) override;
  [[nodiscard]] Result<std::shared_ptr<AuthOrigin>> FindAuthOriginById(std::string_view id) override;
  [[nodiscard]] Result<std::shared_ptr<AuthOrigin>> FindAuthOriginByRecordAndFingerprint(
      const Record& authRecord, std::string_view fingerprint) override;
  [[nodiscard]] Status DeleteAllAuthOriginsByRecord(const Record& authRecord) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<ExternalAuth>>> FindAllExternalAuthsByRecord(
      const Record& authRecord) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<ExternalAuth>>> FindAllExternalAuthsByCollection(
      const Collection& collection) override;
  [[nodiscard]] Result<std::shared_ptr<ExternalAuth>> FindFirstExternalAuthByExpr(sqldb::ExprPtr expr) override;
  [[nodiscard]] Status DeleteAllExternalAuthsByRecord(const Record& authRecord) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<MFA>>> FindAllMFAsByRecord(const Record& authRecord) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<MFA>>> FindAllMFAsByCollection(
      const Collection& collection) override;
  [[nodiscard]] Result<std::shared_ptr<MFA>> FindMFAById(std::string_view id) override;
  [[nodiscard]] Status DeleteAllMFAsByRecord(const Record& authRecord) override;
  [[nodiscard]] Status DeleteExpiredMFAs() override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<OTP>>> FindAllOTPsByRecord(const Record& authRecord) override;
  [[nodiscard]] Result<std::vector<std::shared_ptr<OTP>>> FindAllOTPsByCollection(
      const Collection& collection) override;
  [[nodiscard]] Result<std::shared_ptr<OTP>> FindOTPById(std::string_view id) override;
  [[nodiscard]] Status DeleteAllOTPsByRecord(const Record& authRecord) override;
  [[nodiscard]] Status DeleteExpiredOTPs() override;
  [[nodiscard]] Result<std::shared_ptr<filesystem::System>> NewBackupsFilesystem() override;
  [[nodiscard]] std::shared_ptr<mailer::Mailer> NewMailClient() override;
  [[nodiscard]] subscriptions::Broker& SubscriptionsBroker() override;
  [[nodiscard]] Status CreateBackup(const Context& ctx, std::string_view name) override;
  // A restore that is cut short is picked up by the next Bootstrap, which finishes or undoes it
  // before any database is opened.
  [[nodiscard]] Status RestoreBackup(const Context& ctx, std::string_view name) override;
  [[nodiscard]] Result<std::shared_ptr<filesystem::System>> NewFilesystem() override;

  // Part of every bootstrap, before collections and settings are read, because their tables come
  // from here.
  [[nodiscard]] Status RunSystemMigrations() override;
  // The bootstrap step runs the system migrations only, so applying these is a separate call.
  [[nodiscard]] Status RunAppMigrations() override;
  [[nodiscard]] Status RunAllMigrations() override;

  [[nodiscard]] const std::string& DataDir() const override;
  [[nodiscard]] const std::string& EncryptionEnv() const override;
  [[nodiscard]] bool IsDev() const override;
  [[nodiscard]] store::Store<Any>& Store() override;
  [[nodiscard]] cron::Cron& Cron() override;
  [[nodiscard]] logger::Logger Logger() const override;
  [[nodiscard]] std::shared_ptr<core::Settings> Settings() const override;
  // At bootstrap this is skipped when the _params table does not exist, and the defaults set by
  // New stay in force.
  [[nodiscard]] Status ReloadSettings() override;

  // May be called again on the same app, since its final step resets first. An ok result does not
  // prove that the databases are open, because a hook handler can end the chain early;
  // IsBootstrapped tells.
  [[nodiscard]] Status Bootstrap() override;
  [[nodiscard]] bool IsBootstrapped() const override;
  // Stops the cron as well as closing the databases. The cron is started again by the serve
  // handler, not by the bootstrap step.
  [[nodiscard]] Status ResetBootstrapState() override;
  [[nodiscard]] Status Restart() override;
  // Built-in behaviour that depends on hooks, such as the deletion of stored files for deleted
  // records, does not happen for work done through this copy.
  [[nodiscard]] std::shared_ptr<App> UnsafeWithoutHooks() override;

  [[nodiscard]] hook::Hook<BootstrapEvent>& OnBootstrap() override;
  [[nodiscard]] hook::Hook<ServeEvent>& OnServe() override;
  [[nodiscard]] hook::Hook<TerminateEvent>& OnTerminate() override;
  [[nodiscard]] hook::Hook<SettingsReloadEvent>& OnSettingsReload() override;
  // Tagged hooks are returned by value, unlike the plain ones: the object is a small view that
  // carries the tags, while the handlers stay in the app's hook set.
  [[nodiscard]] ModelHook OnModelValidate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelCreate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelCreateExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelAfterCreateSuccess(std::vector<std::string> tags = {}) override;
  // Error hooks carry an event type of their own, so a handler written for the success hook cannot
  // be bound here.
  [[nodiscard]] ModelErrorHook OnModelAfterCreateError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelUpdate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelUpdateExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelAfterUpdateSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelErrorHook OnModelAfterUpdateError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelDelete(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelDeleteExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelHook OnModelAfterDeleteSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] ModelErrorHook OnModelAfterDeleteError(std::vector<std::string> tags = {}) override;
  // Record hooks have the same stages as the model hooks above, from validate to the after-delete
  // pair, but with events for records.
  [[nodiscard]] RecordHook OnRecordValidate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordCreate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordCreateExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordAfterCreateSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordErrorHook OnRecordAfterCreateError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordUpdate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordUpdateExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordAfterUpdateSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordErrorHook OnRecordAfterUpdateError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordDelete(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordDeleteExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordHook OnRecordAfterDeleteSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] RecordErrorHook OnRecordAfterDeleteError(std::vector<std::string> tags = {}) override;
  // Collections go through the same list of stages once more; a stage added to one of the three
  // groups probably belongs in the others too.
  [[nodiscard]] CollectionHook OnCollectionValidate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionCreate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionCreateExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionAfterCreateSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionErrorHook OnCollectionAfterCreateError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionUpdate(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionUpdateExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionAfterUpdateSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionErrorHook OnCollectionAfterUpdateError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionDelete(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionDeleteExecute(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionHook OnCollectionAfterDeleteSuccess(std::vector<std::string> tags = {}) override;
  [[nodiscard]] CollectionErrorHook OnCollectionAfterDeleteError(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::Hook<BackupEvent>& OnBackupCreate() override;
  [[nodiscard]] hook::Hook<BackupEvent>& OnBackupRestore() override;
  [[nodiscard]] hook::TaggedHook<RecordEnrichEvent> OnRecordEnrich(std::vector<std::string> tags = {}) override;
  // Not tagged, unlike the record mail hooks after it, so handlers bound here cannot be narrowed
  // to certain tags.
  [[nodiscard]] hook::Hook<MailerEvent>& OnMailerSend() override;
  [[nodiscard]] hook::TaggedHook<MailerRecordEvent> OnMailerRecordPasswordResetSend(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<MailerRecordEvent> OnMailerRecordVerificationSend(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<MailerRecordEvent> OnMailerRecordEmailChangeSend(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<MailerRecordEvent> OnMailerRecordOTPSend(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<MailerRecordEvent> OnMailerRecordAuthAlertSend(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::Hook<RealtimeConnectRequestEvent>& OnRealtimeConnectRequest() override;
  [[nodiscard]] hook::Hook<RealtimeMessageEvent>& OnRealtimeMessageSend() override;
  [[nodiscard]] hook::Hook<RealtimeSubscribeRequestEvent>& OnRealtimeSubscribeRequest() override;
  [[nodiscard]] hook::Hook<SettingsListRequestEvent>& OnSettingsListRequest() override;
  [[nodiscard]] hook::Hook<SettingsUpdateRequestEvent>& OnSettingsUpdateRequest() override;
  [[nodiscard]] hook::TaggedHook<FileDownloadRequestEvent> OnFileDownloadRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<FileTokenRequestEvent> OnFileTokenRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordAuthRequestEvent> OnRecordAuthRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordAuthWithPasswordRequestEvent> OnRecordAuthWithPasswordRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordAuthWithOAuth2RequestEvent> OnRecordAuthWithOAuth2Request(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordAuthRefreshRequestEvent> OnRecordAuthRefreshRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordRequestPasswordResetRequestEvent> OnRecordRequestPasswordResetRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordConfirmPasswordResetRequestEvent> OnRecordConfirmPasswordResetRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordRequestVerificationRequestEvent> OnRecordRequestVerificationRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordConfirmVerificationRequestEvent> OnRecordConfirmVerificationRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordRequestEmailChangeRequestEvent> OnRecordRequestEmailChangeRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordConfirmEmailChangeRequestEvent> OnRecordConfirmEmailChangeRequest(std::vector<std::string> tags = {}) override;
  // The event type says Create where the hook says Request; look for both names when tracing this
  // step.
  [[nodiscard]] hook::TaggedHook<RecordCreateOTPRequestEvent> OnRecordRequestOTPRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordAuthWithOTPRequestEvent> OnRecordAuthWithOTPRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordsListRequestEvent> OnRecordsListRequest(std::vector<std::string> tags = {}) override;
  // View, create, update and delete of a record share one event type, while the list above has its
  // own. A handler that must tell them apart has to be bound per hook.
  [[nodiscard]] hook::TaggedHook<RecordRequestEvent> OnRecordViewRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordRequestEvent> OnRecordCreateRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordRequestEvent> OnRecordUpdateRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::TaggedHook<RecordRequestEvent> OnRecordDeleteRequest(std::vector<std::string> tags = {}) override;
  [[nodiscard]] hook::Hook<CollectionsListRequestEvent>& OnCollectionsListRequest() override;
  [[nodiscard]] hook::Hook<CollectionRequestEvent>& OnCollectionViewRequest() override;
  [[nodiscard]] hook::Hook<CollectionRequestEvent>& OnCollectionCreateRequest() override;
  [[nodiscard]] hook::Hook<CollectionRequestEvent>& OnCollectionUpdateRequest() override;
  [[nodiscard]] hook::Hook<CollectionRequestEvent>& OnCollectionDeleteRequest() override;
  [[nodiscard]] hook::Hook<CollectionsImportRequestEvent>& OnCollectionsImportRequest() override;
  [[nodiscard]] hook::Hook<BatchRequestEvent>& OnBatchRequest() override;

  // The configuration after defaults.
  [[nodiscard]] const BaseAppConfig& config() const;

  // The log retention in force: the logs section of the live settings.
  [[nodiscard]] LogsConfig logsConfig() const;
  // Acts on the settings in memory that all apps over this state share; it does not store them.
  void setLogsConfig(LogsConfig c);

  // Only declared here, so a change to the shared state or the hook set does not force every user
  // of this header to rebuild. Code that touches their members needs the full definitions.
  struct Shared;
  struct Hooks;
  // The four handles form one value so that they are copied and swapped together. A
  // default-constructed set has only null handles, which is how an app that is not bootstrapped
  // looks.
  struct Builders {
    BuilderPtr concurrent, nonconcurrent, auxConcurrent, auxNonconcurrent;
  };

  // Public for make_shared; use New().
  BaseApp(std::shared_ptr<Shared> shared, std::shared_ptr<Hooks> hooks, Builders builders,
          std::shared_ptr<TxAppInfo> txInfo);
  ~BaseApp() override;

 private:
  // Code that may run beside a bootstrap or reset should call this once and work on the copy; two
  // calls can return handles from different runs.
  [[nodiscard]] Builders builders() const;
  // One run of the bootstrap hooks with the final step; Bootstrap adds
  // what an interrupted restore asks for around it.
  [[nodiscard]] Status bootstrapOnce();
  // The bootstrap step calls this first, then initAuxDB, then initLogger, and stops at the first
  // failure.
  Status initDataDB();
  Status initAuxDB();
  // Sets up the batching logger over the _logs table (logs.cpp).
  Status initLogger();
  // aux selects the database, so the main and the auxiliary variant can share one body.
  Status runInTransaction(bool aux, const std::function<Status(App&)>& fn);
  // create and update take the same arguments in the same order. validate and aux are neighbouring
  // bools, so the compiler will not notice if a call swaps them.
  Status save(const Context& ctx, const ModelPtr& m, bool validate, bool aux);
  Status create(const Context& ctx, const ModelPtr& m, bool validate, bool aux);
  Status update(const Context& ctx, const ModelPtr& m, bool validate, bool aux);
  // Has no validate flag: the single bool here is aux, while the first bool of save is validate.
  Status remove(const Context& ctx, const ModelPtr& m, bool aux);
  // Takes the result of the hook chain together with both after-hooks, so the choice between
  // reporting success and reporting an error is made in one place.
  Status finishModelChain(ModelEvent& event, Status chainResult, hook::TaggedHook<ModelEvent> successHook,
                          hook::TaggedHook<ModelErrorEvent> errorHook, bool markNewOnError);

  // The same object in every app derived from this one, so a change made through one of them is
  // visible to all.
  std::shared_ptr<Shared> shared_;
  // Passed on to transaction copies but replaced by a new set in UnsafeWithoutHooks, which is all
  // that makes such a copy hookless.
  std::shared_ptr<Hooks> hooks_;
  // Replaced only by bootstrap and reset, but read by background threads
  // (the log flusher) meanwhile: copied out under the lock.
  mutable std::shared_mutex buildersMu_;
  // Each app has its own set and its own mutex: resetting one app closes the shared databases but
  // does not clear the handles held by its copies.
  Builders builders_;  // guarded by buildersMu_
  // Read without a lock by TxInfo and IsTransactional, so it has to stay as the constructor set
  // it.
  std::shared_ptr<TxAppInfo> txInfo_;
};

}  // namespace qs::core
