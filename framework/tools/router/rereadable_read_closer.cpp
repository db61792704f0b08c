/*
 * Makes a one-pass source repeatable by copying each chunk as it is delivered. Read drains
 * pending_ from the front, then source_, writing into copy_; at the end, or on Reread, copy_
 * becomes the first pending buffer. Close errors met along the way wait in closeErrors_ until
 * Close returns them.
 */
#include "framework/tools/router/rereadable_read_closer.h"

#include "framework/tools/router/buffer_with_file.h"

namespace qs::router {

RereadableReadCloser::RereadableReadCloser(std::shared_ptr<ReadCloser> source, int64_t maxMemory)
    : source_(std::move(source)), maxMemory_(maxMemory > 0 ? maxMemory : DefaultMaxMemory) {}

// Defined here because destroying the unique_ptr members needs the complete BufferWithFile, which
// the header only declares.
RereadableReadCloser::~RereadableReadCloser() = default;

Result<size_t> RereadableReadCloser::Read(char* buf, size_t len) {
  if (closed_) return fail("http: invalid Read on closed Body");
  // Must come before the loop: a zero-byte result below means the end, and would close and drop a
  // buffer still holding data.
  if (len == 0) return size_t{0};
  auto keep = [&](size_t n) -> Result<size_t> {
    if (!copy_) copy_ = std::make_unique<BufferWithFile>(maxMemory_);
    QS_TRY(copy_->Write(std::string_view(buf, n)));
    return n;
  };
  while (!pending_.empty()) {
    QS_ASSIGN_OR_RETURN(size_t n, pending_.front()->Read(buf, len));
    if (n > 0) return keep(n);
    if (auto st = pending_.front()->Close(); !st) closeErrors_.push_back(st.error());
    pending_.erase(pending_.begin());
  }
  if (source_) {
    QS_ASSIGN_OR_RETURN(size_t n, source_->Read(buf, len));
    if (n > 0) return keep(n);
    if (auto st = source_->Close(); !st) closeErrors_.push_back(st.error());
    source_.reset();
  }
  // The end of this pass: the next read starts from its first byte.
  Reread();
  return size_t{0};
}

void RereadableReadCloser::Reread() {
  if (!copy_) return;
  // The front is the right place because this copy holds bytes that precede everything still
  // unread. The move also empties copy_, so the next pass starts a new buffer.
  pending_.insert(pending_.begin(), std::move(copy_));
}

Status RereadableReadCloser::Close() {
  closed_ = true;
  if (copy_) {
    if (auto st = copy_->Close(); !st) closeErrors_.push_back(st.error());
    copy_.reset();
  }
  for (auto& buffer : pending_) {
    if (auto st = buffer->Close(); !st) closeErrors_.push_back(st.error());
  }
  pending_.clear();
  if (source_) {
    if (auto st = source_->Close(); !st) closeErrors_.push_back(st.error());
    source_.reset();
  }
  if (auto joined = Error::join(closeErrors_)) return fail(*joined);
  return ok();
}

std::shared_ptr<ReadCloser> NewRereadableReadCloser(std::shared_ptr<ReadCloser> source, int64_t maxMemory) {
  if (std::dynamic_pointer_cast<RereadableReadCloser>(source) || std::dynamic_pointer_cast<HeldBody>(source)) {
    return source;
  }
  return std::make_shared<RereadableReadCloser>(std::move(source), maxMemory);
}

}  // namespace qs::router
