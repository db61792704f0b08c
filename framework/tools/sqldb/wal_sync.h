#pragma once

// The group commit of a pool whose commits must be durable before they are
// answered. Commits stay as SQLite makes them under synchronous = NORMAL:
// the connection writes its frames to the write-ahead log and goes back to
// the pool without waiting on the disk. The caller then waits for a sync of
// the log that began after its commit: the first waiter that finds no sync
// running makes one, over its own handle of the log file, and one sync thus
// covers every commit made while the previous one ran.
//
// A failed sync is final. The kernel may have dropped the pages it could
// not write and marked them clean, so a later sync that succeeds says
// nothing of them: from then on no commit the failed sync covered, nor any
// later one, is reported durable, and the pool refuses new writes
// (writable()) until it is closed and opened again, when SQLite recovers
// the database from what the disk holds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "framework/tools/errors/error.h"

namespace qs::sqldb {

class WalSync {
 public:
  // `dbPath`: the database file; its log is the file beside it with
  // "-wal" appended.
  explicit WalSync(std::string dbPath);

  // A commit has written its frames (called by the committing connection,
  // from SQLite's commit callback); returns its ticket.
  uint64_t noteCommit();

  // Every commit up to `ticket` is on disk by other means (a checkpoint
  // moved the whole log into the database file and synced it).
  void noteDurable(uint64_t ticket);

  // Returns once a sync of the log that began after the commit of `ticket`
  // has ended: "the commit could not be made durable: <cause>" when that
  // sync, or any sync before it, failed. The wait is a blocking region
  // (routine/blocking_region.h): the thread's pool may run other work
  // meanwhile.
  [[nodiscard]] Status waitDurable(uint64_t ticket);

  // waitDurable for every commit noted before the call.
  [[nodiscard]] Status waitDurableUpToNow();

  // ok while the pool may take writes; after a failed sync, the error
  // (ErrWritesRefused) that the pool refuses every later write with
  // before it writes anything.
  [[nodiscard]] Status writable() const;

  // Syncs made so far.
  [[nodiscard]] int64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }

 private:
  Status syncLog();

  const std::string dbPath_;
  std::string walPath_;   // guarded by syncing_: the log's full path, as SQLite names it

  std::atomic<uint64_t> committed_{0};
  std::atomic<int64_t> syncs_{0};

  // Records the first failed sync; the caller holds mu_.
  void failLocked(const Error& cause);

  mutable std::mutex mu_;
  std::condition_variable synced_cv_;
  uint64_t synced_ = 0;   // guarded by mu_: every ticket up to it is durable
  bool syncing_ = false;  // guarded by mu_: a waiter is making a sync
  std::optional<Error> failed_;  // guarded by mu_: set by the first failed sync, never cleared
  std::atomic<bool> refusing_{false};  // failed_ is set: readable without the lock
  uint64_t walInode_ = 0; // guarded by syncing_: the log whose directory entry was synced
};

// Wraps the error of a commit that was made but could not be synced.
inline constexpr Sentinel ErrNotDurable{"the commit could not be made durable"};
// Wraps the error of a write a durable pool refused, writing nothing,
// because a sync of its log failed earlier.
inline constexpr Sentinel ErrWritesRefused{"the database takes no more writes"};

}  // namespace qs::sqldb
