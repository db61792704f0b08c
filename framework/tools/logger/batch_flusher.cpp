#include "framework/tools/logger/batch_flusher.h"

#include <utility>

namespace qs::logger {

BatchFlusher::BatchFlusher(std::shared_ptr<BatchHandler> handler,
                           std::chrono::steady_clock::duration period)
    : handler_(std::move(handler)),
      period_(period),
      deadline_((std::chrono::steady_clock::now() + period).time_since_epoch().count()) {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  handler_->setFlushRequest([this] { RequestFlush(); });
}

BatchFlusher::~BatchFlusher() { Stop(); }

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point timeOf(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

void BatchFlusher::Reset() {
  // The thread is not woken: a deadline only moves later, and the thread
  // checks it again when the earlier one passes.
  deadline_.store((Clock::now() + period_).time_since_epoch().count(), std::memory_order_relaxed);
}

void BatchFlusher::RequestFlush() {
  {
    std::lock_guard lock(mu_);
    flushRequested_ = true;
  }
  cv_.notify_one();
}

void BatchFlusher::Stop() {
  std::lock_guard stopLock(stopMu_);
  if (!thread_.joinable()) return;
  // After this no logging thread can reach RequestFlush.
  handler_->setFlushRequest({});
  thread_.request_stop();
  // Stopped from a write function: the loop ends once it returns; a later
  // Stop (the destructor) on another thread joins it.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void BatchFlusher::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto deadline = timeOf(deadline_.load(std::memory_order_relaxed));
    cv_.wait_until(lock, stop, deadline, [this] { return flushRequested_; });
    if (stop.stop_requested()) break;
    if (!flushRequested_) {
      auto now = Clock::now();
      if (now < timeOf(deadline_.load(std::memory_order_relaxed))) continue;  // restarted meanwhile, or woken early
      deadline_.store((now + period_).time_since_epoch().count(), std::memory_order_relaxed);
    }
    flushRequested_ = false;
    lock.unlock();
    (void)handler_->WriteBatches();
    lock.lock();
  }
}

}  // namespace qs::logger
