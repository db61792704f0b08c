#include "framework/tools/sqldb/wal_sync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace qs::sqldb {
namespace {

Error notDurable(const std::string& cause) {
  return Error::wrapWithText(std::string(ErrNotDurable.text) + ": " + cause, Error(ErrNotDurable));
}

// A new log file is durable under its name only once its directory is.
Status syncDirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("sync " + dir + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail("sync " + dir + ": " + std::strerror(err));
  return ok();
}

}  // namespace

WalSync::WalSync(std::string dbPath) : dbPath_(std::move(dbPath)) {}

uint64_t WalSync::noteCommit(bool checkpointDue) {
  if (checkpointDue) checkpointDue_.store(true, std::memory_order_relaxed);
  return committed_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

Status WalSync::waitDurable(uint64_t ticket) {
  std::unique_lock lock(mu_);
  while (synced_ < ticket) {
    if (syncing_) {
      synced_cv_.wait(lock);
      continue;
    }
    // Every commit counted now has written its frames: the sync that
    // starts after this read covers them all.
    syncing_ = true;
    const uint64_t target = committed_.load(std::memory_order_acquire);
    lock.unlock();
    Status st = syncLog();
    lock.lock();
    syncing_ = false;
    if (st) synced_ = std::max(synced_, target);
    synced_cv_.notify_all();
    if (!st) return st;
    if (checkpointDue_.load(std::memory_order_relaxed)) {
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  }
  return ok();
}

Status WalSync::syncLog() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return fail(notDurable("no file layer"));
  if (walPath_.empty()) {
    std::string full(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
    if (vfs->xFullPathname(vfs, dbPath_.c_str(), static_cast<int>(full.size()), full.data()) != SQLITE_OK) {
      return fail(notDurable("cannot resolve " + dbPath_));
    }
    full.resize(std::strlen(full.c_str()));
    walPath_ = full + "-wal";
  }
  struct stat info {};
  if (::stat(walPath_.c_str(), &info) != 0) {
    // No log: the last connection to close checkpointed it, with a sync,
    // and removed it, so what it held is in the database file.
    if (errno == ENOENT) return ok();
    return fail(notDurable(walPath_ + ": " + std::strerror(errno)));
  }
  // Through SQLite's file layer, as its own syncs go, so that a layer
  // installed under it (a test's power cut) sees this one too. A handle of
  // our own: the file's contents are one, whichever handle syncs them.
  auto memory = std::make_unique<char[]>(static_cast<size_t>(vfs->szOsFile));
  std::memset(memory.get(), 0, static_cast<size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(memory.get());
  int flags = 0;
  int rc = vfs->xOpen(vfs, walPath_.c_str(), file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_WAL, &flags);
  if (rc == SQLITE_OK) {
    rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  } else if (::access(walPath_.c_str(), F_OK) != 0 && errno == ENOENT) {
    rc = SQLITE_OK;  // removed since the check above, by a checkpoint
  }
  if (file->pMethods) file->pMethods->xClose(file);
  if (rc != SQLITE_OK) return fail(notDurable("sync " + walPath_ + ": " + sqlite3_errstr(rc)));
  if (info.st_ino != walInode_) {
    if (auto st = syncDirOf(walPath_); !st) return fail(notDurable(st.error().message()));
    walInode_ = info.st_ino;
  }
  syncs_.fetch_add(1, std::memory_order_relaxed);
  return ok();
}

void WalSync::checkpoint() {
  std::unique_lock lock(checkpointMu_, std::try_to_lock);
  if (!lock || !checkpointDue_.exchange(false)) return;
  // A passive checkpoint takes no lock that a writer or reader waits for;
  // what a reader still needs stays in the log until a later one. A
  // failure leaves the log longer; the next long commit asks again.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK) {
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

}  // namespace qs::sqldb
