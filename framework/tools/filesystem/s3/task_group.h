#pragma once

// A group of tasks that run on their own threads, at most `limit` at once,
// and whose Wait gives the first error any task returned. A failing task
// does not stop the others. Every thread is joined by Wait (or by the
// destructor), so no task outlives the group.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::filesystem::s3 {

class TaskGroup {
 public:
  explicit TaskGroup(int limit) : limit_(limit < 1 ? 1 : limit) {}
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task; blocks while `limit` tasks are running.
  void Go(std::function<Status()> task);
  // Waits for every task; the first error returned, if any.
  [[nodiscard]] Status Wait();

 private:
  void joinAll();

  const int limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  int running_ = 0;                  // guarded by mu_
  std::optional<Error> firstError_;  // guarded by mu_
  std::vector<std::thread> threads_;  // touched only by the thread that calls Go and Wait
};

}  // namespace qs::filesystem::s3
