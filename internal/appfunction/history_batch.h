#pragma once

// Group commit of the history rows of HTTP-triggered calls: a call that
// finishes while another call's rows are being written waits and goes into
// the next transaction together with every other call that finished
// meanwhile, so many concurrent calls share one commit on the app's single
// writer. Each call still returns only once its own row's transaction has
// ended.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/tools/errors/error.h"

namespace tavix::appfunction {

template <class Entry>
class GroupCommit {
 public:
  using WriteBatch = std::function<qs::Status(const std::vector<const Entry*>&)>;

  // Writes `entry` with whatever else is waiting, through `writeBatch`; the
  // batch's outcome.
  qs::Status write(const Entry& entry, const WriteBatch& writeBatch) {
    Waiting w{&entry, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&w);
    while (!w.done) {
      if (writing_) {
        cv_.wait(lock);
        continue;
      }
      writing_ = true;
      std::vector<Waiting*> batch = std::exchange(queue_, {});
      lock.unlock();
      std::vector<const Entry*> entries;
      entries.reserve(batch.size());
      for (auto* b : batch) entries.push_back(b->entry);
      const qs::Status st = writeBatch(entries);
      lock.lock();
      for (auto* b : batch) b->done = st;
      writing_ = false;
      cv_.notify_all();
    }
    return *w.done;
  }

 private:
  struct Waiting {
    const Entry* entry;
    std::optional<qs::Status> done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiting*> queue_;  // guarded by mu_
  bool writing_ = false;         // guarded by mu_
};

}  // namespace tavix::appfunction
