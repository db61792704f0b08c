/*
 * Hands addresses from callers to a single writer thread and keeps each lower-cased key in
 * pending_ from acceptance until its write has succeeded or been given up. Saving, retry waits and
 * warnings happen outside the mutex, so callers hold it only briefly. The save and warn functions
 * are passed in; the factory at the end binds them to the app.
 */
#include "internal/control/waitlist_queue.h"

#include "framework/apis/activity_logger.h"
#include "framework/core/record.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"

namespace tavix::control {

bool waitlistUniqueError(const qs::Error& err) {
  const std::string text = qs::textfmt::toLowerAscii(err.message());
  return text.find("unique") != std::string::npos || text.find("validation_not_unique") != std::string::npos;
}

WaitlistCaptureQueue::WaitlistCaptureQueue(size_t capacity, SaveFunc save, WarnFunc warn,
                                           std::chrono::milliseconds retryDelay)
    : capacity_(capacity), save_(std::move(save)), warn_(std::move(warn)), retryDelay_(retryDelay) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The thread member is declared last and so is destroyed first, which joins the thread while the
// mutex and the containers still exist.
WaitlistCaptureQueue::~WaitlistCaptureQueue() {
  thread_.request_stop();
  cv_.notify_all();
}

bool WaitlistCaptureQueue::enqueue(std::string_view email) {
  const std::string trimmed(qs::textfmt::trimSpace(email));
  const std::string key = qs::textfmt::toLowerAscii(trimmed);
  if (key.empty()) return false;
  {
    std::lock_guard lock(mu_);
    // Checked before the capacity, so a repeat of a pending address is accepted even when the
    // queue is full.
    if (pending_.contains(key)) return true;
    if (jobs_.size() < capacity_) {
      pending_.insert(key);
      jobs_.push_back(trimmed);
      cv_.notify_one();
      return true;
    }
  }
  logDrop();
  return false;
}

void WaitlistCaptureQueue::logDrop() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t next = nextDrop_.load();
  for (;;) {
    if (now < next) return;
    // One thread wins the exchange and warns; a loser reloads next and checks again. A drop warned
    // about at second 1000 silences those up to 1059.
    if (nextDrop_.compare_exchange_weak(next, now + 60)) break;
  }
  warn_("waitlist capture queue saturated; dropping best-effort captures", "");
}

void WaitlistCaptureQueue::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return pending_.empty(); });
}

void WaitlistCaptureQueue::run(std::stop_token stop) {
  for (;;) {
    std::string email;
    {
      std::unique_lock lock(mu_);
      // After a stop request the wait still returns true while jobs remain, so they are popped
      // without a try and logged as failed before the thread ends.
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      email = std::move(jobs_.front());
      jobs_.pop_front();
    }
    bool written = false;
    for (int attempt = 0; attempt < kAttempts && !stop.stop_requested(); ++attempt) {
      auto st = save_(email);
      if (st || waitlistUniqueError(st.error())) {
        written = true;
        break;
      }
      if (attempt + 1 < kAttempts) {
        // Nobody notifies this condition variable: it is a sleep that a stop request cuts short.
        std::mutex sleepMu;
        std::unique_lock sleepLock(sleepMu);
        std::condition_variable_any().wait_for(sleepLock, stop, retryDelay_, [] { return false; });
      }
    }
    // The address is logged cut to the longest an address can be, so
    // whatever reaches the queue costs the log a bounded line.
    if (!written) {
      warn_("waitlist capture failed after retries", qs::apis::cutText(email, qs::validation::kMaxEmailAddressBytes));
    }
    std::lock_guard lock(mu_);
    // The key must be built as in enqueue(), or the address would stay pending and drain() would
    // never return.
    pending_.erase(qs::textfmt::toLowerAscii(email));
    idle_.notify_all();
  }
}

std::shared_ptr<WaitlistCaptureQueue> newWaitlistCaptureQueue(qs::core::App& app) {
  // The queue keeps a reference to the app, which must outlive it. A failed collection lookup
  // counts as a failed try.
  auto save = [&app](const std::string& email) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto waitlist, app.FindCollectionByNameOrId("waitlist"));
    auto record = qs::core::NewRecord(waitlist);
    record->Set("email", email);
    return app.Save(record);
  };
  auto warn = [&app](std::string_view message, std::string_view email) {
    if (email.empty()) {
      app.Logger().Warn(message);
    } else {
      app.Logger().Warn(message, {qs::logger::Attr("email", std::string(email))});
    }
  };
  return std::make_shared<WaitlistCaptureQueue>(WaitlistCaptureQueue::kCapacity, save, warn);
}

}  // namespace tavix::control
