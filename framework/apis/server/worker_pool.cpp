#include "framework/apis/server/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <utility>

#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/routine/blocking_region.h"
#include "framework/tools/routine/thread_cpu_time.h"

namespace qs::apis::server {

namespace {

inline void workerCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Handlers are throughput work; the I/O threads, which every request and
// answer passes through, are not. With more runnable handlers than cores, a
// woken I/O thread would otherwise wait behind them for its turn (the
// tail of every request grows with the handlers' count). As batch threads
// the workers keep their full share of the CPU but no longer preempt on
// waking, and the I/O threads preempt them. Where the system refuses the
// policy the workers stay as they are.
void markAsBatchWork() {
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

routine::FairQueueOptions queueOptions(int threads) {
  // Half the threads (at least one) are kept from any one client: on a
  // small machine the threads outnumber the cores, and every task of one
  // client that runs takes its share of the CPU from the others' tasks.
  // A client may have twice the pool's size waiting (at least eight).
  // One whose requests have not ended yet stands as one that used 100 ms
  // of CPU lately (a tenth of a core over the second of the half-life):
  // after a user whose few requests a second take a millisecond each,
  // before a client whose requests took much more.
  const int kept = std::max(1, threads / 2);
  return {.halfLife = std::chrono::seconds(1),
          .maxQueuedPerClient = static_cast<size_t>(std::max(8, 2 * threads)),
          .maxRunningPerClient = static_cast<size_t>(std::max(1, threads - kept)),
          .newClientUse = std::chrono::milliseconds(100)};
}

// The task a pool's thread runs, for its blocking hooks: whom it runs for.
struct CurrentTask {
  routine::FairQueue<WorkerPool::Task>::Client* client = nullptr;
  std::chrono::steady_clock::time_point pausedAt{};  // while in a blocking region
};
thread_local CurrentTask currentTask;

}  // namespace

WorkerPool::WorkerPool(int threads, std::chrono::microseconds spin, int spareThreads)
    : spin_(spin),
      limit_(threads),
      maxThreads_(threads + (spareThreads >= 0 ? spareThreads : std::max(64, 4 * threads))),
      queue_(queueOptions(threads)) {
  std::lock_guard lock(mu_);
  sleepers_.reserve(static_cast<size_t>(threads));
  threads_.reserve(static_cast<size_t>(threads));
  sleeping_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) startThreadLocked();
}

void WorkerPool::startThreadLocked() {
  sleepers_.push_back(std::make_unique<Sleeper>());
  threads_.emplace_back([this, s = sleepers_.back().get()] {
    markAsBatchWork();
    // Whatever a handler logs only joins the log's buffer: a batch it
    // fills is written by the log's own flush thread, so a slow or stuck
    // log store never holds a request.
    logger::DeferBatchWrites deferred;
    routine::setBlockingHooks({.enter = [](void* pool) { static_cast<WorkerPool*>(pool)->enterBlocking(); },
                               .leave = [](void* pool) { static_cast<WorkerPool*>(pool)->leaveBlocking(); },
                               .owner = this});
    run(*s);
  });
}

int WorkerPool::startedThreads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::enterBlocking() {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    ++blocked_;
    currentTask.pausedAt = std::chrono::steady_clock::now();
    queue_.pause(currentTask.client, currentTask.pausedAt);
    if (wantsThreadLocked()) wake = popSleeperLocked();
    // A spare thread ready for what comes while this task waits.
    if (wake == nullptr && sleeping_.empty() && !stopping_ && static_cast<int>(threads_.size()) < maxThreads_) {
      startThreadLocked();
    }
  }
  if (wake != nullptr) wake->cv.notify_one();
}

void WorkerPool::leaveBlocking() {
  // The task runs on; until the count is below the pool's size again, the
  // threads that end tasks take no new ones.
  std::lock_guard lock(mu_);
  --blocked_;
  queue_.resume(currentTask.client, currentTask.pausedAt);
}

WorkerPool::~WorkerPool() {
  std::vector<Sleeper*> wake;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake.swap(sleeping_);
    for (Sleeper* s : wake) s->woken = true;
  }
  for (Sleeper* s : wake) s->cv.notify_one();
  // No thread starts once stopping_ is set.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

WorkerPool::Sleeper* WorkerPool::popSleeperLocked() {
  if (sleeping_.empty()) return nullptr;
  Sleeper* s = sleeping_.back();
  sleeping_.pop_back();
  s->woken = true;
  ++free_;  // counted as free from now on, so one task wakes one thread
  return s;
}

