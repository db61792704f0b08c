#include "framework/tools/osutils/move_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/osutils/sys_error.h"

namespace qs::osutils {

namespace {

// A directory's entry names, sorted by bytes, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(detail::sysError("open", dir, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(detail::sysError("readdirent", dir, readErr));
  std::ranges::sort(names);
  return names;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status syncBoth(const std::string& srcDir, const std::string& dstDir) {
  QS_TRY(SyncDir(dstDir));
  return SyncDir(srcDir);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves an entry of `dstDir` named `name` out of the way, into the aside
// directory (made on first use).
class Aside {
 public:
  explicit Aside(const MoveOptions& opts) : opts_(opts) {}

  Status makeWay(const std::string& dstDir, const std::string& name) {
    const std::string inTheWay = joinPath(dstDir, name);
    if (!enabled() || !exists(inTheWay)) return ok();
    if (!used_) {
      if (::mkdir(opts_.asideDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(detail::sysError("mkdir", opts_.asideDir, errno));
      }
      QS_TRY(SyncDir(DirName(opts_.asideDir)));
      used_ = true;
    }
    std::string to = joinPath(opts_.asideDir, name);
    for (int n = 1; exists(to); ++n) to = joinPath(opts_.asideDir, name + "." + std::to_string(n));
    QS_TRY(RenameEntry(inTheWay, to));
    if (opts_.onAside) opts_.onAside(name, to);
    return ok();
  }

  Status sync() const { return used_ ? SyncDir(opts_.asideDir) : ok(); }
  [[nodiscard]] bool enabled() const { return !opts_.asideDir.empty(); }

 private:
  const MoveOptions& opts_;
  bool used_ = false;
};

// Renames one entry into `dstDir`, making way first. A stray may take the
// name again between the two renames: that is retried a few times.
Status moveOne(Aside& aside, const std::string& srcDir, const std::string& dstDir, const std::string& name) {
  constexpr int kAttempts = 3;
  Status renamed = ok();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    QS_TRY(aside.makeWay(dstDir, name));
    renamed = RenameEntry(joinPath(srcDir, name), joinPath(dstDir, name));
    if (renamed || !aside.enabled() || !exists(joinPath(dstDir, name))) break;
  }
  return renamed;
}

}  // namespace

Status MoveDirContent(std::string_view src, std::string_view dst, const MoveOptions& opts) {
  const std::string srcDir(src);
  const std::string dstDir(dst);
  QS_ASSIGN_OR_RETURN(const std::vector<std::string> names, readDirNames(srcDir));

  bool createdDst = false;
  struct stat st {};
  if (::stat(dstDir.c_str(), &st) != 0) {
    // 0755, not 0777: under a umask of 0 the latter would leave the
    // destination writable by every user.
    if (::mkdir(dstDir.c_str(), 0755) != 0) return fail(detail::sysError("mkdir", dstDir, errno));
    createdDst = true;
    // Entries renamed into a directory whose own entry a power cut undoes
    // would be lost with it.
    if (Status synced = SyncDir(DirName(dstDir)); !synced) {
      ::rmdir(dstDir.c_str());
      return synced;
    }
  }

  Aside aside(opts);
  std::vector<std::string> moved;
  for (const std::string& name : names) {
    if (std::ranges::find(opts.exclude, name) != opts.exclude.end()) continue;
    Status renamed = moveOne(aside, srcDir, dstDir, name);
    if (renamed) {
      moved.push_back(name);
      if (opts.afterEach) opts.afterEach(name);
      continue;
    }

    std::vector<Error> undoErrors;
    for (const std::string& back : moved) {
      Status undone = RenameEntry(joinPath(dstDir, back), joinPath(srcDir, back));
      if (!undone) undoErrors.push_back(undone.error());
    }
    bool removedDst = false;
    if (createdDst && undoErrors.empty()) {
      removedDst = ::rmdir(dstDir.c_str()) == 0;
      if (!removedDst) undoErrors.push_back(detail::sysError("remove", dstDir, errno));
    }
    // The entries are back where they were: that too must be durable.
    Status synced = syncBoth(srcDir, removedDst ? DirName(dstDir) : dstDir);
    if (!synced) undoErrors.push_back(synced.error());
    if (undoErrors.empty()) return renamed;
    undoErrors.push_back(renamed.error());
    return fail(*Error::join(undoErrors));
  }
  QS_TRY(aside.sync());
  return syncBoth(srcDir, dstDir);
}

}  // namespace qs::osutils
