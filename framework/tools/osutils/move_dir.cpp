#include "framework/tools/osutils/move_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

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

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return ok();
  return fail(detail::sysError("rename", from + " " + to, errno));
}

}  // namespace

Status MoveDirContent(std::string_view src, std::string_view dst, std::span<const std::string> exclude) {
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
  }

  std::vector<std::string> moved;
  for (const std::string& name : names) {
    if (std::ranges::find(exclude, name) != exclude.end()) continue;
    Status renamed = renamePath(joinPath(srcDir, name), joinPath(dstDir, name));
    if (renamed) {
      moved.push_back(name);
      continue;
    }

    std::vector<Error> undoErrors;
    for (const std::string& back : moved) {
      Status undone = renamePath(joinPath(dstDir, back), joinPath(srcDir, back));
      if (!undone) undoErrors.push_back(undone.error());
    }
    if (createdDst && undoErrors.empty() && ::rmdir(dstDir.c_str()) != 0) {
      undoErrors.push_back(detail::sysError("remove", dstDir, errno));
    }
    if (undoErrors.empty()) return renamed;
    undoErrors.push_back(renamed.error());
    return fail(*Error::join(undoErrors));
  }
  return ok();
}

}  // namespace qs::osutils
