#include "framework/tools/filesystem/s3/task_group.h"

#include <exception>
#include <string>

namespace qs::filesystem::s3 {

void TaskGroup::Go(std::function<Status()> task) {
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return running_ < limit_; });
    ++running_;
  }
  threads_.emplace_back([this, task = std::move(task)] {
    Status result = ok();
    try {
      result = task();
    } catch (const std::exception& e) {
      result = fail(std::string("task failed: ") + e.what());
    } catch (...) {
      result = fail("task failed with an unknown exception");
    }
    std::lock_guard lock(mu_);
    if (!result && !firstError_) firstError_ = result.error();
    --running_;
    freed_.notify_all();
  });
}

Status TaskGroup::Wait() {
  joinAll();
  std::lock_guard lock(mu_);
  if (firstError_) return fail(*firstError_);
  return ok();
}

void TaskGroup::joinAll() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace qs::filesystem::s3
