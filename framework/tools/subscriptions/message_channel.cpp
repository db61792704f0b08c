#include "framework/tools/subscriptions/message_channel.h"

#include <utility>

namespace qs::subscriptions {

// A waiting send's slot; it lives on the sender's stack until the sender
// sees it taken or the channel closed, both decided under mu_.
struct MessageChannel::PendingSend {
  explicit PendingSend(Message* m) : message(m) {}
  Message* message;
  bool taken = false;
  std::condition_variable done;
};

bool MessageChannel::Send(Message message) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  PendingSend slot(&message);
  pending_.push_back(&slot);
  readers_.notify_one();
  if (waker_) {
    auto waker = waker_;
    lock.unlock();
    waker();
    lock.lock();
  }
  slot.done.wait(lock, [&] { return slot.taken || closed_; });
  // Close drops every slot still queued, so an untaken slot is gone here.
  return slot.taken;
}

Message MessageChannel::takeLocked() {
  PendingSend* slot = pending_.front();
  pending_.pop_front();
  Message out = std::move(*slot->message);
  slot->taken = true;
  // Notified under the lock: once the sender can see `taken` it may leave
  // and destroy the slot.
  slot->done.notify_one();
  return out;
}

Received MessageChannel::resultLocked(bool stopped) {
  if (!pending_.empty()) return {ReceiveStatus::kMessage, takeLocked()};
  if (closed_) return {ReceiveStatus::kClosed, {}};
  return {stopped ? ReceiveStatus::kStopped : ReceiveStatus::kTimedOut, {}};
}

Received MessageChannel::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  readers_.wait(lock, stop, [&] { return readyLocked(); });
  return resultLocked(true);
}

Received MessageChannel::ReceiveUntil(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  readers_.wait_until(lock, stop, deadline, [&] { return readyLocked(); });
  return resultLocked(stop.stop_requested());
}

Received MessageChannel::ReceiveFor(Clock::duration timeout, std::stop_token stop) {
  return ReceiveUntil(Clock::now() + timeout, std::move(stop));
}

Received MessageChannel::TryReceive() {
  std::unique_lock lock(mu_);
  if (!readyLocked()) return {ReceiveStatus::kEmpty, {}};
  return resultLocked(false);
}

void MessageChannel::Close() {
  std::function<void()> waker;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (PendingSend* slot : pending_) slot->done.notify_one();
    pending_.clear();
    readers_.notify_all();
    waker = waker_;
  }
  if (waker) waker();
}

bool MessageChannel::IsClosed() const {
  std::unique_lock lock(mu_);
  return closed_;
}

void MessageChannel::SetWaker(std::function<void()> waker) {
  bool ready;
  {
    std::unique_lock lock(mu_);
    waker_ = waker;
    ready = readyLocked();
  }
  if (ready && waker) waker();
}

}  // namespace qs::subscriptions
