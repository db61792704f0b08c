#include "framework/plugins/migratecmd/migration_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs::plugins::migratecmd {

namespace migration_file_detail {

std::string reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace migration_file_detail

Status writeMigrationFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + migration_file_detail::reason(errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail("write " + path + ": " + migration_file_detail::reason(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + path + ": " + migration_file_detail::reason(errno));
  return ok();
}

}  // namespace qs::plugins::migratecmd
