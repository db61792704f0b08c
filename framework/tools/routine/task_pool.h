#pragma once

// A bounded pool of threads for background work that nobody waits on.
// Threads start on demand, up to a cap; tasks beyond the cap wait in a queue
// (first in, first out) until a thread is free; a thread idle for a while
// exits, so a quiet process holds no threads. The pool is joined when it is
// destroyed: queued tasks that never started are discarded (their discard
// callback runs instead) and running tasks are waited for.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs::routine {

class TaskPool {
 public:
  using Task = std::function<void()>;

  struct Options {
    // Background work here is mostly blocking (mail, disk, network, SQLite)
    // rather than CPU-bound, so the cap is set by what blocked threads cost
    // (a stack each), not by the number of cores: 64 covers every cron job
    // and mail burst of one process with room to spare.
    size_t maxThreads = 64;
    // Cron ticks come once a minute; a thread kept 30 s covers bursts
    // without holding threads through quiet minutes.
    std::chrono::milliseconds idleTimeout{30'000};
  };

  TaskPool() : TaskPool(Options{}) {}
  explicit TaskPool(Options opts);
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` and returns at once. An exception escaping `task` is
  // swallowed (callers that care catch it inside). When the pool is shutting
  // down, or shuts down before the task starts, `onDiscard` runs instead.
  void Submit(Task task, Task onDiscard = nullptr);

  // Live threads (busy or idle) and tasks waiting for a thread.
  [[nodiscard]] size_t threadCount() const;
  [[nodiscard]] size_t queuedCount() const;

  // The process-wide pool, joined at process exit. Returns null once it has
  // been destroyed (work submitted from static destructors after that point
  // must be discarded by the caller).
  [[nodiscard]] static TaskPool* process();

 private:
  struct Entry {
    Task task;
    Task onDiscard;
  };

  void workerLoop();
  void retireSelfLocked();
  std::vector<std::thread> takeRetiredLocked();

  const Options opts_;

  mutable std::mutex mu_;
  std::condition_variable wake_;                          // work queued or stopping
  std::deque<Entry> queue_;                               // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> live_; // guarded by mu_
  std::vector<std::thread> retired_;  // exited on idleness, not yet joined; guarded by mu_
  size_t idle_ = 0;      // threads waiting for work; guarded by mu_
  size_t starting_ = 0;  // threads spawned that have not yet looked for work; guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace qs::routine
