// Backups of the data directory: a zip archive of it in the backups
// storage, and the way back from such an archive followed by a restart.

#include "framework/core/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "framework/core/backup_check.h"
#include "framework/core/base_app.h"
#include "framework/core/logs_cleanup.h"
#include "framework/core/orphan_files.h"
#include "framework/core/owned_work_dir.h"
#include "framework/core/restore_swap.h"
#include "framework/core/settings.h"
#include "framework/tools/archive/create.h"
#include "framework/tools/archive/extract.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/security/random.h"
#include "framework/tools/store/store.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"

namespace qs::core {

namespace {

using osutils::detail::sysError;

using restore_detail::kTempDirName;

// Top-level entries of the data directory that a backup leaves out and a
// restore leaves in place. The restore replaces the change-notification
// directory like the rest of the content.
const std::vector<std::string>& createExclude() {
  static const std::vector<std::string> list = {"backups",      ".qs_temp_to_delete",        ".notify",
                                                ".autocert_cache", "lost+found",              std::string(kRestoreFailureFile),
                                                std::string(kLogsReserveName)};
  return list;
}
// A process hosted in the fleet keeps the fleet's own sign-in files: an
// archive never brings its own copies.
}  // namespace

const std::vector<std::string>& restoreExclude() {
  static const std::vector<std::string> list = {"backups",    ".qs_temp_to_delete", ".autocert_cache",
                                                "lost+found", std::string(kRestoreFailureFile), std::string(kLogsReserveName)};
  static const std::vector<std::string> hosted = {"backups",
                                                  ".qs_temp_to_delete",
                                                  ".autocert_cache",
                                                  "lost+found",
                                                  ".tavix-login",
                                                  ".tavix-audiences",
                                                  std::string(kRestoreFailureFile),
                                                  std::string(kLogsReserveName)};
  const char* cloud = std::getenv(kCloudEnv);
  return cloud != nullptr && std::string_view(cloud) == "1" ? hosted : list;
}

namespace {

std::string randomPart(size_t n) { return security::PseudorandomStringWithAlphabet(n, security::kDefaultAlphabet); }

// Runs fn while holding the write transactions of both databases, so no
// other writer touches either database file meanwhile.
Status withBothWriters(App& app, const std::function<Status(App&)>& fn) {
  return app.RunInTransaction([&](App& txApp) { return txApp.AuxRunInTransaction(fn); });
}

// The same, with the writes of this process's file storages in the data
// directory held too: an upload stored ahead of its record's transaction
// would otherwise land in the middle of the moves (and be set aside), and
// its record then point at nothing once the previous content is back.
// Taken after the database writers, which no storage write waits for.
Status withAllWriters(App& app, const std::function<Status()>& fn) {
  return withBothWriters(app, [&](App&) -> Status {
    filesystem::LocalWriteHold hold(app.DataDir());
    return fn();
  });
}

// Runs a function when the scope ends.
template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

// The working directory inside the data directory; every process start
// removes it with whatever it holds, but for what an unfinished restore
// still needs (removeTempDir). Readable by the owner only: it holds
// archives and copies of the databases.
Result<std::string> ensureTempDir(const std::string& dataDir) {
  const std::string dir = osutils::JoinPath(dataDir, std::string(kTempDirName));
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return fail(Error::wrap("failed to create a temp dir", Error("mkdir " + dataDir + ": " + ec.message())));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::wrap("failed to create a temp dir", sysError("mkdir", dir, errno)));
  }
  return dir;
}

struct CloseStorage {
  filesystem::SystemPtr& storage;
  ~CloseStorage() {
    if (storage) (void)storage->Close();
  }
};

// The storage operations run under the caller's deadline and cancellation.
filesystem::blob::Context storageContext(const Context& ctx) {
  return filesystem::blob::Context(ctx.stop, ctx.deadline);
}

