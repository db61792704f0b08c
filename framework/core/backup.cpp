// Backups of the data directory: a zip archive of it in the backups
// storage, and the way back from such an archive followed by a restart.

#include "framework/core/backup.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "framework/core/base_app.h"
#include "framework/core/settings.h"
#include "framework/tools/archive/create.h"
#include "framework/tools/archive/extract.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/move_dir.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/security/random.h"
#include "framework/tools/store/store.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

using osutils::detail::sysError;

constexpr std::string_view kTempDirName = ".qs_temp_to_delete";
constexpr std::string_view kBusyText =
    "try again later - another backup/restore operation has already been started";

// Top-level entries of the data directory that a backup leaves out and a
// restore leaves in place. The restore replaces the change-notification
// directory like the rest of the content.
const std::vector<std::string>& createExclude() {
  static const std::vector<std::string> list = {"backups", ".qs_temp_to_delete", ".notify", ".autocert_cache",
                                                "lost+found"};
  return list;
}
// A process hosted in the fleet keeps the fleet's own sign-in files: an
// archive never brings its own copies.
const std::vector<std::string>& restoreExclude() {
  static const std::vector<std::string> list = {"backups", ".qs_temp_to_delete", ".autocert_cache", "lost+found"};
  static const std::vector<std::string> hosted = {"backups",    ".qs_temp_to_delete", ".autocert_cache",
                                                  "lost+found", ".tavix-login",       ".tavix-audiences"};
  const char* cloud = std::getenv(kCloudEnv);
  return cloud != nullptr && std::string_view(cloud) == "1" ? hosted : list;
}

struct MoveDirSeam {
  std::mutex mu;
  MoveDirContentFunc fn;
};

MoveDirSeam& moveDirSeam() {
  static MoveDirSeam seam;
  return seam;
}

Status moveDirContent(std::string_view src, std::string_view dst, std::span<const std::string> exclude) {
  MoveDirContentFunc fn;
  {
    auto& seam = moveDirSeam();
    std::lock_guard lock(seam.mu);
    fn = seam.fn;
  }
  if (fn) return fn(src, dst, exclude);
  return osutils::MoveDirContent(src, dst, exclude);
}

std::string randomPart(size_t n) { return security::PseudorandomStringWithAlphabet(n, security::kDefaultAlphabet); }

// Runs fn while holding the write transactions of both databases, so no
// other writer touches either database file meanwhile.
Status withBothWriters(App& app, const std::function<Status(App&)>& fn) {
  return app.RunInTransaction([&](App& txApp) { return txApp.AuxRunInTransaction(fn); });
}

// Claims the busy key in one step under the store's lock and removes it
// again when it goes out of scope, whatever the outcome.
class BusyClaim {
 public:
  static std::optional<BusyClaim> take(store::Store<Any>& store, std::string_view name) {
    bool claimed = false;
    (void)store.GetOrSet(kStoreKeyActiveBackup, [&] {
      claimed = true;
      return Any(std::string(name));
    });
    if (!claimed) return std::nullopt;
    return BusyClaim(store);
  }
  BusyClaim(BusyClaim&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  BusyClaim& operator=(BusyClaim&&) = delete;
  ~BusyClaim() {
    if (store_) store_->Remove(kStoreKeyActiveBackup);
  }

 private:
  explicit BusyClaim(store::Store<Any>& store) : store_(&store) {}
  store::Store<Any>* store_;
};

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
// removes it with whatever it holds. Readable by the owner only: it holds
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

  QS_ASSIGN_OR_RETURN(const std::string tempDir, ensureTempDir(app.DataDir()));
  const std::string archivePath = osutils::JoinPath(tempDir, "qs_backup_" + randomPart(6));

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
                          const std::string& extractDir) {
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
  QS_TRY(archive::Extract(zipPath, extractDir));

  removed = true;
  if (::unlink(zipPath.c_str()) != 0) {
    app.Logger().Warn("[RestoreBackup] Failed to remove the temp zip backup file",
                      {{"file", zipPath}, {"error", sysError("remove", zipPath, errno)}});
  }
  return ok();
}

