/*
 * Send either writes a message straight to the socket or buffers it and kicks the connection,
 * whose take empties both buffers and lets the next kick through. One mutex guards the changing
 * state. The kick and the direct writer run under it, so neither may call back into the stream;
 * OnClose and OnDrain callbacks run after it is released and may.
 */
#include "framework/apis/server/queued_stream.h"

#include <utility>

#include "framework/apis/server/chunk_framing.h"

namespace qs::apis::server {

QueuedStream::QueuedStream(size_t maxQueued, std::chrono::milliseconds writeTimeout, std::function<void()> kick)
    : maxQueued_(maxQueued), writeTimeout_(writeTimeout), kick_(std::move(kick)) {}

bool QueuedStream::Send(std::string bytes) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return false;
  // The limit bounds the backlog, not one message: an empty queue takes a
  // message of any size, else a message larger than the limit could never
  // be sent at all.
  const size_t backlog = queue_.size() + raw_.size();
  // With a limit of 16 and 10 bytes waiting, 6 more fit exactly and a seventh is refused.
  if (backlog > 0 && backlog + bytes.size() > maxQueued_) return false;
  if (bytes.empty()) return true;
  // Both buffers must be empty, or this message would overtake earlier ones.
  if (direct_ && ioIdle_ && queue_.empty() && raw_.empty()) {
    std::string framed = directChunked_ ? chunkFramed(bytes) : std::move(bytes);
    const long sent = direct_(framed);
    if (sent >= 0 && static_cast<size_t>(sent) == framed.size()) return true;
    // The socket is full (or failing): the rest goes to the connection,
    // which writes it with its timeouts and notices a broken socket.
    if (sent > 0) framed.erase(0, static_cast<size_t>(sent));
    // Kept apart from queue_ because it is already framed: if the socket takes 4 bytes of a
    // chunked "abcdefgh", "bcdefgh\r\n" remains.
    raw_ = std::move(framed);
    ioIdle_ = false;
    if (!kickPending_ && kick_) {
      kickPending_ = true;
      kick_();
    }
    return true;
  }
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
  return queue_.size() + raw_.size();
}

void QueuedStream::Close() {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return;
  // Bytes already queued stay; take hands them out together with this flag.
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
  // Without this reset no later Send could kick the connection again.
  kickPending_ = false;
  ioIdle_ = false;
  Taken taken;
  taken.raw = std::move(raw_);
  raw_.clear();
  taken.bytes = std::move(queue_);
  queue_.clear();
  taken.closing = closing_;
  return taken;
}

void QueuedStream::enableDirect(DirectWrite write, bool chunked) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  direct_ = std::move(write);
  directChunked_ = chunked;
}

void QueuedStream::disableDirect() {
  std::lock_guard lock(mu_);
  // Direct writes run under mu_, so getting the lock means that none is still in progress.
  direct_ = nullptr;
  ioIdle_ = false;
}

void QueuedStream::markIdle() {
  std::lock_guard lock(mu_);
  // A Send may have queued bytes since the last take; they have to go out before any direct write.
  if (ended_ || closing_ || !queue_.empty() || !raw_.empty()) return;
  ioIdle_ = true;
}

void QueuedStream::drained() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ended_ || !queue_.empty() || !raw_.empty()) return;
    // Copied, not moved, since the queue can drain many times.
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
    raw_.clear();
    direct_ = nullptr;
    ioIdle_ = false;
    // Moving the callback out lets it run unlocked, and the ended_ check above keeps it to one
    // run.
    fn = std::move(onClose_);
    onClose_ = nullptr;
    onDrain_ = nullptr;
    kick_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace qs::apis::server
