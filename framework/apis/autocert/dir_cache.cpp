/*
 * Stores each entry as a file in one directory. Get and Put both turn the key into a file name
 * through path(), which refuses keys that would lead out of the directory, and Put also creates
 * the directory on demand. The object holds no state but the directory name; when two callers put
 * the same key at once, each writes its own temporary file and the last rename wins.
 */
#include "framework/apis/autocert/dir_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qs::apis::autocert {

namespace {

// Keys and certificate chains are a few kilobytes; a larger file is not an
// entry of ours.
constexpr size_t kMaxEntryBytes = 1 << 20;

Error fileError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("acme/autocert: {} {}: {}", what, path, std::strerror(err)));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the error a late write failure shows up as.
  [[nodiscard]] int close() {
    const int rc = ::close(fd_);
    // Reset even when the close failed, so that the destructor does not close a number that may by
    // then belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A write can be interrupted or stop short: with 10 bytes to go and 4 written, the next round
    // sends the remaining 6.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> DirCache::path(std::string_view key) const {
  // The leading dot rule bars "." and ".." and keeps entries apart from the temporary files of
  // Put, which start with a dot. A zero byte would cut the name short at c_str().
  if (key.empty() || key.size() > 255 || key.front() == '.' || key.find('/') != std::string_view::npos ||
      key.find('\0') != std::string_view::npos) {
    return fail(fmt::format("acme/autocert: {:?} cannot name a cache file", key));
  }
  return dir_ + "/" + std::string(key);
}

Status DirCache::ensureDir() const {
  if (dir_.empty()) return fail("acme/autocert: no cache directory");
  // EEXIST counts as success, so losing a race to another creator does no harm. The mode of an
  // existing directory is left alone.
  if (::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) return ok();
  if (errno != ENOENT) return fail(fileError("creating", dir_, errno));
  // The data directory itself may not exist yet on a first start.
  std::error_code ec;
  // Only the parents are made here, with default permissions; the second mkdir makes the cache
  // directory itself so that it gets 0700.
  std::filesystem::create_directories(std::filesystem::path(dir_).parent_path(), ec);
  if (ec) return fail(Error(fmt::format("acme/autocert: creating {}: {}", dir_, ec.message())));
  if (::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) return ok();
  return fail(fileError("creating", dir_, errno));
}

Result<std::optional<std::string>> DirCache::Get(std::string_view key) const {
  QS_ASSIGN_OR_RETURN(const std::string file, path(key));
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing directory ends up here too. The empty optional differs from an entry of zero
    // bytes, which comes back as an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fileError("reading", file, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("reading", file, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxEntryBytes)
      return fail(fmt::format("acme/autocert: {} is too large for a cache entry", file));
  }
  return std::optional<std::string>(std::move(data));
}

Status DirCache::Put(std::string_view key, std::string_view data) const {
  QS_ASSIGN_OR_RETURN(const std::string file, path(key));
  QS_TRY(ensureDir());
  std::string temp = dir_ + "/." + std::string(key) + ".XXXXXX";
  // mkstemp creates the file 0600.
  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return fail(fileError("creating a temporary file in", dir_, errno));
  const auto discard = [&](std::string_view what) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(fileError(what, temp, err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return discard("setting the mode of");
  if (!writeAll(fd.get(), data)) return discard("writing");
  // Has to precede the rename, or a crash could leave the entry's name on data that never reached
  // the disk.
  if (::fsync(fd.get()) != 0) return discard("syncing");
  if (fd.close() != 0) return discard("closing");
  if (::rename(temp.c_str(), file.c_str()) != 0) return discard("renaming");
  // The rename itself is durable once the directory is synced.
  FileDescriptor dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return ok();
}

}  // namespace qs::apis::autocert
