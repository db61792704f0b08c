#pragma once

// The writing side of one realtime client's event stream, shared by the
// realtime files. A stream is a bounded byte queue that the server's I/O
// threads empty (router::AsyncStream); nothing here owns a thread or waits.
//
// Handing an event over (`tryWrite`) queues it when there is room and says
// so otherwise; the caller parks its event and is told through `onRoom`
// when the queue was written out, so a reader that stopped reading holds
// no thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/tools/router/http.h"

namespace qs::apis::realtime_detail {

class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  // Use newStreamWriter: it hooks the stream's drain and close.
  explicit StreamWriter(std::shared_ptr<router::AsyncStream> stream);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  enum class WriteResult {
    kQueued,  // the bytes are in the queue
    kFull,    // no room now
    kEnded,   // the stream had ended
  };

  // Queues the bytes only when there is room now.
  [[nodiscard]] WriteResult tryWrite(const std::string& bytes);

  // Ends the stream once what is queued was written.
  void close();
  [[nodiscard]] bool ended() const;
  // Runs once when the stream ended for any reason (on a server thread,
  // or at once when it already has).
  void onEnd(std::function<void()> fn);
  // Runs, on a server thread, each time the queue was written out; an
  // empty function removes it.
  void onRoom(std::function<void()> fn);

 private:
  friend std::shared_ptr<StreamWriter> newStreamWriter(std::shared_ptr<router::AsyncStream>);
  void drained();
  void streamEnded();

  const std::shared_ptr<router::AsyncStream> stream_;
  mutable std::mutex mu_;
  bool ended_ = false;           // guarded by mu_
  std::function<void()> onEnd_;  // guarded by mu_
  std::function<void()> onRoom_;  // guarded by mu_
};

[[nodiscard]] std::shared_ptr<StreamWriter> newStreamWriter(std::shared_ptr<router::AsyncStream> stream);

}  // namespace qs::apis::realtime_detail
