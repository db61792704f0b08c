#pragma once

// The response writer of one HTTP/2 stream, on the worker thread that runs
// its handler: the head as a field list (lower-case names, no
// connection-specific fields) and the body handed to the connection's I/O
// thread through the H2Link.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/apis/server/queued_stream.h"
#include "framework/apis/server/response_base.h"
#include "framework/apis/server/write_window.h"

namespace qs::apis::server {

struct H2Head {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct H2Out {
  std::optional<H2Head> head;
  std::string data;
  bool end = false;
  size_t counted = 0;
  std::chrono::steady_clock::time_point notBefore{};  // the head is not sent before
  // A body part the connection reads itself, in pieces on the worker pool,
  // as flow control lets the client take them: `sourceLeft` bytes. Such
  // an out carries nothing else.
  std::shared_ptr<router::ReadCloser> source;
  int64_t sourceLeft = 0;
};

// What the writer asks of its connection; callable from any thread.
class H2Link {
 public:
  virtual ~H2Link() = default;
  virtual void submit(int32_t stream, H2Out out) = 0;
  virtual void resetStream(int32_t stream) = 0;
  virtual void moveStreamDeadline(int32_t stream, std::optional<std::chrono::steady_clock::time_point> at) = 0;
  [[nodiscard]] virtual std::shared_ptr<QueuedStream> startStream(int32_t stream, H2Head head, size_t maxQueued,
                                                                  std::chrono::milliseconds timeout,
                                                                  bool bodyless) = 0;
};

class H2Response final : public ResponseBase {
 public:
  H2Response(const ServerShared& shared, router::Request request, int32_t stream, std::shared_ptr<H2Link> link);

  // I/O thread: body bytes left for the wire / the stream is gone.
  void written(size_t n);
  void streamClosed();
  // Whether the stream was closed (reset by the client, or the connection
  // lost) before its handler began: then the handler is not run.
  [[nodiscard]] bool gone() const { return gone_.load(std::memory_order_acquire); }

 protected:
  void headBegin(int status) override;
  void headField(std::string_view name, std::string_view value) override;
  void sendComplete(std::string body, std::optional<int64_t> contentLength, bool bodyless, bool truncated) override;
  [[nodiscard]] Status sendHead(std::optional<int64_t> contentLength, bool bodyless) override;
  [[nodiscard]] Status sendPiece(std::string bytes) override;
  void sendEnd(bool truncated) override;
  void sendAbort() override;
  [[nodiscard]] Status sendSource(std::shared_ptr<router::ReadCloser> src, int64_t length) override;
  [[nodiscard]] Result<std::shared_ptr<router::AsyncStream>> sendStreamHead(size_t maxQueued,
                                                                            std::chrono::milliseconds timeout,
                                                                            bool bodyless) override;
  [[nodiscard]] Status moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) override;

 private:
  void finishHead(std::optional<int64_t> length);

  int32_t stream_;
  std::shared_ptr<H2Link> link_;
  H2Head head_;
  WriteWindow window_;
  std::atomic<bool> gone_{false};
};

}  // namespace qs::apis::server
