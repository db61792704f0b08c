/*
 * Runs mail work on a few threads fed by a bounded queue, and lets a limited number of callers
 * wait for a result. Submit queues a function and starts the threads on first use; run takes one
 * at a time and calls it with the mutex released. In MailOutcome, whichever comes first, delivery
 * or giving up, decides who deals with the result.
 */
#include "framework/tools/mailer/background_sender.h"

#include <atomic>
#include <exception>
#include <utility>

namespace qs::mailer {

namespace {

std::atomic<int>& mailWaiters() {
  static std::atomic<int> waiters{0};
  return waiters;
}

}  // namespace

BackgroundSender::BackgroundSender(int threads, size_t queueLimit)
    : threadCount_(threads < 1 ? 1 : threads), queueLimit_(queueLimit) {}

BackgroundSender::~BackgroundSender() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    // Moved out so that the joins happen without mu_, which each thread must take again to see
    // stopping_.
    threads = std::move(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

Status BackgroundSender::Submit(std::function<void()> send) {
  {
    std::lock_guard lock(mu_);
    // Only waiting mails count, since run removes one before sending it: two busy threads and a
    // limit of 3 make five accepted mails.
    if (stopping_ || queue_.size() >= queueLimit_) return fail(ErrMailQueueFull);
    queue_.push_back(std::move(send));
    if (threads_.empty()) {
      for (int i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { run(); });
    }
  }
  ready_.notify_one();
  return ok();
}

void BackgroundSender::run() {
  for (;;) {
    std::function<void()> send;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      send = std::move(queue_.front());
      queue_.pop_front();
    }
    // A mail's work reports its own failures; one that throws must not
    // take the sender with it.
    try {
      send();
    } catch (...) {
    }
  }
}

BackgroundSender& BackgroundMail() {
  // Never destroyed: mails may still be on their way while the process
  // exits.
  static auto* sender = new BackgroundSender(4, 1000);
  return *sender;
}

bool MailOutcome::deliver(Status result) {
  {
    std::lock_guard lock(mu_);
    // The first delivery wins; a later one, or one after the caller gave up, returns false and
    // changes nothing.
    if (abandoned_ || result_) return false;
    result_ = std::move(result);
  }
  cv_.notify_all();
  return true;
}

Status MailOutcome::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return result_.has_value(); })) {
    // Set under the same lock as the failed check, so a delivery cannot slip in between and be
    // taken as heard.
    abandoned_ = true;
    return fail(ErrMailWaitTimeout);
  }
  return *result_;
}

void MailOutcome::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
}

MailWaitSlot::MailWaitSlot() {
  auto& waiters = mailWaiters();
  int now = waiters.load(std::memory_order_relaxed);
  while (now < kMaxWaiters) {
    // On failure `now` is reloaded with the current count, so the loop tests the limit again and
    // the count never passes kMaxWaiters.
    if (waiters.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) {
      held_ = true;
      return;
    }
  }
}

MailWaitSlot::~MailWaitSlot() {
  if (held_) mailWaiters().fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace qs::mailer
