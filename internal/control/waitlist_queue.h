#pragma once

// The waitlist capture queue: addresses refused while sign-up is closed
// are written to the waitlist by one thread of its own, so a refused
// request never waits for the database. Best effort: bounded, a few tries
// per address, drops (with a warning at most once a minute) when full.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

class WaitlistCaptureQueue {
 public:
  using SaveFunc = std::function<qs::Status(const std::string& email)>;
  using WarnFunc = std::function<void(std::string_view message, std::string_view email)>;

  static constexpr size_t kCapacity = 256;
  static constexpr int kAttempts = 5;
  static constexpr std::chrono::milliseconds kRetryDelay{200};

  // Starts the queue thread; it ends when the queue is destroyed.
  WaitlistCaptureQueue(size_t capacity, SaveFunc save, WarnFunc warn,
                       std::chrono::milliseconds retryDelay = kRetryDelay);
  ~WaitlistCaptureQueue();
  WaitlistCaptureQueue(const WaitlistCaptureQueue&) = delete;
  WaitlistCaptureQueue& operator=(const WaitlistCaptureQueue&) = delete;

  // Accepts the trimmed address (letter case kept) unless it is empty or
  // the queue is full; an address already pending, in any letter case,
  // counts as accepted. Never waits.
  bool enqueue(std::string_view email);

  // Waits until nothing is queued or being written (tests).
  void drain();

 private:
  void run(std::stop_token stop);
  void logDrop();

  const size_t capacity_;
  SaveFunc save_;
  WarnFunc warn_;
  const std::chrono::milliseconds retryDelay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_;
  std::deque<std::string> jobs_;             // guarded by mu_
  std::unordered_set<std::string> pending_;  // lower-cased; guarded by mu_
  std::atomic<int64_t> nextDrop_{0};         // Unix second before which drops stay silent
  std::jthread thread_;
};

// The queue of the process: writes through `app` into `waitlist`, warns
// through its logger.
[[nodiscard]] std::shared_ptr<WaitlistCaptureQueue> newWaitlistCaptureQueue(qs::core::App& app);

// A write error that means the address is already on the waitlist.
[[nodiscard]] bool waitlistUniqueError(const qs::Error& err);

}  // namespace tavix::control
