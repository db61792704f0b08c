#pragma once

// Fakes for the realtime tests: an in-memory AsyncStream whose queue the
// test drains (or lets stall), and a response writer that hands it out.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tools/router/http.h"

namespace qs::apis::realtime_testing {

class FakeStream final : public router::AsyncStream {
 public:
  explicit FakeStream(size_t maxQueued = 1 << 20) : maxQueued_(maxQueued) {}

  bool Send(std::string bytes) override {
    std::lock_guard lock(mu_);
    // As the server's queue: the limit bounds the backlog, an empty queue
    // takes anything.
    if (ended_ || closing_ || (!queue_.empty() && queue_.size() + bytes.size() > maxQueued_)) return false;
    queue_ += bytes;
    cv_.notify_all();
    return true;
  }
  size_t Queued() const override {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    // A fake client that reads everything at once: the close ends it.
    if (endOnClose) end();
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return ended_ || closing_;
  }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        onClose_ = std::move(fn);
        return;
      }
    }
    fn();
  }
  void OnDrain(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    onDrain_ = std::move(fn);
  }

  // The client reads everything queued.
  std::string drain() {
    std::string out;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      out.swap(queue_);
      written_ += out;
      fn = onDrain_;
    }
    if (fn) fn();
    return out;
  }
  // The client goes away.
  void end() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      fn = std::move(onClose_);
      onClose_ = nullptr;
      onDrain_ = nullptr;
      cv_.notify_all();
    }
    if (fn) fn();
  }
  // Waits (bounded) until the queued and already read bytes hold `text`.
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return (written_ + queue_).find(text) != std::string::npos; });
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    return written_ + queue_;
  }
  bool isClosing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }

  bool endOnClose = true;

 private:
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string queue_;
  std::string written_;
  bool closing_ = false;
  bool ended_ = false;
  std::function<void()> onClose_;
  std::function<void()> onDrain_;
};

// A recording writer that can start a stream, handing out `stream`.
class StreamingWriter final : public router::ResponseWriter {
 public:
  explicit StreamingWriter(std::shared_ptr<FakeStream> s) : stream(std::move(s)) {}

  router::Header& ResponseHeader() override { return inner.ResponseHeader(); }
  void WriteHeader(int status) override { inner.WriteHeader(status); }
  Result<size_t> Write(std::string_view bytes) override { return inner.Write(bytes); }
  ResponseWriter* Unwrap() override { return &inner; }
  Status SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) override {
    deadlineCleared = !at.has_value();
    return ok();
  }
  Result<std::shared_ptr<router::AsyncStream>> StartAsyncStream(int status,
                                                                const router::AsyncStreamOptions& options) override {
    inner.WriteHeader(status);
    startedWith = options;
    return std::shared_ptr<router::AsyncStream>(stream);
  }

  router::RecordingResponseWriter inner;
  std::shared_ptr<FakeStream> stream;
  bool deadlineCleared = false;
  router::AsyncStreamOptions startedWith;
};

}  // namespace qs::apis::realtime_testing
