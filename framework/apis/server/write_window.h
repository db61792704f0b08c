#pragma once

// The bytes a response writer handed to its connection and the I/O thread
// has not written yet. A handler that streams faster than the client reads
// waits here for room instead of piling its body up in memory; once the
// connection or stream is gone, it stops waiting.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qs::apis::server {

class WriteWindow {
 public:
  explicit WriteWindow(size_t limit) : limit_(limit) {}

  // Worker thread: waits until fewer than the limit are in flight, then
  // counts `n` more. False once the connection is lost.
  [[nodiscard]] bool reserve(size_t n) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return lost_ || inflight_ < limit_; });
    if (lost_) return false;
    inflight_ += n;
    return true;
  }

  // I/O thread: `n` counted bytes reached the wire.
  void written(size_t n) {
    {
      std::lock_guard lock(mu_);
      inflight_ -= std::min(inflight_, n);
    }
    room_.notify_one();
  }

  // I/O thread: nothing more will be written; a waiting writer gives up.
  void lose() {
    {
      std::lock_guard lock(mu_);
      lost_ = true;
    }
    room_.notify_all();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable room_;
  size_t inflight_ = 0;  // guarded by mu_
  bool lost_ = false;    // guarded by mu_
};

}  // namespace qs::apis::server