void WorkerPool::queueLocked(const std::string& client, Task& task) {
  (void)queue_.push(client, task, true);
  queued_.store(queue_.ready(), std::memory_order_release);
  // Every thread taken, most of them by tasks waiting elsewhere: a task of
  // a client with nothing else in progress gets a thread of its own
  // beyond the spare ones (it comes first: its client has the fewest in
  // progress), so that a flood of requests stuck behind others' work does
  // not keep it from the handlers.
  if (!client.empty() && !stopping_ && sleeping_.empty() && free_ == 0 &&
      static_cast<int>(threads_.size()) >= maxThreads_ && static_cast<int>(threads_.size()) < maxThreads_ + limit_ &&
      wantsThreadLocked() && queue_.inProgressOf(client) == 0) {
    startThreadLocked();
  }
}

void WorkerPool::submit(const std::string& client, Task task) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    queueLocked(client, task);
    // Free threads (a spinning one among them) take the task on their own;
    // waking one more would only cost a system call.
    if (wantsThreadLocked()) wake = popSleeperLocked();
  }
  if (wake != nullptr) wake->cv.notify_one();
}

void WorkerPool::submitQuietly(const std::string& client, Task task) {
  std::lock_guard lock(mu_);
  queueLocked(client, task);
}

bool WorkerPool::admits(const std::string& client) {
  std::lock_guard lock(mu_);
  return queue_.admits(client);
}

void WorkerPool::wakeIfNeeded() {
  std::vector<Sleeper*> wake;
  {
    std::lock_guard lock(mu_);
    while (wantsThreadLocked()) {
      Sleeper* s = popSleeperLocked();
      if (s == nullptr) break;
      wake.push_back(s);
    }
  }
  for (Sleeper* s : wake) s->cv.notify_one();
}

bool WorkerPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0 && queue_.empty(); });
}

bool WorkerPool::spinForTask() {
  if (spin_.count() <= 0 || spinning_.exchange(true, std::memory_order_acq_rel)) return false;
  auto until = std::chrono::steady_clock::now() + spin_;
  bool found = false;
  for (int i = 0;; ++i) {
    if (queued_.load(std::memory_order_acquire) > 0) {
      found = true;
      break;
    }
    workerCpuRelax();
    if ((i & 63) == 63) {
      if (std::chrono::steady_clock::now() >= until) break;
      // The I/O threads may need this core to produce the next task.
      std::this_thread::yield();
    }
  }
  spinning_.store(false, std::memory_order_release);
  return found;
}

void WorkerPool::run(Sleeper& self) {
  std::unique_lock lock(mu_);
  ++free_;
  for (;;) {
    if (queue_.ready() == 0 && !stopping_) {
      lock.unlock();
      spinForTask();
      lock.lock();
    }
    // Checked under the lock after spinning: submit counts this thread as
    // free until it sleeps, so a task queued meanwhile is seen here. A
    // thread beyond the pool's size (while others wait in blocking
    // regions) sleeps too, as do threads while every waiting task's client
    // runs as many as it may.
    while (!stopping_ && !taskForThreadLocked()) {
      --free_;
      self.woken = false;
      sleeping_.push_back(&self);
      self.cv.wait(lock, [&] { return self.woken; });
      // Whoever woke this thread took it off the stack and counted it as
      // free.
    }
    if (queue_.empty()) return;  // stopping and nothing left
    auto taken = queue_.pop(stopping_);
    queued_.store(queue_.ready(), std::memory_order_release);
    if (!taken) continue;
    --free_;
    ++running_;
    // More work than the free threads: another one should come.
    Sleeper* more = wantsThreadLocked() ? popSleeperLocked() : nullptr;
    lock.unlock();
    if (more != nullptr) more->cv.notify_one();
    const auto cost = runTask(*taken);
    lock.lock();
    // The client's next task may be ready now: this thread takes it.
    queue_.finished(taken->client, cost, std::chrono::steady_clock::now());
    queued_.store(queue_.ready(), std::memory_order_release);
    ++free_;
    if (--running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

std::chrono::nanoseconds WorkerPool::runTask(routine::FairQueue<Task>::Taken& taken) {
  if (taken.client == nullptr) {
    taken.item();
    taken.item = nullptr;  // whatever the task holds goes before the lock is taken again
    return {};
  }
  // What the task took is its thread's CPU time: the same on a loaded
  // machine as on a quiet one. Its waits in blocking regions (a write's
  // sync) hold no thread of the pool and are not counted: with them, a
  // client that writes looked heavier than one flooding reads.
  currentTask = {.client = taken.client};
  const auto cpuBefore = routine::threadCpuTime();
  taken.item();
  taken.item = nullptr;
  const auto cost = routine::threadCpuTime() - cpuBefore;
  currentTask = {};
  return cost;
}

}  // namespace qs::apis::server
