/*
 * Passes a response on to a wrapped writer while remembering whether it was started and with which
 * status, and searches a chain of wrapped writers for optional capabilities. The body-sending
 * methods start the response first, so a status goes down before the body. The chain functions
 * begin at the writer they are given and follow Unwrap until it returns null. The tracking methods
 * hand them inner_ and not *this, because a walk that began at the tracker would call the same
 * override again without end.
 */
#include "framework/tools/router/response_writer.h"

namespace qs::router {

void TrackingResponseWriter::WriteHeader(int status) {
  // This also covers a response started by a flush: a WriteHeader(404) after it is dropped and
  // status_ stays 0.
  if (written_) return;
  written_ = true;
  status_ = status;
  inner_->WriteHeader(status);
}

Result<size_t> TrackingResponseWriter::Write(std::string_view bytes) {
  if (!written_) WriteHeader(200);
  return inner_->Write(bytes);
}

qs::Status TrackingResponseWriter::FlushError() {
  qs::Status st = flushWriterChain(*inner_);
  // Once this is set, Write no longer sends its 200 and hands the bytes straight to inner_.
  if (st || !is(st.error(), ErrNotSupported)) written_ = true;
  return st;
}

std::optional<Result<int64_t>> TrackingResponseWriter::ReadFrom(ReadCloser& src) {
  if (!written_) WriteHeader(200);
  for (ResponseWriter* w = inner_; w != nullptr; w = w->Unwrap()) {
    // The test is on the optional, not on the result inside. A fast path that failed also ends the
    // walk, since it may already have consumed part of src.
    if (auto copied = w->ReadFrom(src)) return copied;
  }
  // The plain copy starts again at inner_, so wrappers skipped by the search still see the bytes.
  return copyToWriter(*inner_, src);
}

qs::Status TrackingResponseWriter::HandOverBody(std::shared_ptr<ReadCloser> src, int64_t length) {
  // The status goes out before it is known whether a writer takes the body. After ErrNotSupported
  // the response is therefore already started, and a status other than 200 must be set before this
  // call.
  if (!written_) WriteHeader(200);
  return handOverBodyWriterChain(*inner_, std::move(src), length);
}

qs::Status TrackingResponseWriter::Push(std::string_view target, const Header& headers) {
  return pushWriterChain(*inner_, target, headers);
}

Result<std::shared_ptr<void>> TrackingResponseWriter::Hijack() { return hijackWriterChain(*inner_); }

qs::Status TrackingResponseWriter::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  return setWriteDeadlineWriterChain(*inner_, at);
}

Result<std::shared_ptr<AsyncStream>> TrackingResponseWriter::StartAsyncStream(int status,
                                                                              const AsyncStreamOptions& options) {
  if (written_) return fail("the response was already started");
  auto stream = startAsyncStreamWriterChain(*inner_, status, options);
  // A failed start leaves both fields alone, so an error answer can still choose its own status.
  if (stream) {
    written_ = true;
    status_ = status;
  }
  return stream;
}

Result<bool> getWritten(ResponseWriter& writer) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    // A tracked false is an answer too; only an empty optional moves on to the next writer.
    if (auto written = w->TrackedWritten()) return *written;
  }
  return fail(ErrNotSupported);
}

Result<int> getStatus(ResponseWriter& writer) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    if (auto status = w->TrackedStatus()) return *status;
  }
  return fail(ErrNotSupported);
}

// A writer that does not offer a capability answers ErrNotSupported;
// the walk then asks the writer it wraps.
qs::Status flushWriterChain(ResponseWriter& writer) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    qs::Status st = w->FlushError();
    if (st || !is(st.error(), ErrNotSupported)) return st;
  }
  return fail(ErrNotSupported);
}

qs::Status pushWriterChain(ResponseWriter& writer, std::string_view target, const Header& headers) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    qs::Status st = w->Push(target, headers);
    if (st || !is(st.error(), ErrNotSupported)) return st;
  }
  return fail(ErrNotSupported);
}

Result<std::shared_ptr<void>> hijackWriterChain(ResponseWriter& writer) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    auto conn = w->Hijack();
    if (conn || !is(conn.error(), ErrNotSupported)) return conn;
  }
  return fail(ErrNotSupported);
}

qs::Status setWriteDeadlineWriterChain(ResponseWriter& writer,
                                       std::optional<std::chrono::steady_clock::time_point> at) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    qs::Status st = w->SetWriteDeadline(at);
    if (st || !is(st.error(), ErrNotSupported)) return st;
  }
  return fail(ErrNotSupported);
}

Result<std::shared_ptr<AsyncStream>> startAsyncStreamWriterChain(ResponseWriter& writer, int status,
                                                                 const AsyncStreamOptions& options) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    auto stream = w->StartAsyncStream(status, options);
    if (stream || !is(stream.error(), ErrNotSupported)) return stream;
  }
  return fail(ErrNotSupported);
}

qs::Status handOverBodyWriterChain(ResponseWriter& writer, std::shared_ptr<ReadCloser> src, int64_t length) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    // src is copied at each step, not moved, because the next writer needs it when this one
    // answers ErrNotSupported.
    qs::Status st = w->HandOverBody(src, length);
    if (st || !is(st.error(), ErrNotSupported)) return st;
  }
  return fail(ErrNotSupported);
}

qs::Status holdResponseWriterChain(ResponseWriter& writer, std::chrono::steady_clock::time_point at) {
  for (ResponseWriter* w = &writer; w != nullptr; w = w->Unwrap()) {
    qs::Status st = w->HoldResponseUntil(at);
    if (st || !is(st.error(), ErrNotSupported)) return st;
  }
  return fail(ErrNotSupported);
}

Result<int64_t> copyToWriter(ResponseWriter& writer, ReadCloser& src) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    QS_ASSIGN_OR_RETURN(size_t n, src.Read(buf, sizeof buf));
    // Zero bytes mean the end of the reader. If each read fills the buffer, 100000 bytes take
    // three writes of 32768 and one of 1696.
    if (n == 0) return total;
    QS_ASSIGN_OR_RETURN(size_t written, writer.Write(std::string_view(buf, n)));
    total += static_cast<int64_t>(written);
    // Going on after a partial write would leave a gap in the body, so the copy stops with an
    // error.
    if (written != n) return fail("short write");
  }
}

}  // namespace qs::router
