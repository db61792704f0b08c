#include "framework/tools/routine/task_pool.h"

#include <atomic>
#include <cxxabi.h>

namespace qs::routine {

namespace {

void runGuarded(TaskPool::Task& task) {
  try {
    task();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
  }
}

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    // A task that ends the process from a pool thread destroys the pool on
    // that very thread; it cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// Trivially destructible, so it stays readable through static destruction.
constinit std::atomic<bool> processPoolGone{false};

TaskPool::Options withAtLeastOneThread(TaskPool::Options opts) {
  if (opts.maxThreads == 0) opts.maxThreads = 1;
  return opts;
}

struct ProcessPool {
  TaskPool pool;
  ~ProcessPool() { processPoolGone.store(true); }
};

}  // namespace

TaskPool::TaskPool(Options opts) : opts_(withAtLeastOneThread(opts)) {}

TaskPool::~TaskPool() {
  std::deque<Entry> discarded;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    discarded.swap(queue_);
  }
  wake_.notify_all();
  for (auto& e : discarded) {
    if (e.onDiscard) runGuarded(e.onDiscard);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads = takeRetiredLocked();
    for (auto& [id, t] : live_) threads.push_back(std::move(t));
    live_.clear();
  }
  joinAll(threads);
}

void TaskPool::Submit(Task task, Task onDiscard) {
  std::vector<std::thread> retired;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      if (onDiscard) runGuarded(onDiscard);
      return;
    }
    queue_.push_back(Entry{std::move(task), std::move(onDiscard)});
    retired = takeRetiredLocked();
    // Every queued task is matched by a waiting or starting thread, or a new
    // thread is started for it while the cap allows.
    if (queue_.size() <= idle_ + starting_) {
      wake_.notify_one();
    } else if (live_.size() < opts_.maxThreads) {
      ++starting_;
      std::thread t([this] { workerLoop(); });
      live_.emplace(t.get_id(), std::move(t));
    }
  }
  joinAll(retired);
}

size_t TaskPool::threadCount() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

size_t TaskPool::queuedCount() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TaskPool::workerLoop() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    bool hasWork = wake_.wait_for(lock, opts_.idleTimeout,
                                  [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;  // the destructor joins this thread
    if (!hasWork) {
      // Join the threads that retired before this one, so at most one
      // finished thread at a time holds on to its stack.
      std::vector<std::thread> earlier = takeRetiredLocked();
      retireSelfLocked();
      lock.unlock();
      joinAll(earlier);
      return;
    }
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runGuarded(entry.task);
    // Release the task's captures before taking the lock: their destructors
    // may submit work themselves.
    entry = Entry{};
    lock.lock();
  }
}

void TaskPool::retireSelfLocked() {
  auto it = live_.find(std::this_thread::get_id());
  if (it == live_.end()) return;
  retired_.push_back(std::move(it->second));
  live_.erase(it);
}

std::vector<std::thread> TaskPool::takeRetiredLocked() {
  std::vector<std::thread> out;
  out.swap(retired_);
  return out;
}

TaskPool* TaskPool::process() {
  if (processPoolGone.load()) return nullptr;
  static ProcessPool instance;
  return &instance.pool;
}

}  // namespace qs::routine
