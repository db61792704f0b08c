#pragma once

// The response writer of one HTTP/1 request, on the worker thread that
// runs its handler: HTTP/1 framing (length, chunked, or the end of the
// connection), the Connection decision, and the hand-over of every piece
// to the connection's I/O thread through the H1Link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/apis/server/body_pipe.h"
#include "framework/apis/server/chunk_framing.h"
#include "framework/apis/server/queued_stream.h"
#include "framework/apis/server/response_base.h"
#include "framework/apis/server/write_window.h"

namespace qs::apis::server {

class StreamedTurn;

// One write of the connection: head, body and the chunk's closing CRLF.
struct H1Item {
  std::string head;
  std::string body;
  bool chunkTail = false;
  bool last = false;    // the response ends with it
  bool close = false;   // the connection closes after it
  size_t counted = 0;   // bytes the writer waits on (flow control)
  size_t unsent = 0;    // bytes counted as built and not yet sent
  std::string network;  // the client network `unsent` counts for
  std::chrono::steady_clock::time_point notBefore{};  // not written before
  // A body part the connection reads itself, in pieces on the worker
  // pool, as the client takes them: `sourceLeft` bytes, chunk-framed when
  // `sourceChunked`. Such an item carries nothing else.
  std::shared_ptr<router::ReadCloser> source;
  int64_t sourceLeft = 0;
  bool sourceChunked = false;
};

// An item carrying `body`, framed as one chunk when `chunked`.
[[nodiscard]] inline H1Item h1BodyItem(std::string body, bool chunked) {
  H1Item item;
  if (chunked) {
    item.head = chunkHead(body.size());
    item.chunkTail = true;
  }
  item.body = std::move(body);
  return item;
}

// What the writer asks of its connection; callable from any thread.
class H1Link {
 public:
  virtual ~H1Link() = default;
  virtual void send(H1Item item) = 0;
  virtual void abortConnection() = 0;
  virtual void moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) = 0;
  // Sends `head` and then the stream's bytes (chunked or up to the close).
  [[nodiscard]] virtual std::shared_ptr<QueuedStream> startStream(H1Item head, size_t maxQueued,
                                                                  std::chrono::milliseconds timeout, bool bodyless,
                                                                  bool chunked) = 0;
};

struct H1RequestInfo {
  int version = 11;
  bool keepAlive = true;
  bool expectContinue = false;
  int64_t contentLength = 0;
  std::shared_ptr<BodyPipe> pipe;  // null without a body
  // A body that streams to its handler holds one of the streamed turns,
  // given back when the answer's last bytes are handed over.
  std::shared_ptr<StreamedTurn> turn;
};

// A body this far from its end is read off the connection after the
// handler; a longer rest closes the connection instead.
inline constexpr uint64_t kDrainLimit = 256 * 1024;

class H1Response final : public ResponseBase {
 public:
  H1Response(const ServerShared& shared, router::Request request, H1RequestInfo info, std::shared_ptr<H1Link> link);

  // I/O thread: counted bytes were written / the connection is gone.
  void written(size_t n);
  void connectionLost();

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
  [[nodiscard]] bool decideClose(bool closeDelimited) const;
  void finishHead(std::optional<int64_t> length, bool chunked, bool close);

  H1RequestInfo info_;
  std::shared_ptr<H1Link> link_;
  std::string head_;
  bool handlerClose_ = false;  // the handler's own "Connection: close"
  bool chunked_ = false;
  bool closeAfter_ = false;
  WriteWindow window_;
};

}  // namespace qs::apis::server
