#pragma once

// The AsyncStream a connection hands out: a bounded byte queue that any
// thread fills and the connection's I/O thread empties. Filling pokes the
// connection through `kick` (at most one poke pending); the connection
// takes the queue, writes it, reports the drain and finally the end, which
// runs OnClose once and drops every callback, so callbacks that hold the
// stream do not keep it alive.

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
    std::string bytes;
    bool closing = false;  // Close was called; nothing follows these bytes
  };
  [[nodiscard]] Taken take();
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
  std::function<void()> kick_;
  std::function<void()> onClose_;
  std::function<void()> onDrain_;
};

}  // namespace qs::apis::server
