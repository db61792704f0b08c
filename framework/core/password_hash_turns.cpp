/*
 * Bounds how many password hashes run at once with a counter and a fair queue under one mutex.
 * take() queues a waiter on the caller's stack, has grantLocked() hand out free turns, and sleeps
 * only if its own waiter got none. The Turn it returns notes the thread's CPU clock; its
 * destructor calls giveBack(), which charges the difference and grants again. A Turn must
 * therefore end on the thread that took it.
 */
#include "framework/core/password_hash_turns.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "framework/core/write_transaction_thread.h"
#include "framework/tools/osutils/usable_cores.h"
#include "framework/tools/routine/blocking_region.h"
#include "framework/tools/routine/thread_cpu_time.h"

namespace qs::core {

namespace {

// A client's hashes waiting past this many hold their handler threads.
constexpr size_t kReleasedWaitsPerClient = 2;

// 1 or 2 slots give a client 1 turn, 4 give 3 and 8 give 6.
routine::FairQueueOptions turnOptions(int slots) {
  // With several turns, one client takes at most three quarters of them.
  return {.halfLife = std::chrono::seconds(2),
          .maxRunningPerClient = static_cast<size_t>(std::max(1, slots - std::max(1, slots / 4)))};
}

}  // namespace

PasswordHashTurns::PasswordHashTurns(int slots) : slots_(std::max(1, slots)), queue_(turnOptions(slots_)) {}

PasswordHashTurns::Turn::Turn(PasswordHashTurns& owner, routine::FairQueue<Waiter*>::Client* client,
                              std::string key)
    : owner_(owner), client_(client), key_(std::move(key)), cpuAtStart_(routine::threadCpuTime()) {}

PasswordHashTurns::Turn::~Turn() { owner_.giveBack(client_, key_, routine::threadCpuTime() - cpuAtStart_); }

PasswordHashTurns::Turn PasswordHashTurns::take(const std::string& client) {
  if (threadHoldsWriter()) {
    std::lock_guard lock(mu_);
    ++running_;
    ++takenHoldingWriter_;
    return Turn(*this, nullptr, client);
  }
  Waiter self;
  std::unique_ptr<routine::BlockingRegion> region;  // ends once the turn is ours, without the lock
  std::unique_lock lock(mu_);
  // Counted before the push, so without this hash: a client's first two waiters release their
  // slots, the third finds 2 queued and does not.
  const bool release = queue_.queuedOf(client) < kReleasedWaitsPerClient;
  Waiter* item = &self;
  (void)queue_.push(client, item, true);
  grantLocked();
  if (!self.granted) {
    if (release) {
      // Entering may start a thread: not under the lock.
      lock.unlock();
      region = std::make_unique<routine::BlockingRegion>();
      lock.lock();
    }
    // The turn may have been granted while the lock was let go above; the predicate sees that and
    // does not sleep.
    self.cv.wait(lock, [&] { return self.granted; });
    lock.unlock();
  }
  return Turn(*this, self.client, self.client == nullptr ? std::string() : self.client->key());
}

void PasswordHashTurns::grantLocked() {
  // Turns taken while holding the writer can push running_ above slots_: with 1 slot and 2
  // running, the first one given back frees nothing.
  while (running_ < slots_) {
    auto next = queue_.pop();
    if (!next) return;
    ++running_;
    next->item->client = next->client;
    next->item->granted = true;
    // Under the lock: the waiter, on its own stack, cannot go before.
    next->item->cv.notify_one();
  }
}

void PasswordHashTurns::giveBack(routine::FairQueue<Waiter*>::Client* client, const std::string& key,
                                 std::chrono::nanoseconds cost) {
  std::lock_guard lock(mu_);
  --running_;
  const auto now = std::chrono::steady_clock::now();
  if (client != nullptr) {
    queue_.finished(client, cost, now);
  } else {
    queue_.charge(key, cost, now);
  }
  grantLocked();
}

int PasswordHashTurns::running() {
  std::lock_guard lock(mu_);
  return running_;
}

uint64_t PasswordHashTurns::takenHoldingWriter() {
  std::lock_guard lock(mu_);
  return takenHoldingWriter_;
}

size_t PasswordHashTurns::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

PasswordHashTurns& passwordHashTurns() {
  static PasswordHashTurns turns(osutils::UsableCores() / 2);
  return turns;
}

}  // namespace qs::core