Status createFinal(BackupEvent& e) {
  App& app = *e.App;
  if (e.Name.empty()) {
    QS_ASSIGN_OR_RETURN(e.Name, generateUniqueBackupName(app, kBackupNamePrefix));
  }

  // A directory of this process's own: a start of another process (a
  // command run meanwhile) leaves it alone while this one lives.
  QS_ASSIGN_OR_RETURN(const std::unique_ptr<OwnedWorkDir> work, OwnedWorkDir::make(app.DataDir()));
  const std::string archivePath = osutils::JoinPath(work->path(), "qs_backup_" + randomPart(6));

  // The checkpoints move the write-ahead logs into the database files; a
  // failed one changes nothing, the logs are archived either way.
  QS_TRY(withBothWriters(app, [&](App& txApp) -> Status {
    if (auto db = txApp.DB()) (void)(*db)->NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").Execute();
    if (auto aux = txApp.AuxDB()) (void)(*aux)->NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").Execute();
    return archive::Create(app.DataDir(), archivePath, e.Exclude);
  }));
  Defer removeArchive([&] { ::unlink(archivePath.c_str()); });

  // Uploaded only after both writers are free again.
  QS_ASSIGN_OR_RETURN(filesystem::SystemPtr storage, app.NewBackupsFilesystem());
  CloseStorage closeStorage{storage};
  storage->SetContext(storageContext(e.Ctx));
  QS_ASSIGN_OR_RETURN(filesystem::FilePtr archived, filesystem::NewFileFromPath(archivePath, e.Name));
  filesystem::File file = *archived;
  file.Name = e.Name;
  file.OriginalName = e.Name;
  return storage->UploadFile(file, e.Name);
}

// Downloads the stored archive into a temporary file and extracts it.
Status extractFromStorage(App& app, filesystem::System& storage, const std::string& name, const std::string& tempDir,
                          const std::string& extractDir, const std::vector<std::string>& leaveOut) {
  QS_ASSIGN_OR_RETURN(std::unique_ptr<filesystem::blob::Reader> reader, storage.GetReader(name));
  struct CloseReader {
    filesystem::blob::Reader& r;
    ~CloseReader() { (void)r.Close(); }
  } closeReader{*reader};

  std::string zipPath = osutils::JoinPath(tempDir, "qs_restore_zipXXXXXX");
  const int fd = ::mkstemp(zipPath.data());
  if (fd < 0) return fail(sysError("createtemp", zipPath, errno));
  ::close(fd);
  bool removed = false;
  Defer cleanup([&] {
    if (!removed) ::unlink(zipPath.c_str());
  });

  {
    std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
    if (!out) return fail(sysError("open", zipPath, errno));
    if (auto copied = reader->WriteTo(out); !copied) {
      return fail(Error::wrap("failed to download the backup " + textfmt::quote(name), copied.error()));
    }
    out.flush();
    if (!out) return fail(sysError("write", zipPath, errno ? errno : EIO));
  }
  QS_TRY(archive::Extract(zipPath, extractDir, leaveOut));

  removed = true;
  if (::unlink(zipPath.c_str()) != 0) {
    app.Logger().Warn("[RestoreBackup] Failed to remove the temp zip backup file",
                      {{"file", zipPath}, {"error", sysError("remove", zipPath, errno)}});
  }
  return ok();
}

struct ExitSeam {
  std::mutex mu;
  ProcessExitFunc fn;
};

ExitSeam& exitSeam() {
  static ExitSeam seam;
  return seam;
}

// Ends the process with `status` after saying why on the standard error
// too: the app's log may never be written again.
void stopProcess(App& app, std::string_view why, const Error& err, int status) {
  app.Logger().Error(why, {{"error", err}});
  std::string line(why);
  line += ": ";
  line += err.message();
  routine::plainLog(line);
  ProcessExitFunc fn;
  {
    auto& seam = exitSeam();
    std::lock_guard lock(seam.mu);
    fn = seam.fn;
  }
  if (fn) return fn(status);
  std::fflush(nullptr);
  std::_Exit(status);
}

// A restart that came back: the process image was not replaced.
Status afterFailedRestart(App& app, const Error& restartErr) {
  using namespace restore_detail;
  const Error err = Error::wrap("failed to restart the app process", restartErr);
  const ProcessRestore state = processRestore();
  setProcessRestore(ProcessRestore::None);
  if (state == ProcessRestore::ExecFailed) {
    // The terminate hooks stopped what this process served and the
    // bootstrap after the failed exec put the previous content back (or
    // could not): the process is done, and must say so to its supervisor.
    stopProcess(app, "[RestoreBackup] The program could not be started again after the restore", err, 1);
    return fail(err);
  }
  // The terminate chain refused the restart before anything was stopped:
  // the previous content goes back under the open databases, their
  // writers held as in the swap.
  Status back = withAllWriters(app, [&]() -> Status {
    QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(app.DataDir()));
    return journal ? putPreviousBack(app.DataDir(), *journal, app.Logger()) : ok();
  });
  if (!back) {
    stopProcess(app, "[RestoreBackup] Failed to undo the data directory swap after a failed restart",
                *Error::join({back.error(), err}), 1);
    return fail(back.error());
  }
  return fail(err);
}

