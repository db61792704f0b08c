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

#include "framework/core/context.h"
#include "framework/core/events.h"
#include "framework/core/model.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/hook/hook.h"
#include "framework/tools/logger/logger.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::cron {
class Cron;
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
class Log;
class Settings;
struct LogsStatsItem;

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
};

}  // namespace qs::core
