#pragma once

// An unbuffered message channel: a send hands its message straight to a
// reader and waits until one takes it. Closing the channel fails every
// waiting and later send (their messages are dropped) and tells readers
// that no more messages will come.
//
// Readers either block (with a stop token and an optional deadline, so a
// connection loop can end on shutdown or on its timers) or poll with
// TryReceive after a wake-up call, so an asynchronous writer can serve the
// channel without a thread of its own.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "framework/tools/subscriptions/message.h"

namespace qs::subscriptions {

enum class ReceiveStatus {
  kMessage,   // a message was taken
  kClosed,    // the channel is closed
  kStopped,   // the stop token was triggered first
  kTimedOut,  // the deadline passed first
  kEmpty,     // TryReceive only: no sender is waiting
};

struct Received {
  ReceiveStatus status = ReceiveStatus::kEmpty;
  Message message;  // set when status is kMessage

  [[nodiscard]] bool hasMessage() const { return status == ReceiveStatus::kMessage; }
};

class MessageChannel {
 public:
  using Clock = std::chrono::steady_clock;

  MessageChannel() = default;
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Hands the message to a reader and waits until one takes it. False
  // when the channel was closed before a reader took it; the message is
  // then dropped.
  bool Send(Message message);

  // Waits for a message, the channel's close or the stop token.
  [[nodiscard]] Received Receive(std::stop_token stop = {});
  // The same, also giving up at the deadline.
  [[nodiscard]] Received ReceiveUntil(Clock::time_point deadline, std::stop_token stop = {});
  [[nodiscard]] Received ReceiveFor(Clock::duration timeout, std::stop_token stop = {});
  // Takes the message of a waiting sender without blocking: kMessage,
  // kClosed or kEmpty.
  [[nodiscard]] Received TryReceive();

  // Closes the channel; later calls do nothing.
  void Close();
  [[nodiscard]] bool IsClosed() const;

  // A function called whenever a sender starts waiting and when the
  // channel closes (called outside the channel's lock, on the sender's or
  // closer's thread; it should only schedule the reader, which then calls
  // TryReceive). Also called right away when a sender is already waiting or
  // the channel is closed. An empty function removes it.
  void SetWaker(std::function<void()> waker);

 private:
  struct PendingSend;

  // Takes the oldest waiting send; mu_ must be held and pending_ non-empty.
  Message takeLocked();
  [[nodiscard]] bool readyLocked() const { return closed_ || !pending_.empty(); }
  // What a reader gets once woken: a waiting message first, then the
  // close, else kStopped or kTimedOut; mu_ must be held.
  Received resultLocked(bool stopped);

  mutable std::mutex mu_;
  std::condition_variable_any readers_;  // signalled on a new send and on close
  std::deque<PendingSend*> pending_;     // guarded by mu_; senders' slots, oldest first
  bool closed_ = false;                  // guarded by mu_
  std::function<void()> waker_;          // guarded by mu_
};

}  // namespace qs::subscriptions
