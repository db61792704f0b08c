/*
 * Walks a directory tree by recursion, calling the visitor on a directory only after its entries,
 * so a visitor may remove what it is given. One directory handle stays open per level.
 */
#include "framework/tools/osutils/walk_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"

namespace qs::osutils {

namespace {

Status walkDir(const std::string& dir, std::string_view dirName, const VisitFunc& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(detail::sysError("open", dir, errno));
  struct Close {
    DIR* d;
    ~Close() { ::closedir(d); }
  } close{d};
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) return fail(detail::sysError("readdirent", dir, errno));
      break;
    }
    // Points into the entry, which the next readdir on this handle may overwrite.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = JoinPath(dir, std::string(name));
    unsigned char type = entry->d_type;
    // Some file systems do not report types. lstat, not stat, keeps a link to a directory from
    // being followed.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      QS_TRY(walkDir(path, name, visit));
    } else {
      QS_TRY(visit(path, name, type == DT_REG ? EntryKind::File : EntryKind::Other));
    }
  }
  return visit(dir, dirName, EntryKind::Dir);
}

}  // namespace

Status WalkTree(std::string_view root, const VisitFunc& visit) {
  const std::string dir(root);
  return walkDir(dir, BaseName(dir), visit);
}

}  // namespace qs::osutils
