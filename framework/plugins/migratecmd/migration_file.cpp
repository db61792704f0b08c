/*
 * Writes one file through POSIX calls, turning each failure into an error that carries errno and
 * the path.
 */
#include "framework/plugins/migratecmd/migration_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/tools/osutils/sys_error.h"

namespace qs::plugins::migratecmd {

Status writeMigrationFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(osutils::detail::sysError("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    // May take fewer bytes than asked, so the loop goes on from done.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(osutils::detail::sysError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(osutils::detail::sysError("close", path, errno));
  return ok();
}

}  // namespace qs::plugins::migratecmd
