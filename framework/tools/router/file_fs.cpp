/*
 * Opens files below a root directory and reads them by offset. Open checks the name, joins it to
 * the root and hands the descriptor to a DirFile, which answers Stat and ReadAt from that
 * descriptor and closes it when destroyed. ValidFSName must run before the join, since the joined
 * path goes to the system as it is.
 */
#include "framework/tools/router/file_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/tools/osutils/sys_error.h"

namespace qs::router {

namespace {

class DirFile final : public FSFile {
 public:
  DirFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DirFile() override { ::close(fd_); }
  // The descriptor has one owner; a copy would close the same number twice.
  DirFile(const DirFile&) = delete;
  DirFile& operator=(const DirFile&) = delete;

  [[nodiscard]] Result<FSFileInfo> Stat() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(osutils::detail::sysError("stat", name_, errno));
    FSFileInfo info;
    // Reports the last element only: "docs/index.html" gives "index.html".
    const size_t slash = name_.rfind('/');
    info.Name = slash == std::string::npos ? name_ : name_.substr(slash + 1);
    info.Size = static_cast<int64_t>(st.st_size);
    info.IsDir = S_ISDIR(st.st_mode);
    info.ModTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }

  // pread leaves the descriptor's own position alone, so reads do not depend on earlier ones. A
  // call interrupted by a signal is repeated; a short count is returned as it is.
  [[nodiscard]] Result<size_t> ReadAt(char* buf, size_t len, int64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(osutils::detail::sysError("read", name_, errno));
    }
  }

 private:
  int fd_;
  std::string name_;
};

class DirFS final : public ReadFS {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}

  [[nodiscard]] Result<std::unique_ptr<FSFile>> Open(std::string_view name) const override {
    if (!ValidFSName(name)) {
      return fail(Error::wrapWithText("open " + std::string(name) + ": invalid argument", Error(ErrFSInvalidName)));
    }
    // With an empty root, "a.txt" would otherwise become "/a.txt" and be looked up from the
    // system's root.
    std::string path = root_.empty() ? std::string(".") : root_;
    if (name != ".") {
      path += '/';
      path += name;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, because later calls may change errno.
      const int err = errno;
      Error sys = osutils::detail::sysError("open", name, err);
      // ENOTDIR comes from a name such as "a.txt/x", where a file stands in the middle; that
      // counts as absent too.
      if (err == ENOENT || err == ENOTDIR) return fail(Error::wrapWithText(sys.message(), Error(ErrFSNotExist)));
      return fail(sys);
    }
    return std::unique_ptr<FSFile>(std::make_unique<DirFile>(fd, std::string(name)));
  }

 private:
  std::string root_;
};

}  // namespace

bool ValidFSName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  for (;;) {
    const size_t slash = name.find('/');
    // At the last element slash is npos and substr takes the rest. A leading, doubled or trailing
    // slash shows up as an empty element: "a/" leaves "" for the second round.
    const std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::shared_ptr<ReadFS> NewDirFS(std::string root) { return std::make_shared<DirFS>(std::move(root)); }

}  // namespace qs::router
