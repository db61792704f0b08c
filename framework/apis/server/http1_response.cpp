/*
 * Turns what a handler answers into H1Items and passes them to the connection through link_. The
 * head is collected in head_ by headBegin and headField, closed by finishHead, and moved out by
 * whichever send method comes first: sendComplete for an answer known whole, sendHead followed by
 * pieces or a source and then sendEnd, or sendStreamHead. The framing and close choices made in
 * sendHead stay in chunked_ and closeAfter_ for the calls after it. The I/O thread reports back
 * through written and connectionLost.
 */
#include "framework/apis/server/http1_response.h"

#include "framework/apis/server/response_head.h"
#include "framework/apis/server/server_shared.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::server {

namespace {

// Bytes handed to the connection and not yet written, past which a
// streaming handler waits: most answers fit, so their worker is free as
// soon as the handler returns, whatever the client's pace. Files go
// through sendSource and never wait here.
constexpr size_t kH1InflightLimit = 256 * 1024;

// Walks the comma-separated list token by token, ignoring case: "keep-alive, Close" gives
// "keep-alive", then "Close", and answers true. A longer word such as "closed" does not match.
bool connectionValueHasClose(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = textfmt::trimSpace(value.substr(0, comma));
    if (textfmt::equalFoldAscii(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

H1Response::H1Response(const ServerShared& shared, router::Request request, H1RequestInfo info,
                       std::shared_ptr<H1Link> link)
    : ResponseBase(shared, std::move(request)),
      info_(std::move(info)),
      link_(std::move(link)),
      window_(kH1InflightLimit) {}

void H1Response::written(size_t n) { window_.written(n); }

void H1Response::connectionLost() {
  window_.lose();
  cancel();
}

void H1Response::headBegin(int status) {
  head_.clear();
  handlerClose_ = false;
  appendStatusLine(head_, status);
}

void H1Response::headField(std::string_view name, std::string_view value) {
  // Connection is hop-by-hop: the server writes its own, honouring a
  // handler that asks to close.
  if (name == "Connection") {
    // Sticky across repeated Connection fields: a later one without "close" does not undo an
    // earlier one.
    handlerClose_ = handlerClose_ || connectionValueHasClose(value);
    return;
  }
  head_ += name;
  head_ += ": ";
  head_ += value;
  head_ += "\r\n";
}

// Must run before finishHead, which writes the outcome into the head. The body tests apply while
// the request body is incomplete; one read to its end leaves the connection reusable.
bool H1Response::decideClose(bool closeDelimited) const {
  if (closeDelimited || !info_.keepAlive || handlerClose_) return true;
  if (shared_.shuttingDown.load(std::memory_order_relaxed)) return true;
  if (info_.pipe && !info_.pipe->complete()) {
    // What follows a broken body cannot be told from a next request.
    if (info_.pipe->failed()) return true;
    // A client waiting for "100 Continue" that never came would send its
    // body after the response; a long unread rest costs more to skip than
    // a new connection.
    if (info_.expectContinue && !info_.pipe->demanded()) return true;
    // With 1,000,000 bytes declared and 500,000 received, 500,000 + 262,144 falls short, so the
    // connection closes; with 800,000 received it stays. A chunked body has length -1 and skips
    // this test.
    if (info_.contentLength >= 0 &&
        static_cast<uint64_t>(info_.contentLength) > info_.pipe->received() + kDrainLimit) {
      return true;
    }
  }
  return false;
}

void H1Response::finishHead(std::optional<int64_t> length, bool chunked, bool close) {
  // HTTP/1.1 connections persist by default, so keep-alive is spelled out for older clients alone.
  if (close) {
    head_ += "Connection: close\r\n";
  } else if (info_.version < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  if (chunked) head_ += "Transfer-Encoding: chunked\r\n";
  if (!hasDate()) {
    head_ += "Date: ";
    head_ += httpDateNow();
    head_ += "\r\n";
  }
  if (length) {
    head_ += "Content-Length: ";
    head_ += std::to_string(*length);
    head_ += "\r\n";
  }
  head_ += "\r\n";
}

void H1Response::sendComplete(std::string body, std::optional<int64_t> contentLength, bool bodyless,
                              bool truncated) {
  // A truncated body falls short of the length in its head, so the client can find its end through
  // the close alone.
  bool close = decideClose(false) || truncated;
  finishHead(contentLength, false, close);
  H1Item item;
  item.head = std::move(head_);
  item.notBefore = heldUntil();
  if (!bodyless) item.body = std::move(body);
  item.last = true;
  item.close = close;
  if (info_.turn) info_.turn->release();
  link_->send(std::move(item));
}

Status H1Response::sendHead(std::optional<int64_t> contentLength, bool bodyless) {
  // Without a length, HTTP/1.1 gets chunks and HTTP/1.0 gets a body ended by the close. A bodyless
  // answer needs neither.
  chunked_ = !contentLength && !bodyless && info_.version >= 11;
  closeAfter_ = decideClose(!contentLength && !bodyless && !chunked_);
  finishHead(contentLength, chunked_, closeAfter_);
  H1Item item;
  item.head = std::move(head_);
  item.notBefore = heldUntil();
  link_->send(std::move(item));
  return ok();
}

Status H1Response::sendPiece(std::string bytes) {
  size_t n = bytes.size();
  // Blocks the worker when too much is in flight. The payload size n is what written() later gives
  // back; chunk framing is not counted.
  if (!window_.reserve(n)) return fail(ErrConnectionLost);
  H1Item item = h1BodyItem(std::move(bytes), chunked_);
  item.counted = n;
  link_->send(std::move(item));
  return ok();
}

Status H1Response::sendSource(std::shared_ptr<router::ReadCloser> src, int64_t length) {
  H1Item item;
  item.source = std::move(src);
  item.sourceLeft = length;
  item.sourceChunked = chunked_;
  link_->send(std::move(item));
  return ok();
}

void H1Response::sendEnd(bool truncated) {
  H1Item item;
  if (chunked_) item.head = kLastChunk;
  item.last = true;
  item.close = closeAfter_ || truncated;
  // The turn is given back before the last item is handed over, as in sendComplete.
  if (info_.turn) info_.turn->release();
  link_->send(std::move(item));
}

void H1Response::sendAbort() { link_->abortConnection(); }

Result<std::shared_ptr<router::AsyncStream>> H1Response::sendStreamHead(size_t maxQueued,
                                                                        std::chrono::milliseconds timeout,
                                                                        bool bodyless) {
  bool chunked = !bodyless && info_.version >= 11;
  bool close = decideClose(!bodyless && !chunked);
  finishHead(std::nullopt, chunked, close);
  H1Item item;
  item.head = std::move(head_);
  item.close = close;
  return std::shared_ptr<router::AsyncStream>(link_->startStream(std::move(item), maxQueued, timeout, bodyless, chunked));
}

Status H1Response::moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  link_->moveWriteDeadline(at);
  return ok();
}

}  // namespace qs::apis::server
