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
// Tasks are shared between clients (a request's client network, as
// clientNetworkOf): when tasks wait, the next thread to take one takes the
// server's own first, then the task of the waiting client that used the
// workers least lately (routine::FairQueue), by what its tasks really
// took: the thread's CPU time. One client runs at most half the threads at once (the other
// half stays for the others' next tasks, and their CPU share), and while anyone
// else has work with the pool and it used more than twice their average,
// it may have at most twice the pool's size of tasks waiting: its sessions
// refuse a further request (admits) as a busy server. So one client's flood of requests, however cheap each, never
// makes another client's request wait behind it.
//
// A task that waits a long time on something other than the CPU (a write
// waiting for the sync of its commit) says so with a routine::
// BlockingRegion. While it waits it does not count against the pool's
// threads: another thread takes queued tasks, started when none is spare,
// up to `spareThreads` beyond the pool's size; when the wait ends the task
// runs on and its slot is the pool's again. Past those, a task of a client
// with nothing else in progress still gets a thread (up to the pool's size
// more), and those threads take no other tasks while the rest are taken:
// its turn comes first, as the client with the fewest tasks in progress
// goes first (routine::FairQueue). So requests that wait on the
// disk neither hold back the rest nor limit how many of them wait at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/tools/routine/fair_queue.h"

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

  // Queues a task; it runs on one of the pool's threads. `client` is whom
  // it runs for (empty: the server's own work). A task must not throw.
  void submit(Task task) { submit(std::string(), std::move(task)); }
  void submit(const std::string& client, Task task);
  // Queues a task without waking a thread for it; the caller promises a
  // wakeIfNeeded soon (an I/O thread calls it once after the events it is
  // handling in a batch, by when a spinning thread may have taken them).
  void submitQuietly(const std::string& client, Task task);
  // Whether a task of `client` is welcome now: false while the client has
  // as many tasks waiting as it may and others have work with the pool
  // (the caller then answers that the server is busy). Asked before the
  // task is submitted, so that a request refused costs no more than that;
  // tasks submitted from several threads at once may pass the bound by
  // that many.
  [[nodiscard]] bool admits(const std::string& client);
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
    return static_cast<int>(queue_.ready()) > free_ && running_ - blocked_ + free_ < limit_;
  }
  // Whether a thread finds a task it may take: one of the pool's threads
  // is free under its size, and a task is ready (not held back by its
  // client's bound). With as many tasks in progress as the pool and its
  // spare threads hold, the threads past those take only the tasks of
  // clients with nothing in progress (and the server's own): otherwise
  // the first tasks of a flood take them at its start, and they stay
  // taken by the flood's next ones.
  [[nodiscard]] bool taskForThreadLocked() const {
    return queue_.ready() > 0 && mayTakeLocked() &&
           (running_ < maxThreads_ || stopping_ || queue_.readyWithNothingInProgress());
  }
  void queueLocked(const std::string& client, Task& task);
  // Runs one task taken from the queue, without the lock; what it took,
  // for its client's account.
  std::chrono::nanoseconds runTask(routine::FairQueue<Task>::Taken& taken);
  // Spins while no task is queued, up to the spin time; true when one is.
  bool spinForTask();
  // Takes the last sleeper off the stack; the caller notifies it after
  // unlocking. Null when none sleeps.
  Sleeper* popSleeperLocked();

  const std::chrono::microseconds spin_;
  const int limit_;
  const int maxThreads_;
  std::mutex mu_;
  routine::FairQueue<Task> queue_;   // guarded by mu_
  std::vector<Sleeper*> sleeping_;   // guarded by mu_, the last one slept last
  int free_ = 0;                     // threads awake and between tasks, guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  int running_ = 0;                  // tasks being run, guarded by mu_
  int blocked_ = 0;                  // of those, inside a blocking region, guarded by mu_
  std::condition_variable idle_;     // running_ and queue_ both went to zero
  std::atomic<size_t> queued_{0};    // queue_.ready(), readable without the lock
  std::atomic<bool> spinning_{false};
  std::vector<std::unique_ptr<Sleeper>> sleepers_;  // guarded by mu_, one per thread
  std::vector<std::thread> threads_;                // guarded by mu_ (grows while running)
};

}  // namespace qs::apis::server
