/*
 * Reads a file in 4096-byte chunks into a string, reporting a missing file as an empty optional
 * and other failures as errors.
 */
#include "framework/tools/osutils/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "framework/tools/osutils/sys_error.h"

namespace qs::osutils {

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(detail::sysError("open", path, errno));
  }
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(detail::sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an oversized file is given up early; a file of exactly `limit`
    // bytes still passes.
    if (data.size() > limit) {
      ::close(fd);
      return fail("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return std::optional<std::string>{std::move(data)};
}

}  // namespace qs::osutils