Status restoreFinal(BackupEvent& e, const std::string& name) {
  App& app = *e.App;
  const std::string dataDir = app.DataDir();

  QS_ASSIGN_OR_RETURN(const std::string tempDir, ensureTempDir(dataDir));
  // Held from before the extraction until the restored start commits (or
  // the previous content is back): the start of any other process on this
  // directory leaves the working directories alone meanwhile, instead of
  // emptying the extraction between its check and the swap.
  QS_TRY(restore_detail::lockRestore(dataDir));
  bool lockHandedOn = false;
  Defer unlock([&] {
    if (!lockHandedOn) restore_detail::unlockRestore(dataDir);
  });
  QS_ASSIGN_OR_RETURN(filesystem::SystemPtr storage, app.NewBackupsFilesystem());
  CloseStorage closeStorage{storage};
  storage->SetContext(storageContext(e.Ctx));

  const std::string missing = "missing or invalid backup file " + textfmt::quote(name) + " to restore";
  auto exists = storage->Exists(name);
  if (!exists) return fail(Error::wrapWithText(missing, exists.error()));
  if (!*exists) return fail(missing);

  const std::string extractDir = osutils::JoinPath(tempDir, "qs_restore_" + randomPart(8));
  Defer removeExtracted([&] {
    std::error_code ec;
    std::filesystem::remove_all(extractDir, ec);
  });

  if (app.Settings()->snapshot().Backups.S3.Enabled) {
    QS_TRY(extractFromStorage(app, *storage, name, tempDir, extractDir, e.Exclude));
  } else {
    const std::string local = osutils::JoinPath(osutils::JoinPath(dataDir, "backups"), osutils::BaseName(name));
    QS_TRY(archive::Extract(local, extractDir, e.Exclude));
  }

  // Nothing of the data directory has changed so far, and nothing does
  // unless the archive's databases open and hold an app this process can
  // start.
  const std::string extractedDB = osutils::JoinPath(extractDir, "data.db");
  struct stat st {};
  if (::stat(extractedDB.c_str(), &st) != 0) {
    return fail(Error::wrap("data.db file is missing or invalid", sysError("stat", extractedDB, errno)));
  }
  if (Status checked = checkRestorableDatabases(app, extractDir); !checked) {
    return fail(Error::wrap("cannot restore " + textfmt::quote(name), checked.error()));
  }
  // What the swap renames into place must be on disk before the renames.
  QS_TRY(osutils::SyncTree(extractDir));
  auto checkedDB = restore_detail::checkedFileAt(extractedDB);
  if (!checkedDB) return fail(Error::wrap("data.db file is missing or invalid", checkedDB.error()));
  restore_detail::reportRestoreCheck(ok());
  restore_detail::restoreStep("checked");

  const std::string holdingDir = osutils::JoinPath(tempDir, "old_qs_data_" + randomPart(8));
  // Only once its content went back: rmdir removes nothing but an empty
  // directory.
  Defer removeHolding([&] { ::rmdir(holdingDir.c_str()); });

  // A sweep of stored files decides on the rows of the content it read:
  // none deletes once the swap may have begun.
  OrphanedFilesSweepHold sweepsHeld(app);
  Status swapped = withAllWriters(app, [&]() -> Status {
    return restore_detail::swapIn(dataDir, extractDir, holdingDir, *checkedDB, e.Exclude, app.Logger(), name);
  });
  if (!swapped) {
    if (is(swapped.error(), restore_detail::ErrRestoreUndoFailed)) {
      lockHandedOn = true;  // with the journal, to the next start
      // The journal stays: the next start puts the previous content back.
      stopProcess(app, "[RestoreBackup] Failed to put the previous data directory content back", swapped.error(), 1);
    }
    return swapped;
  }

  // From here on the journal's phases decide when the lock goes.
  lockHandedOn = true;
  restore_detail::setProcessRestore(restore_detail::ProcessRestore::AwaitingExec);
  Status restarted = app.Restart();
  if (restarted) return ok();
  return afterFailedRestart(app, restarted.error());
}

}  // namespace

