#pragma once

// The AsyncStream a connection hands out: a bounded byte queue that any
// thread fills and the connection's I/O thread empties. Filling pokes the
// connection through `kick` (at most one poke pending); the connection
// takes the queue, writes it, reports the drain and finally the end, which
// runs OnClose once and drops every callback, so callbacks that hold the
// stream do not keep it alive.
//
// A connection that can write from any thread (plain TCP) may also hand
// the stream a direct writer: while the connection has nothing of the
// stream in flight, Send writes the bytes into the socket itself, without
// blocking, so that a broadcast to many streams is written by the threads
// that broadcast instead of one I/O thread. What the socket does not take
// goes to the connection as raw bytes, ahead of anything queued later.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "framework/tools/router/http.h"

namespace qs::apis::server {

class QueuedStream final : public router::AsyncStream {
 public:
  // `kick` is called under the stream's lock, only before the end.
  QueuedStream(size_t maxQueued, std::chrono::milliseconds writeTimeout, std::function<void()> kick);

  [[nodiscard]] bool Send(std::string bytes) override;
  [[nodiscard]] size_t Queued() const override;
  void Close() override;
  [[nodiscard]] bool Closed() const override;
  void OnClose(std::function<void()> fn) override;
  void OnDrain(std::function<void()> fn) override;

  // Connection side (its I/O thread).
  struct Taken {
    std::string raw;       // written as they are, before `bytes`
    std::string bytes;
    bool closing = false;  // Close was called; nothing follows these bytes
  };
  [[nodiscard]] Taken take();
  // A non-blocking write into the connection: the number of bytes the
  // socket took, or a negative number when it took none.
  using DirectWrite = std::function<long(std::string_view bytes)>;
  // Lets Send write directly (framing each message as an HTTP/1.1 chunk
  // when `chunked`) once the connection says it is idle.
  void enableDirect(DirectWrite write, bool chunked);
  // No direct write runs after this returns: before the socket closes.
  void disableDirect();
  // Nothing of the stream is queued or being written by the connection
  // now: the next Send may write directly. Called on the I/O thread.
  void markIdle();
  // Everything taken so far was written and the queue is empty: OnDrain.
  void drained();
  // The stream is over: OnClose, once.
  void end();
  [[nodiscard]] std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }

 private:
  const size_t maxQueued_;
  const std::chrono::milliseconds writeTimeout_;
  mutable std::mutex mu_;
  std::string queue_;  // guarded by mu_
  bool closing_ = false;
  bool ended_ = false;
  bool kickPending_ = false;
  std::string raw_;            // guarded by mu_: the rest of a partial direct write
  bool ioIdle_ = false;        // guarded by mu_: set by markIdle, cleared by take
  bool directChunked_ = false; // guarded by mu_
  DirectWrite direct_;         // guarded by mu_
  std::function<void()> kick_;
  std::function<void()> onClose_;
  std::function<void()> onDrain_;
};

}  // namespace qs::apis::server
