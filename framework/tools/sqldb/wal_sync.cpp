#include "framework/tools/sqldb/wal_sync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "framework/tools/routine/blocking_region.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::sqldb {
namespace {

Error notDurable(const std::string& cause) {
  return Error::wrapWithText(std::string(ErrNotDurable.text) + ": " + cause, Error(ErrNotDurable));
}

// A new log file is durable under its name only once its directory is.
Status syncDirOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const std::string dir = parent.empty() ? std::string(".") : parent;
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

uint64_t WalSync::noteCommit() { return committed_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void WalSync::noteDurable(uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    // After a failed sync nothing is reported durable again, whatever
    // another path to the disk says.
    if (failed_ || ticket <= synced_) return;
    synced_ = ticket;
  }
  synced_cv_.notify_all();
}

Status WalSync::writable() const {
  if (!refusing_.load(std::memory_order_acquire)) return ok();
  std::lock_guard lock(mu_);
  return fail(Error::wrapWithText(std::string(ErrWritesRefused.text) + ": " + failed_->message(),
                                  Error(ErrWritesRefused)));
}

void WalSync::failLocked(const Error& cause) {
  if (failed_) return;
  failed_ = Error::wrapWithText(
      std::string(ErrNotDurable.text) + ": a sync of the write-ahead log failed (" + cause.message() + ")",
      Error(ErrNotDurable));
  refusing_.store(true, std::memory_order_release);
  routine::plainLog(dbPath_ + ": a sync of its write-ahead log failed (" + cause.message() +
                    "): no later write is answered as stored; the database takes writes again once the "
                    "server restarts and recovers it from what the disk holds");
}

Status WalSync::waitDurable(uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    if (synced_ >= ticket) return ok();  // synced before any failure
  }
  // The wait may be long (a slow disk): the worker pool that runs this
  // thread lets another thread take requests meanwhile.
  routine::BlockingRegion blocking;
  std::unique_lock lock(mu_);
  while (synced_ < ticket) {
    if (failed_) return fail(*failed_);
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
    if (st) {
      synced_ = std::max(synced_, target);
    } else {
      // This waiter hears its own sync's cause; every other one, and
      // every later write, the pool's refusal.
      failLocked(st.error());
      synced_cv_.notify_all();
      return st;
    }
    synced_cv_.notify_all();
  }
  return ok();
}

Status WalSync::waitDurableUpToNow() { return waitDurable(committed_.load(std::memory_order_acquire)); }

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
    rc = SQLITE_OK;  // removed since the check above, by the last connection's close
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

}  // namespace qs::sqldb
