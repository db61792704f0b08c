/*
 * Stores a body as a memory part followed by a file part and reads it back by offset across both.
 * Pieces go to memory until one does not fit or the ledger refuses it memory; from then on all go
 * to the file. The memory part is fixed after that, and its size is where file offsets start. The
 * body classes each keep their own read position over a shared spool.
 */
#include "framework/apis/server/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/buffer_with_file.h"

namespace qs::apis::server {

BodyStoreRefusal refusalOf(const Error& storeError) {
  if (is(storeError, ErrBodyBytesHeld)) return {429, "too many request body bytes held at once from one address"};
  switch (router::storageFaultOf(storeError)) {
    case router::StorageFault::DiskFull:
      return {507, "the server's disk is full: the request body could not be stored"};
    case router::StorageFault::IO: return {500, "the server failed to store the request body"};
    case router::StorageFault::None: break;
  }
  return {503, "the request body cannot be stored"};
}

BodySpool::~BodySpool() {
  if (fd_ >= 0) ::close(fd_);
  if (ledger_) ledger_->releaseBody(network_, size_, memory_.size());
}

Status BodySpool::append(std::string_view bytes) {
  if (bytes.empty()) return ok();
  // An open file rules out memory even for a piece that would fit, or the bytes would lose their
  // order. With a limit of 64, pieces of 30, 40 and 200 leave 30 in memory and 240 in the file.
  if (fd_ < 0 && memory_.size() + bytes.size() <= memoryLimit_ &&
      (!ledger_ || ledger_->holdBodyMemory(network_, bytes.size()))) {
    memory_.append(bytes);
    size_ += bytes.size();
    return ok();
  }
  if (ledger_ && !ledger_->holdBodyBytes(network_, bytes.size())) return fail(ErrBodyBytesHeld);
  if (fd_ < 0) {
    std::string pattern = router::BodyTempDir() + "/qs_body_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (ledger_) ledger_->releaseBody(network_, bytes.size(), 0);
      return fail(osutils::detail::sysError("http: cannot store the request body in", router::BodyTempDir(), err));
    }
    ::unlink(name.data());
    fd_ = fd;
  }
  // The file holds what follows the memory part, at its own offsets.
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_ - memory_.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Only the unwritten remainder is released here. What was written is already in size_, which
      // the destructor gives back.
      if (ledger_) ledger_->releaseBody(network_, bytes.size(), 0);
      // The errno goes with the error, so that a full disk is answered as
      // the server's fault.
      return fail(osutils::detail::sysError("http: cannot store the request body in", router::BodyTempDir(), err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return ok();
}

Result<size_t> BodySpool::readAt(uint64_t offset, char* buf, size_t len) const {
  if (offset >= size_ || len == 0) return size_t{0};
  if (offset < memory_.size()) {
    size_t n = std::min<size_t>(len, memory_.size() - offset);
    std::memcpy(buf, memory_.data() + offset, n);
    return n;
  }
  // A read that starts in memory stops at its end, so one call never spans both parts. With 30
  // bytes in memory, offset 50 is file offset 20.
  const uint64_t at = offset - memory_.size();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(len, size_ - offset));
  for (;;) {
    ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(at));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(fmt::format("http: cannot read the stored request body: {}", std::strerror(errno)));
  }
}

Result<size_t> SpooledBody::Read(char* buf, size_t len) {
  if (closed_) return fail("http: invalid Read on closed Body");
  QS_ASSIGN_OR_RETURN(size_t n, spool_->readAt(pos_, buf, len));
  // A read with len 0 also yields 0 but is not the end, so it must not rewind.
  if (n == 0 && len > 0) {
    pos_ = 0;  // the next pass starts over
    return n;
  }
  pos_ += n;
  return n;
}

Status SpooledBody::Close() {
  closed_ = true;
  return ok();
}

Result<size_t> SpoolThenPipeBody::Read(char* buf, size_t len) {
  // The position stays at the spool's end, so every later read goes to the pipe; this body does
  // not start over.
  if (pos_ < spool_->size()) {
    QS_ASSIGN_OR_RETURN(size_t n, spool_->readAt(pos_, buf, len));
    pos_ += n;
    return n;
  }
  return rest_.Read(buf, len);
}

Status SpoolThenPipeBody::Close() { return rest_.Close(); }

}  // namespace qs::apis::server
