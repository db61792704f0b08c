#include "framework/apis/server/queued_stream.h"

#include <utility>

namespace qs::apis::server {

QueuedStream::QueuedStream(size_t maxQueued, std::chrono::milliseconds writeTimeout, std::function<void()> kick)
    : maxQueued_(maxQueued), writeTimeout_(writeTimeout), kick_(std::move(kick)) {}

bool QueuedStream::Send(std::string bytes) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return false;
  // The limit bounds the backlog, not one message: an empty queue takes a
  // message of any size, else a message larger than the limit could never
  // be sent at all.
  if (!queue_.empty() && queue_.size() + bytes.size() > maxQueued_) return false;
  if (bytes.empty()) return true;
  if (queue_.empty()) {
    queue_ = std::move(bytes);
  } else {
    queue_ += bytes;
  }
  if (!kickPending_ && kick_) {
    kickPending_ = true;
    kick_();
  }
  return true;
}

size_t QueuedStream::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void QueuedStream::Close() {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return;
  closing_ = true;
  if (!kickPending_ && kick_) {
    kickPending_ = true;
    kick_();
  }
}

bool QueuedStream::Closed() const {
  std::lock_guard lock(mu_);
  return ended_ || closing_;
}

void QueuedStream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      onClose_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void QueuedStream::OnDrain(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!ended_) onDrain_ = std::move(fn);
}

QueuedStream::Taken QueuedStream::take() {
  std::lock_guard lock(mu_);
  kickPending_ = false;
  Taken taken;
  taken.bytes = std::move(queue_);
  queue_.clear();
  taken.closing = closing_;
  return taken;
}

void QueuedStream::drained() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ended_ || !queue_.empty()) return;
    fn = onDrain_;
  }
  if (fn) fn();
}

void QueuedStream::end() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    fn = std::move(onClose_);
    onClose_ = nullptr;
    onDrain_ = nullptr;
    kick_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace qs::apis::server
