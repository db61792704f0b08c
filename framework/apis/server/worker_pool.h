#pragma once

// The threads that run handlers. A fixed number of threads take tasks from
// one queue; the queue itself is not capped, because every entry stands for
// a request whose connection already holds it in flight (one per HTTP/1
// connection, at most the stream limit per HTTP/2 connection), so the open
// connections bound it.
//
// Waking a sleeping thread costs a system call on both sides and a context
// switch, the biggest part of a small request's cost. So:
// - a task wakes a sleeper only when no awake thread is free to take it (a
//   thread busy in a slow handler does not count as free);
// - the sleeper woken is the one that went to sleep last, so under load the
//   same few warm threads do the work while the rest of the pool waits for
//   handlers that block;
// - one idle thread at a time spins for a few microseconds before it
//   sleeps, yielding its core now and then: the next task usually finds it
//   awake.
//
// A task that waits a long time on something other than the CPU (a write
// waiting for the sync of its commit) says so with a routine::
// BlockingRegion. While it waits it does not count against the pool's
// threads: another thread takes queued tasks, started when none is spare,
// up to `spareThreads` beyond the pool's size; when the wait ends the task
// runs on and its slot is the pool's again. So requests that wait on the
// disk neither hold back the rest nor limit how many of them wait at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qs::apis::server {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // `spareThreads` < 0: four times `threads`, at least 64.
  explicit WorkerPool(int threads, std::chrono::microseconds spin = std::chrono::microseconds(50),
                      int spareThreads = -1);
  // Runs the tasks still queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; it runs on one of the pool's threads. A task must not
  // throw.
  void submit(Task task);
  // Queues a task without waking a thread for it; the caller promises a
  // wakeIfNeeded soon (an I/O thread calls it once after the events it is
  // handling in a batch, by when a spinning thread may have taken them).
  void submitQuietly(Task task);
  // Wakes sleepers for tasks no free thread will take.
  void wakeIfNeeded();

  // The pool's size: how many tasks run at once outside blocking regions.
  [[nodiscard]] int threads() const { return limit_; }
  // Threads started so far, the spare ones included.
  [[nodiscard]] int startedThreads();
  // Waits until no task is queued or running, at most until `deadline`;
  // whether the pool went idle.
  [[nodiscard]] bool waitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  // Where one sleeping thread waits to be woken.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  void run(Sleeper& self);
  // Starts one more thread; the caller holds mu_.
  void startThreadLocked();
  // A task on one of the pool's threads entered or left a blocking region.
  void enterBlocking();
  void leaveBlocking();
  // Whether a thread may take a task now: fewer than the pool's size run
  // outside blocking regions.
  [[nodiscard]] bool mayTakeLocked() const { return running_ - blocked_ < limit_; }
  // Whether queued tasks want another thread woken: more queued than free
  // threads, and room for one more to run.
  [[nodiscard]] bool wantsThreadLocked() const {
    return static_cast<int>(queue_.size()) > free_ && running_ - blocked_ + free_ < limit_;
  }
  // Spins while no task is queued, up to the spin time; true when one is.
  bool spinForTask();
  // Takes the last sleeper off the stack; the caller notifies it after
  // unlocking. Null when none sleeps.
  Sleeper* popSleeperLocked();

  const std::chrono::microseconds spin_;
  const int limit_;
  const int maxThreads_;
  std::mutex mu_;
  std::deque<Task> queue_;           // guarded by mu_
  std::vector<Sleeper*> sleeping_;   // guarded by mu_, the last one slept last
  int free_ = 0;                     // threads awake and between tasks, guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  int running_ = 0;                  // tasks being run, guarded by mu_
  int blocked_ = 0;                  // of those, inside a blocking region, guarded by mu_
  std::condition_variable idle_;     // running_ and queue_ both went to zero
  std::atomic<size_t> queued_{0};    // queue_.size(), readable without the lock
  std::atomic<bool> spinning_{false};
  std::vector<std::unique_ptr<Sleeper>> sleepers_;  // guarded by mu_, one per thread
  std::vector<std::thread> threads_;                // guarded by mu_ (grows while running)
};

}  // namespace qs::apis::server
