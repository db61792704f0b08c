#pragma once

// The writing side of one realtime client's event stream, shared by the
// realtime files. A stream is a bounded byte queue that the server's I/O
// threads empty (router::AsyncStream); nothing here owns a thread.
//
// Handing an event over (`write`) queues it when there is room. When the
// queue is full the caller waits for the queue to drain, at most the write
// timeout; a queue that stays full that long means a reader that stopped
// reading, and the stream is ended, so the waiting is bounded and memory
// is bounded by the queue limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/tools/router/http.h"

namespace qs::apis::realtime_detail {

class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  using Clock = std::chrono::steady_clock;

  // Use newStreamWriter: it hooks the stream's drain and close.
  StreamWriter(std::shared_ptr<router::AsyncStream> stream, std::chrono::milliseconds writeTimeout);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  enum class WriteResult {
    kQueued,    // the bytes are in the queue
    kFull,      // tryWrite only: no room now
    kEnded,     // the stream had ended
    kTimedOut,  // the queue stayed full for the write timeout; the stream is now closed
  };

  // Queues the bytes, waiting while the queue is full (see above).
  [[nodiscard]] WriteResult write(const std::string& bytes);
  // Queues the bytes only when there is room now.
  [[nodiscard]] WriteResult tryWrite(const std::string& bytes);

  // Ends the stream once what is queued was written.
  void close();
  [[nodiscard]] bool ended() const;
  // Runs once when the stream ended for any reason (on a server thread,
  // or at once when it already has).
  void onEnd(std::function<void()> fn);

  [[nodiscard]] std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }

 private:
  friend std::shared_ptr<StreamWriter> newStreamWriter(std::shared_ptr<router::AsyncStream>,
                                                       std::chrono::milliseconds);
  void drained();
  void streamEnded();

  const std::shared_ptr<router::AsyncStream> stream_;
  const std::chrono::milliseconds writeTimeout_;
  mutable std::mutex mu_;
  std::condition_variable room_;   // signalled on every drain and at the end
  bool ended_ = false;             // guarded by mu_
  std::function<void()> onEnd_;    // guarded by mu_
};

[[nodiscard]] std::shared_ptr<StreamWriter> newStreamWriter(std::shared_ptr<router::AsyncStream> stream,
                                                            std::chrono::milliseconds writeTimeout);

}  // namespace qs::apis::realtime_detail
