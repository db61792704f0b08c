/*
 * Turns a handler's calls into one response and passes it to the protocol's send methods. serve
 * runs the handler; WriteHeader fixes the status and checks the header, and Write collects the
 * body in buf_. While committed_ is false the whole answer can still change, so a short body
 * leaves through sendComplete with its length and a failed handler can become a 500. Once the
 * buffer fills or is flushed, the head goes first and pieces follow, and a later failure can only
 * abort. An async stream takes over the body entirely.
 */
#include "framework/apis/server/response_base.h"

#include <fmt/format.h>

#include "framework/apis/server/response_head.h"
#include "framework/apis/server/server_shared.h"
#include "framework/tools/filesystem/blob/sniff.h"

namespace qs::apis::server {

namespace {

constexpr std::string_view kInternalErrorBody = "Internal Server Error\n";
constexpr size_t kDefaultStreamQueue = 1 << 20;

}  // namespace

ResponseBase::ResponseBase(const ServerShared& shared, router::Request request)
    : shared_(shared), request_(std::move(request)) {
  // Reads the member, since the parameter has been moved from.
  isHead_ = request_.Method == "HEAD";
  // When the server's work is already cancelled, the handler starts with a Done token that is
  // stopped from the outset.
  if (shared_.baseCanceled.load(std::memory_order_relaxed)) done_.request_stop();
  request_.Done = done_.get_token();
}

ResponseBase::~ResponseBase() = default;

// The first final status wins and later calls do nothing. A code such as 103 leaves status_ at 0,
// so a final one can still follow, while 101 counts as final.
void ResponseBase::WriteHeader(int status) {
  if (status_ != 0 || streamed_) return;
  if (status < 100 || status > 999) {
    shared_.log(fmt::format("http: invalid WriteHeader code {}", status));
    status_ = 500;
    replaceHeadWithError();
    return;
  }
  // Informational answers are not relayed; the final status follows.
  if (status < 200 && status != 101) return;
  status_ = status;
  snapshotHead();
}

// Checks every field before emitting the first, so one bad field replaces the whole head with a
// 500. Header changes made by the handler after this are not picked up.
void ResponseBase::snapshotHead() {
  for (const auto& [name, values] : header_.All()) {
    bool valid = validHeaderName(name);
    for (const auto& value : values) valid = valid && validHeaderValue(value);
    if (!valid) {
      shared_.log(fmt::format("http: refused the response header \"{}\" of {} {}: a name must be a token and a "
                              "value must not hold CR, LF or NUL",
                              name, request_.Method, request_.RequestURI));
      replaceHeadWithError();
      return;
    }
  }
  headBegin(status_);
  for (const auto& [name, values] : header_.All()) {
    // Content-Length is kept aside in declared_ and handed to the send methods instead of being
    // emitted as a field. A value that does not parse is logged and then treated as undeclared.
    if (name == "Content-Length") {
      if (!values.empty()) {
        declared_ = parseContentLength(values.front());
        if (!declared_) shared_.log(fmt::format("http: invalid Content-Length of \"{}\"", values.front()));
      }
      continue;
    }
    if (name == "Transfer-Encoding") continue;  // the framing is the server's
    if (name == "Content-Type") hasType_ = true;
    if (name == "Date") hasDate_ = true;
    for (const auto& value : values) headField(name, value);
  }
}

// Setting hasType_ stops the sniffer from adding a second Content-Type, and clearing declared_
// keeps the handler's length from being applied to the error text.
void ResponseBase::replaceHeadWithError() {
  status_ = 500;
  invalid_ = true;
  declared_.reset();
  hasType_ = true;
  hasDate_ = false;
  headBegin(500);
  headField("Content-Type", "text/plain; charset=utf-8");
  headField("X-Content-Type-Options", "nosniff");
}

// The first write implies a 200. A HEAD request gets the same checks and byte count as a GET, but
// its bytes are not stored.
Result<size_t> ResponseBase::Write(std::string_view bytes) {
  if (streamed_) return fail("http: the response goes on as an asynchronous stream");
  if (status_ == 0) WriteHeader(200);
  if (invalid_) return fail(ErrInvalidResponseHeader);
  if (!bodyAllowedForStatus(status_)) return fail(ErrBodyNotAllowed);
  if (broken_) return fail(*broken_);
  if (bytes.empty()) return size_t{0};
  // A write that would pass the declared length is refused whole: with 10 declared and 8 written,
  // 3 more bytes fail and the count stays at 8.
  if (declared_ && written_ + static_cast<int64_t>(bytes.size()) > *declared_) return fail(ErrContentLength);
  written_ += static_cast<int64_t>(bytes.size());
  if (isHead_) return bytes.size();
  buf_.append(bytes);
  // At 32767 buffered bytes nothing is sent yet; one more commits the head and sends the lot as a
  // piece.
  if (buf_.size() >= kResponseBufferBytes) {
    if (!committed_) QS_TRY(commitHead());
    QS_TRY(flushBuffer());
  }
  return bytes.size();
}

Status ResponseBase::FlushError() {
  if (streamed_) return ok();
  if (status_ == 0) WriteHeader(200);
  if (invalid_) return ok();  // the 500 goes out when the handler returns
  if (broken_) return fail(*broken_);
  if (!committed_) QS_TRY(commitHead());
  return flushBuffer();
}

Status ResponseBase::flushBuffer() {
  if (buf_.empty()) return ok();
  std::string piece;
  // Swapping leaves buf_ empty before the send, so a failed piece is not sent again. The error
  // stays in broken_ and is returned by later writes.
  piece.swap(buf_);
  auto st = sendPiece(std::move(piece));
  if (!st) broken_ = st.error();
  return st;
}

bool ResponseBase::bodyless() const { return isHead_ || !bodyAllowedForStatus(status_); }

void ResponseBase::sniffTypeIfUnset() {
  if (!hasType_ && !bodyless() && !buf_.empty()) {
    headField("Content-Type", filesystem::blob::DetectContentType(buf_));
  }
}

// The length is that of the error text, 22 bytes, even for HEAD, where the body itself is left
// out.
void ResponseBase::sendInternalError() {
  sendComplete(isHead_ ? std::string() : std::string(kInternalErrorBody),
               static_cast<int64_t>(kInternalErrorBody.size()), isHead_, false);
}

Status ResponseBase::commitHead() {
  // Set before sending, so even a head that fails to go out is not attempted twice. The sniffed
  // type has to be added before sendHead, while fields can still join the head.
  committed_ = true;
  sniffTypeIfUnset();
  auto st = sendHead(declared_, bodyless());
  if (!st) broken_ = st.error();
  return st;
}

Status ResponseBase::HoldResponseUntil(std::chrono::steady_clock::time_point at) {
  if (committed_) return fail(router::ErrNotSupported);
  heldUntil_ = at;
  return ok();
}

Status ResponseBase::HandOverBody(std::shared_ptr<router::ReadCloser> src, int64_t length) {
  if (streamed_ || length <= 0) return fail(router::ErrNotSupported);
  if (status_ == 0) WriteHeader(200);
  // Whatever the handed-over bytes cannot carry is left to Write, which
  // reports it as it would for copied bytes.
  if (invalid_ || broken_ || bodyless()) return fail(router::ErrNotSupported);
  if (declared_ && written_ + length > *declared_) return fail(router::ErrNotSupported);
  if (!committed_) QS_TRY(commitHead());
  // Bytes written earlier must leave before the source's bytes to keep the body in order.
  QS_TRY(flushBuffer());
  auto st = sendSource(std::move(src), length);
  if (!st) {
    broken_ = st.error();
    return st;
  }
  written_ += length;
  return ok();
}

Status ResponseBase::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  return moveWriteDeadline(at);
}

