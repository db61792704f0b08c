#pragma once

// Mails that requests cause go out here, off the request's thread: a few
// sender threads take them from a bounded queue, so a slow or silent mail
// server holds sender threads, never the caller. Each mail's own client
// deadlines (SMTPClient) bound how long one holds a sender.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::mailer {

// The queue holds as many mails as it may; nothing was queued.
inline constexpr Sentinel ErrMailQueueFull{"the mail queue is full"};
// The longest a caller waits for a mail's outcome: one mail's deadline
// (SMTPClient::MailTimeout) and some time in the queue.
inline constexpr std::chrono::seconds kMailOutcomeWait{150};
// A caller stopped waiting for a mail's outcome.
inline constexpr Sentinel ErrMailWaitTimeout{"the mail was not sent within the wait"};

class BackgroundSender {
 public:
  BackgroundSender(int threads, size_t queueLimit);
  // Lets the mails being sent finish; queued ones are dropped.
  ~BackgroundSender();
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;

  // Queues one mail's work (which handles and logs its own failure);
  // ErrMailQueueFull when the queue is full.
  [[nodiscard]] Status Submit(std::function<void()> send);

 private:
  void run();

  const int threadCount_;
  const size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // started on first Submit; guarded by mu_
};

// The process's sender: four threads and a queue of a thousand mails.
[[nodiscard]] BackgroundSender& BackgroundMail();

// A mail's outcome for a caller whose answer depends on it: the sender
// delivers it once; the caller takes it within a bounded wait, or gives up.
class MailOutcome {
 public:
  // False when nobody waits for it any more (the caller gave up or never
  // waited): the sender then acts on the outcome itself.
  bool deliver(Status result);
  // The outcome, or ErrMailWaitTimeout when it did not come within `wait`
  // (the outcome then goes to nobody).
  [[nodiscard]] Status take(std::chrono::milliseconds wait);
  // The caller will not wait.
  void abandon();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;  // guarded by mu_
  bool abandoned_ = false;        // guarded by mu_
};

// Leave for a request to wait on a mail's outcome: only a few requests
// wait at once, so that a slow mail server cannot hold the workers through
// them; without leave the mail goes on in the background unwatched.
class MailWaitSlot {
 public:
  static constexpr int kMaxWaiters = 4;
  MailWaitSlot();
  ~MailWaitSlot();
  MailWaitSlot(const MailWaitSlot&) = delete;
  MailWaitSlot& operator=(const MailWaitSlot&) = delete;
  [[nodiscard]] explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace qs::mailer
