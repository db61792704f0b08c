#pragma once

// The background writer of a BatchHandler: one thread that writes the
// buffered entries one period after the last Reset (and every period after
// that), at once when asked, and ends on Stop. Write errors are dropped:
// whoever stores the entries reports its own trouble.
//
// Typical wiring: the handler's BeforeAddFunc calls Reset for every kept
// entry, so a flush happens one period after the last entry; a full batch
// that cannot be written by the logging thread arrives through
// RequestFlush.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/tools/logger/batch_handler.h"

namespace qs::logger {

class BatchFlusher {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{3000};

  // Starts the thread and attaches to `handler` (full batches that must not
  // be written inline come here).
  explicit BatchFlusher(std::shared_ptr<BatchHandler> handler,
                        std::chrono::steady_clock::duration period = kDefaultPeriod);
  // Stop().
  ~BatchFlusher();

  BatchFlusher(const BatchFlusher&) = delete;
  BatchFlusher& operator=(const BatchFlusher&) = delete;

  // Restarts the period: the next timed flush is one period from now.
  void Reset();
  // Asks for a flush as soon as the thread is free.
  void RequestFlush();
  // Detaches from the handler, ends the thread and waits for it (a write
  // under way finishes first). Buffered entries are not written: call the
  // handler's WriteAll for that. Later calls do nothing. Called from the
  // flusher's own thread (inside a write) it only asks the thread to end;
  // the destructor must then run on another thread.
  void Stop();

  [[nodiscard]] const std::shared_ptr<BatchHandler>& handler() const { return handler_; }

 private:
  void run(std::stop_token stop);

  const std::shared_ptr<BatchHandler> handler_;
  const std::chrono::steady_clock::duration period_;

  std::mutex mu_;  // never held while the handler's lock is taken
  std::condition_variable_any cv_;
  // The next timed flush (steady clock ticks). Atomic, not under mu_: every
  // logged entry moves it, and the loggers must not queue on one lock for
  // that; it only ever moves later, which the thread checks on waking.
  std::atomic<std::chrono::steady_clock::rep> deadline_;
  bool flushRequested_ = false;  // guarded by mu_

  std::mutex stopMu_;  // serialises Stop
  std::jthread thread_;  // last: starts once everything above is set
};

}  // namespace qs::logger
