#pragma once

// How the file API makes thumbnails on demand: at most a fixed number of
// generations run at once across all requests (a request waits a bounded
// time for a free worker), and concurrent requests for the same missing
// thumbnail share one generation and its result.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::apis {

class thumbGenerator {
 public:
  // `workers` below 1 counts as 1.
  thumbGenerator(int64_t workers, std::chrono::milliseconds maxWait);

  // Runs `work` for `key` on the calling thread once a worker is free,
  // unless a run for `key` is already in flight: then waits for that run
  // and returns its result. The first caller waits at most maxWait (or
  // until `done` is requested) for a worker and then fails with
  // ErrDeadlineExceeded (or ErrCanceled) without running `work`; a caller
  // sharing a run stops waiting with ErrCanceled when its own `done` is
  // requested. Once a run finished, the next call for `key` starts anew.
  [[nodiscard]] Status run(const std::string& key, std::stop_token done, const std::function<Status()>& work);

  // The number of callers attached to the run in flight for `key`, 0 when
  // there is none.
  [[nodiscard]] size_t sharers(std::string_view key) const;

  [[nodiscard]] int64_t workers() const { return workers_; }
  [[nodiscard]] std::chrono::milliseconds maxWait() const { return maxWait_; }

 private:
  struct Flight {
    bool done = false;
    Status result;
    size_t sharers = 1;
  };

  [[nodiscard]] Status acquire(const std::stop_token& done);
  void release();

  const int64_t workers_;
  const std::chrono::milliseconds maxWait_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a worker was released or a run finished
  int64_t busy_ = 0;                                          // guarded by mu_
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;  // guarded by mu_
};

// The worker count and the wait from the environment: QS_THUMBS_MAX_WORKERS
// (default: the processors plus 2) and QS_THUMBS_MAX_WAIT in seconds
// (default 60); a value that is missing, not a whole number or below 1
// gives the default.
[[nodiscard]] int64_t thumbWorkersFromEnv();
[[nodiscard]] std::chrono::milliseconds thumbMaxWaitFromEnv();

}  // namespace qs::apis