ProcessExitFunc setRestoreExitFunc(ProcessExitFunc fn) {
  auto& seam = exitSeam();
  std::lock_guard lock(seam.mu);
  return std::exchange(seam.fn, std::move(fn));
}

namespace {
BackupEvent newBackupEvent(AppPtr app, const Context& ctx, std::string_view name, std::vector<std::string> exclude) {
  BackupEvent event;
  event.App = std::move(app);
  event.Ctx = ctx;
  event.Name = std::string(name);
  event.Exclude = std::move(exclude);
  return event;
}
}  // namespace

void recordRestoreFailure(App& app, std::string_view name, const Error& err, bool onDisk) {
  const std::string at = types::NowDateTime().String();
  routine::plainLog("[RestoreBackup] The restore of " + textfmt::quote(name) + " failed: " + err.message());
  app.Store().Set(kStoreKeyLastRestoreFailure, Any(Any::Map{{"name", Any(std::string(name))},
                                                            {"error", Any(err.message())},
                                                            {"at", Any(at)}}));
  if (!onDisk) return;
  // Through a synced temporary file renamed over the last one; a failure
  // (a full disk) leaves the printed line and the memory.
  const std::string path = osutils::JoinPath(app.DataDir(), std::string(kRestoreFailureFile));
  const std::string next = path + ".next";
  auto text = json::marshal(Any(Any::Map{{"name", Any(std::string(name))}, {"error", Any(err.message())}, {"at", Any(at)}}));
  if (!text) return;
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
  written = written && osutils::SyncFile(fd, next);
  ::close(fd);
  if (!written || !osutils::RenameDurably(next, path)) ::unlink(next.c_str());
}

std::optional<RestoreFailure> lastRestoreFailure(App& app) {
  auto textOf = [](const Any::Map& m, const char* key) {
    const auto it = m.find(key);
    return it != m.end() && it->second.isString() ? it->second.asString() : std::string();
  };
  if (auto [failure, found] = app.Store().GetOk(kStoreKeyLastRestoreFailure); found && failure.isMap()) {
    return RestoreFailure{textOf(failure.asMap(), "name"), textOf(failure.asMap(), "error"),
                          textOf(failure.asMap(), "at")};
  }
  std::ifstream in(osutils::JoinPath(app.DataDir(), std::string(kRestoreFailureFile)), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = parsed->as_object();
  auto field = [&](const char* key) {
    const auto* v = obj.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  return RestoreFailure{field("name"), field("error"), field("at")};
}

std::optional<BackupClaim> BackupClaim::take(App& app, std::string_view name) {
  bool claimed = false;
  (void)app.Store().GetOrSet(kStoreKeyActiveBackup, [&] {
    claimed = true;
    return Any(std::string(name));
  });
  if (!claimed) return std::nullopt;
  return BackupClaim(app);
}

BackupClaim::~BackupClaim() {
  if (app_) app_->Store().Remove(kStoreKeyActiveBackup);
}

Status BaseApp::CreateBackup(const Context& ctx, std::string_view name) {
  auto claim = BackupClaim::take(*this, name);
  if (!claim) return fail(ErrBackupBusy);
  BackupEvent event = newBackupEvent(shared_from_this(), ctx, name, createExclude());
  return OnBackupCreate().Trigger(event, createFinal);
}

Status restoreClaimedBackup(const AppPtr& app, BackupClaim claim, const Context& ctx, std::string_view name) {
  // Given up when this returns, unless the restore restarted the process.
  const BackupClaim held = std::move(claim);
  BackupEvent event = newBackupEvent(app, ctx, name, restoreExclude());
  // The backup named in the call is restored, whatever a handler did to
  // the event's name.
  Status restored = app->OnBackupRestore().Trigger(event, [restoreName = std::string(name)](BackupEvent& e) {
    return restoreFinal(e, restoreName);
  });
  // A caller still waiting hears why nothing was restored (or that a
  // handler ended the chain).
  restore_detail::reportRestoreCheck(restored);
  // Nothing changed: this process tells.
  if (!restored) recordRestoreFailure(*app, name, restored.error(), false);
  return restored;
}

Status BaseApp::RestoreBackup(const Context& ctx, std::string_view name) {
  auto claim = BackupClaim::take(*this, name);
  if (!claim) {
    Status busy = fail(ErrBackupBusy);
    restore_detail::reportRestoreCheck(busy);
    return busy;
  }
  return restoreClaimedBackup(shared_from_this(), std::move(*claim), ctx, name);
}

}  // namespace qs::core
