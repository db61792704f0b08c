#pragma once

// The part of a response writer both protocols share: the handler's
// status and header (checked and snapshotted when the status is fixed),
// the buffer that lets a small response go out whole with its length,
// the switch to a streamed body past the buffer or on a flush, content
// type sniffing, HEAD and bodyless statuses, and what happens when the
// handler returns or throws. A protocol supplies the framing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/tools/router/http.h"
#include "framework/tools/router/mux.h"

namespace qs::apis::server {

struct ServerShared;

// Bytes a handler may write before the head goes out without a length.
inline constexpr size_t kResponseBufferBytes = 32 * 1024;

inline constexpr Sentinel ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
inline constexpr Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
inline constexpr Sentinel ErrInvalidResponseHeader{"http: invalid response header"};
inline constexpr Sentinel ErrConnectionLost{"http: connection lost"};

class ResponseBase : public router::ResponseWriter {
 public:
  ResponseBase(const ServerShared& shared, router::Request request);
  ~ResponseBase() override;

  [[nodiscard]] router::Header& ResponseHeader() override { return header_; }
  void WriteHeader(int status) override;
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;
  [[nodiscard]] Status FlushError() override;
  [[nodiscard]] Status SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) override;
  [[nodiscard]] Status HoldResponseUntil(std::chrono::steady_clock::time_point at) override;
  [[nodiscard]] Status HandOverBody(std::shared_ptr<router::ReadCloser> src, int64_t length) override;
  [[nodiscard]] Result<std::shared_ptr<router::AsyncStream>> StartAsyncStream(
      int status, const router::AsyncStreamOptions& options) override;

  [[nodiscard]] router::Request& request() { return request_; }
  // Runs the handler on the calling (worker) thread and completes the
  // response however the handler ends; never throws.
  void serve(const router::HTTPHandler& handler) noexcept;
  // Requests the request's Done token (any thread).
  void cancel() { done_.request_stop(); }

 protected:
  // --- the framing a protocol supplies (all on the worker thread) ---
  // Starts the head of `status`, dropping any head begun before.
  virtual void headBegin(int status) = 0;
  virtual void headField(std::string_view name, std::string_view value) = 0;
  // The whole response: `body` (empty when bodyless) and the length to
  // announce (none: no length field). `short` when the handler declared
  // more than it wrote.
  virtual void sendComplete(std::string body, std::optional<int64_t> contentLength, bool bodyless, bool truncated) = 0;
  // The head now, the body in pieces after it (`contentLength` when the
  // handler declared one).
  [[nodiscard]] virtual Status sendHead(std::optional<int64_t> contentLength, bool bodyless) = 0;
  // One piece of the body; may wait for room.
  [[nodiscard]] virtual Status sendPiece(std::string bytes) = 0;
  // The end of the body sent in pieces; `truncated` as for sendComplete.
  virtual void sendEnd(bool truncated) = 0;
  // The next `length` body bytes, read from `src` by the connection.
  [[nodiscard]] virtual Status sendSource(std::shared_ptr<router::ReadCloser> src, int64_t length) = 0;
  // Drops the response (the connection or the stream is reset).
  virtual void sendAbort() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<router::AsyncStream>> sendStreamHead(size_t maxQueued,
                                                                                    std::chrono::milliseconds timeout,
                                                                                    bool bodyless) = 0;
  [[nodiscard]] virtual Status moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) = 0;

  [[nodiscard]] bool isHead() const { return isHead_; }
  [[nodiscard]] bool hasDate() const { return hasDate_; }
  [[nodiscard]] bool committed() const { return committed_; }
  // When the head may leave (the epoch: at once).
  [[nodiscard]] std::chrono::steady_clock::time_point heldUntil() const { return heldUntil_; }
  const ServerShared& shared_;

 private:
  void snapshotHead();
  void replaceHeadWithError();
  [[nodiscard]] Status commitHead();
  // Sends what the buffer holds as one piece, remembering a failure.
  [[nodiscard]] Status flushBuffer();
  [[nodiscard]] bool bodyless() const;
  // The buffered body's sniffed type, when the handler set none.
  void sniffTypeIfUnset();
  // The 500 that replaces a refused head or a failed handler.
  void sendInternalError();
  void completeAfterHandler();
  void failAfterHandler(bool abort);

  router::Request request_;
  std::stop_source done_;
  router::Header header_;
  int status_ = 0;
  bool isHead_ = false;
  bool invalid_ = false;     // the handler's head was refused: a 500 goes out
  bool committed_ = false;   // the head went to the connection
  std::chrono::steady_clock::time_point heldUntil_{};
  bool streamed_ = false;    // an async stream carries the body
  bool hasType_ = false;
  bool hasDate_ = false;
  std::optional<int64_t> declared_;  // the handler's Content-Length
  std::optional<Error> broken_;      // the connection failed a piece
  int64_t written_ = 0;
  std::string buf_;
};

}  // namespace qs::apis::server
