/*
 * Syncs files and directories and renames entries, reporting each step to an optional trace
 * function just before it is carried out. SyncDir and SyncTree go through syncPath, which opens a
 * path just for the sync, while SyncFile uses the caller's descriptor and leaves it open.
 * RenameDurably renames before it syncs the directories, since a sync made earlier would not cover
 * the new entry.
 */
#include "framework/tools/osutils/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/osutils/walk_tree.h"

namespace qs::osutils {

namespace {

// fn is guarded by mu; set mirrors whether fn holds a function, so trace can return without taking
// the lock when none is installed.
struct TraceSeam {
  std::mutex mu;
  DurableTraceFunc fn;
  std::atomic<bool> set{false};
};

TraceSeam& traceSeam() {
  static TraceSeam seam;
  return seam;
}

void trace(std::string_view op, std::string_view target) {
  auto& seam = traceSeam();
  if (!seam.set.load(std::memory_order_acquire)) return;
  DurableTraceFunc fn;
  {
    // The copy lets fn run with mu released, so it may itself call setDurableTraceFunc without a
    // deadlock.
    std::lock_guard lock(seam.mu);
    fn = seam.fn;
  }
  if (fn) fn(op, target);
}

int syncRetrying(int fd) {
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Opens `path` for syncing (read-only works for files and directories).
Status syncPath(const std::string& path, bool directory) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(detail::sysError("sync", path, errno));
  trace(directory ? "syncdir" : "sync", path);
  const int rc = syncRetrying(fd);
  // close may overwrite errno, so the reason fsync failed is kept first.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(detail::sysError("sync", path, err));
  return ok();
}

}  // namespace

Status SyncFile(int fd, std::string_view path) {
  trace("sync", path);
  if (syncRetrying(fd) != 0) return fail(detail::sysError("sync", path, errno));
  return ok();
}

Status SyncDir(std::string_view dir) { return syncPath(std::string(dir), true); }

Status SyncTree(std::string_view root) {
  return WalkTree(root, [](const std::string& path, std::string_view, EntryKind kind) -> Status {
    if (kind == EntryKind::Other) return ok();
    return syncPath(path, kind == EntryKind::Dir);
  });
}

Status RenameEntry(const std::string& from, const std::string& to) {
  trace("rename", from + " " + to);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(detail::sysError("rename", from + " " + to, errno));
  return ok();
}

Status RenameDurably(const std::string& from, const std::string& to) {
  QS_TRY(RenameEntry(from, to));
  const std::string toDir = DirName(to);
  QS_TRY(SyncDir(toDir));
  // The comparison is by text: for a rename within "/srv" both are "/srv" and the one sync above
  // is enough.
  if (const std::string fromDir = DirName(from); fromDir != toDir) QS_TRY(SyncDir(fromDir));
  return ok();
}

DurableTraceFunc setDurableTraceFunc(DurableTraceFunc fn) {
  auto& seam = traceSeam();
  std::lock_guard lock(seam.mu);
  seam.set.store(static_cast<bool>(fn), std::memory_order_release);
  return std::exchange(seam.fn, std::move(fn));
}

}  // namespace qs::osutils
