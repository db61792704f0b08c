/*
 * Turns a handler's answer into messages for the connection that owns the stream. headBegin and
 * headField gather the head in head_, finishHead completes it, and the send call that opens the
 * answer moves it out; body parts and the end follow as separate H2Out values. H2Session posts
 * each one to its I/O thread, so ok() means handed over, not sent. In return the session reports
 * copied-out bytes and stream closure.
 */
#include "framework/apis/server/http2_response.h"

#include "framework/apis/server/response_head.h"
#include "framework/apis/server/server_shared.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::server {

namespace {

constexpr size_t kH2InflightLimit = 64 * 1024;

bool h2ConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade";
}

}  // namespace

H2Response::H2Response(const ServerShared& shared, router::Request request, int32_t stream,
                       std::shared_ptr<H2Link> link)
    : ResponseBase(shared, std::move(request)),
      stream_(stream),
      link_(std::move(link)),
      window_(kH2InflightLimit) {}

void H2Response::written(size_t n) { window_.written(n); }

void H2Response::streamClosed() {
  // Set first, so a handler task still waiting for a worker sees gone() and skips serve.
  gone_.store(true, std::memory_order_release);
  window_.lose();
  cancel();
}

void H2Response::headBegin(int status) {
  head_.status = status;
  head_.fields.clear();
}

void H2Response::headField(std::string_view name, std::string_view value) {
  std::string lower = textfmt::toLowerAscii(name);
  if (h2ConnectionSpecific(lower)) return;
  // HTTP/2 allows the te field only with the value "trailers".
  if (lower == "te" && !textfmt::equalFoldAscii(value, "trailers")) return;
  head_.fields.emplace_back(std::move(lower), std::string(value));
}

void H2Response::finishHead(std::optional<int64_t> length) {
  if (!hasDate()) head_.fields.emplace_back("date", std::string(httpDateNow()));
  if (length) head_.fields.emplace_back("content-length", std::to_string(*length));
}

void H2Response::sendComplete(std::string body, std::optional<int64_t> contentLength, bool bodyless,
                              bool truncated) {
  if (truncated) {
    // The announced length cannot be met; a reset tells the client so.
    link_->resetStream(stream_);
    return;
  }
  finishHead(contentLength);
  H2Out out;
  out.head = std::move(head_);
  out.notBefore = heldUntil();
  // A bodyless answer drops the bytes but keeps the content-length, so a 500-byte body is still
  // announced as 500.
  if (!bodyless) out.data = std::move(body);
  out.end = true;
  link_->submit(stream_, std::move(out));
}

Status H2Response::sendHead(std::optional<int64_t> contentLength, bool bodyless) {
  finishHead(contentLength);
  H2Out out;
  out.head = std::move(head_);
  out.notBefore = heldUntil();
  // Without end, the session attaches a body reader that defers until a later part arrives.
  out.end = bodyless;
  link_->submit(stream_, std::move(out));
  return ok();
}

Status H2Response::sendPiece(std::string bytes) {
  size_t n = bytes.size();
  // Reserved before submitting; if that fails, nothing is queued.
  if (!window_.reserve(n)) return fail(ErrConnectionLost);
  H2Out out;
  out.data = std::move(bytes);
  out.counted = n;
  link_->submit(stream_, std::move(out));
  return ok();
}

Status H2Response::sendSource(std::shared_ptr<router::ReadCloser> src, int64_t length) {
  H2Out out;
  out.source = std::move(src);
  // These bytes bypass window_: the session reads the source itself, and a failed read resets the
  // stream after this call has returned ok.
  out.sourceLeft = length;
  link_->submit(stream_, std::move(out));
  return ok();
}

void H2Response::sendEnd(bool truncated) {
  if (truncated) {
    link_->resetStream(stream_);
    return;
  }
  H2Out out;
  // Even without data this resumes a deferred body, letting readBody flag the end.
  out.end = true;
  link_->submit(stream_, std::move(out));
}

void H2Response::sendAbort() { link_->resetStream(stream_); }

Result<std::shared_ptr<router::AsyncStream>> H2Response::sendStreamHead(size_t maxQueued,
                                                                        std::chrono::milliseconds timeout,
                                                                        bool bodyless) {
  finishHead(std::nullopt);
  return std::shared_ptr<router::AsyncStream>(
      link_->startStream(stream_, std::move(head_), maxQueued, timeout, bodyless));
}

Status H2Response::moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  // An empty time removes the deadline.
  link_->moveStreamDeadline(stream_, at);
  return ok();
}

}  // namespace qs::apis::server