Result<std::shared_ptr<router::AsyncStream>> ResponseBase::StartAsyncStream(int status,
                                                                            const router::AsyncStreamOptions& options) {
  // A stream needs an untouched response: no status fixed, no head sent, no bytes written.
  if (streamed_ || committed_ || status_ != 0 || written_ > 0) return fail("http: the response was already started");
  WriteHeader(status);
  if (status_ == 0) return fail("http: an informational status cannot start a stream");
  committed_ = true;
  if (invalid_) {
    sendInternalError();
    return fail(ErrInvalidResponseHeader);
  }
  streamed_ = true;
  // An option of zero means the default: 1 MiB of queue here, the server's write timeout below.
  size_t maxQueued = options.MaxQueuedBytes > 0 ? options.MaxQueuedBytes : kDefaultStreamQueue;
  auto timeout = options.WriteTimeout.count() > 0 ? options.WriteTimeout : shared_.writeTimeout;
  return sendStreamHead(maxQueued, timeout, bodyless());
}

// A handler that did nothing still yields a 200 with length 0. If the head already went out, only
// the remaining bytes and the end are sent.
void ResponseBase::completeAfterHandler() {
  if (streamed_) return;
  if (status_ == 0) WriteHeader(200);
  if (committed_) {
    if (broken_) return;
    if (!flushBuffer()) return;
    sendEnd(declared_ && !isHead_ && written_ < *declared_);
    return;
  }
  committed_ = true;
  if (invalid_) {
    sendInternalError();
    return;
  }
  std::optional<int64_t> length;
  bool truncated = false;
  if (!bodyAllowedForStatus(status_)) {
    // A 304 may announce the length the handler declared although it carries no body; other
    // bodyless statuses announce none.
    if (status_ == 304) length = declared_;
  } else if (declared_) {
    length = declared_;
    // With 10 declared and 4 written, the answer is marked truncated. HEAD is exempt, as no body
    // is expected there.
    truncated = !isHead_ && written_ < *declared_;
  } else if (isHead_) {
    // With no bytes counted, a HEAD answer omits the length instead of claiming 0.
    if (written_ > 0) length = written_;
  } else {
    length = static_cast<int64_t>(buf_.size());
  }
  sniffTypeIfUnset();
  sendComplete(std::move(buf_), length, bodyless(), truncated);
}

// A 500 is possible only while nothing has gone out; it discards the handler's buffered body,
// status and header. An explicit abort drops the response even then.
void ResponseBase::failAfterHandler(bool abort) {
  if (abort || streamed_ || committed_) {
    sendAbort();
    return;
  }
  committed_ = true;
  buf_.clear();
  replaceHeadWithError();
  sendInternalError();
}

// Being noexcept, it must catch everything, since an escaping exception would end the process.
// AbortHandler is a deliberate way to drop the response and is not logged.
void ResponseBase::serve(const router::HTTPHandler& handler) noexcept {
  bool failed = false;
  bool aborted = false;
  try {
    handler(*this, request_);
  } catch (const router::AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    failed = true;
    shared_.log(fmt::format("http: panic serving {}: {}", request_.RemoteAddr, e.what()));
  } catch (...) {
    failed = true;
    shared_.log(fmt::format("http: panic serving {}: unknown exception", request_.RemoteAddr));
  }
  // What the body holds (its stored bytes, counted for the client) is
  // given back before the answer's last bytes can reach the client, which
  // may send its next body at once.
  request_.Body.reset();
  try {
    if (aborted || failed) {
      failAfterHandler(aborted);
    } else {
      completeAfterHandler();
    }
  } catch (...) {
    // Only an allocation can fail here; the connection is dropped.
    try {
      sendAbort();
    } catch (...) {
    }
  }
}

}  // namespace qs::apis::server
