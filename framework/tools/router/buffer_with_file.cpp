#include "framework/tools/router/buffer_with_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "framework/tools/osutils/sys_error.h"

namespace qs::router {

namespace {

std::mutex& bodyTempDirMutex() {
  static std::mutex mu;
  return mu;
}
std::string& bodyTempDirSetting() {
  static std::string dir;  // guarded by bodyTempDirMutex()
  return dir;
}

// Writes all of `bytes` to `fd` at its end.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osutils::detail::sysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

void SetBodyTempDir(std::string dir) {
  std::lock_guard lock(bodyTempDirMutex());
  bodyTempDirSetting() = std::move(dir);
}

std::string BodyTempDir() {
  std::string set;
  {
    std::lock_guard lock(bodyTempDirMutex());
    set = bodyTempDirSetting();
  }
  if (!set.empty()) {
    // A clean-up of the data directory may have removed it.
    (void)::mkdir(set.c_str(), 0700);
    return set;
  }
  // The system's temporary directory ($TMPDIR, else /tmp).
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

BufferWithFile::BufferWithFile(int64_t memoryLimit) : buf_(std::string()), memoryLimit_(memoryLimit) {}

BufferWithFile::~BufferWithFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<size_t> BufferWithFile::Write(std::string_view bytes) {
  if (!buf_) return fail("[bufferWithFile.Write] not initialized or already closed");
  if (path_.empty()) {
    const auto unread = static_cast<int64_t>(buf_->size() - bufReadOffset_);
    if (unread + static_cast<int64_t>(bytes.size()) <= memoryLimit_) {
      buf_->append(bytes);
      return bytes.size();
    }
    // mkstemp creates the file exclusively with mode 0600, so nobody else
    // can open or replace it under us.
    const std::string dir = BodyTempDir();
    std::string pattern = dir + "/qs_buffer_file_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(osutils::detail::sysError("open", dir + "/qs_buffer_file_*", errno));
    fd_ = fd;
    path_ = name.data();
  }
  QS_TRY(writeAll(fd_, bytes, path_));
  return bytes.size();
}

Result<size_t> BufferWithFile::Read(char* buf, size_t len) {
  if (!buf_) return fail("[bufferWithFile.Read] not initialized or already closed");
  size_t n = 0;
  if (bufReadOffset_ < buf_->size()) {
    n = std::min(len, buf_->size() - bufReadOffset_);
    std::memcpy(buf, buf_->data() + bufReadOffset_, n);
    bufReadOffset_ += n;
    // Drop the memory part once it is read, as a consumed buffer would.
    if (bufReadOffset_ == buf_->size()) {
      buf_->clear();
      buf_->shrink_to_fit();
      bufReadOffset_ = 0;
    }
  }
  if (n < len && fd_ >= 0) {
    // Positioned reads leave the file's write position alone.
    for (;;) {
      ssize_t got = ::pread(fd_, buf + n, len - n, static_cast<off_t>(fileReadOffset_));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (n > 0) return n;  // the error comes again on the next call
        return fail(osutils::detail::sysError("read", path_, errno));
      }
      fileReadOffset_ += got;
      n += static_cast<size_t>(got);
      break;
    }
  }
  return n;
}

Status BufferWithFile::Close() {
  if (!path_.empty()) {
    std::vector<Error> errors;
    // The descriptor is released even when close reports an error, so it
    // is never closed twice; the removal is retried by a later Close.
    if (fd_ >= 0 && ::close(fd_) != 0) errors.push_back(osutils::detail::sysError("close", path_, errno));
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(osutils::detail::sysError("remove", path_, errno));
    }
    if (!errors.empty()) return fail(*Error::join(errors));
    path_.clear();
  }
  buf_.reset();
  return ok();
}

}  // namespace qs::router