Status restoreFinal(BackupEvent& e, const std::string& name) {
  App& app = *e.App;
  const std::string dataDir = app.DataDir();

  QS_ASSIGN_OR_RETURN(const std::string tempDir, ensureTempDir(dataDir));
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
    QS_TRY(extractFromStorage(app, *storage, name, tempDir, extractDir));
  } else {
    const std::string local = osutils::JoinPath(osutils::JoinPath(dataDir, "backups"), osutils::BaseName(name));
    QS_TRY(archive::Extract(local, extractDir));
  }

  // Nothing of the data directory has changed so far.
  const std::string extractedDB = osutils::JoinPath(extractDir, "data.db");
  struct stat st {};
  if (::stat(extractedDB.c_str(), &st) != 0) {
    return fail(Error::wrap("data.db file is missing or invalid", sysError("stat", extractedDB, errno)));
  }

  const std::string oldDir = osutils::JoinPath(tempDir, "old_qs_data_" + randomPart(8));
  // Only once its content went back: rmdir removes nothing but an empty
  // directory.
  Defer removeHolding([&] { ::rmdir(oldDir.c_str()); });
  const std::span<const std::string> exclude(e.Exclude);

  QS_TRY(withBothWriters(app, [&](App&) -> Status {
    if (Status moved = moveDirContent(dataDir, oldDir, exclude); !moved) {
      return fail(Error::wrap("failed to move the current qs_data content to a temp location", moved.error()));
    }
    if (Status moved = moveDirContent(extractDir, dataDir, exclude); !moved) {
      // The current content lies only in the working directory now, which
      // the next start removes: put it back before reporting.
      Error err = Error::wrap("failed to move the extracted archive content to qs_data", moved.error());
      if (Status back = moveDirContent(oldDir, dataDir, exclude); !back) {
        Error revertErr = Error::wrap("failed to revert old qs_data dir change", back.error());
        app.Logger().Error("[RestoreBackup] Failed to put the previous data directory content back",
                           {{"dir", oldDir}, {"error", revertErr}});
        return fail(*Error::join({err, revertErr}));
      }
      return fail(err);
    }
    return ok();
  }));

  Status restarted = app.Restart();
  if (restarted) return ok();

  Status undone = withBothWriters(app, [&](App&) -> Status {
    if (Status moved = moveDirContent(dataDir, extractDir, exclude); !moved) {
      return fail(Error::wrap("failed to revert the extracted dir change", moved.error()));
    }
    if (Status moved = moveDirContent(oldDir, dataDir, exclude); !moved) {
      return fail(Error::wrap("failed to revert old qs_data dir change", moved.error()));
    }
    return ok();
  });
  if (!undone) {
    // The data directory is now in neither state; this must reach whoever
    // watches the logs, not only the caller.
    app.Logger().Error("[RestoreBackup] Failed to undo the data directory swap after a failed restart",
                       {{"error", undone.error()}, {"restartError", restarted.error()}});
    return fail(undone.error());
  }
  return fail(Error::wrap("failed to restart the app process", restarted.error()));
}

}  // namespace

MoveDirContentFunc setBackupMoveDirContentFunc(MoveDirContentFunc fn) {
  auto& seam = moveDirSeam();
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

Status BaseApp::CreateBackup(const Context& ctx, std::string_view name) {
  auto claim = BusyClaim::take(Store(), name);
  if (!claim) return fail(std::string(kBusyText));
  BackupEvent event = newBackupEvent(shared_from_this(), ctx, name, createExclude());
  return OnBackupCreate().Trigger(event, createFinal);
}

Status BaseApp::RestoreBackup(const Context& ctx, std::string_view name) {
  auto claim = BusyClaim::take(Store(), name);
  if (!claim) return fail(std::string(kBusyText));
  BackupEvent event = newBackupEvent(shared_from_this(), ctx, name, restoreExclude());
  // The backup named in the call is restored, whatever a handler did to
  // the event's name.
  return OnBackupRestore().Trigger(event, [restoreName = std::string(name)](BackupEvent& e) {
    return restoreFinal(e, restoreName);
  });
}

}  // namespace qs::core
