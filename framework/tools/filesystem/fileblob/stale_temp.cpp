// The start-up sweep of temporary files left by writes that never closed.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/osutils/walk_tree.h"

namespace qs::filesystem::fileblob {

Result<size_t> RemoveStaleTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return size_t{0};
  const auto before = std::chrono::system_clock::now() - minAge;
  size_t removed = 0;
  QS_TRY(osutils::WalkTree(dir, [&](const std::string& path, std::string_view name, osutils::EntryKind kind) -> Status {
    if (kind != osutils::EntryKind::File || !detail::isTempFileName(name)) return ok();
    // A recent one may belong to a write still under way, maybe in another
    // process that runs on the same directory.
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0 || detail::modTimeOf(file) > before) return ok();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(detail::pathError("remove", path, errno));
    ++removed;
    return ok();
  }));
  return removed;
}

}  // namespace qs::filesystem::fileblob
