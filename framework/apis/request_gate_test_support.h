#pragma once

// For tests of requests that race: a start line that lets every request
// go at once, and a gate in a request hook that makes the races as bad as
// they can be. The gate holds every request that reached it until all have
// (so each has read what it will change), then lets the one marked first
// through and holds the others until it has saved. A request that reaches
// the hook while it holds the database's write is counted but not held:
// the others could not get past their own reads meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis::testing {

// The header that marks the request a gate lets through first.
inline constexpr std::string_view kGateFirstHeader = "X-Test-First";

class RequestGate {
 public:
  explicit RequestGate(int requests) : requests_(requests) {}

  // Runs `next` (the rest of the hook chain) for a request, held as above.
  [[nodiscard]] Status pass(const core::RequestEvent& e, bool first, const std::function<Status()>& next) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    if (!e.App->IsTransactional()) {
      // Bounded: a request that never comes must not hang the test.
      cv_.wait_for(lock, kMaxHold, [this] { return arrived_ >= requests_; });
      if (!first) cv_.wait_for(lock, kMaxHold, [this] { return firstDone_; });
    }
    lock.unlock();
    Status st = next();
    if (first) {
      lock.lock();
      firstDone_ = true;
      cv_.notify_all();
    }
    return st;
  }

 private:
  static constexpr std::chrono::seconds kMaxHold{10};

  const int requests_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;         // guarded by mu_
  bool firstDone_ = false;  // guarded by mu_
};

// Runs call(0) ... call(n - 1) on threads of their own, started together;
// returns their results in that order.
template <typename Call>
auto runTogether(size_t n, const Call& call) {
  std::vector<std::invoke_result_t<const Call&, size_t>> results(n);
  std::latch start(static_cast<std::ptrdiff_t>(n));
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = call(i);
      });
    }
  }
  return results;
}

// The same for a list of calls.
template <typename T>
std::vector<T> runTogether(const std::vector<std::function<T()>>& calls) {
  return runTogether(calls.size(), [&](size_t i) { return calls[i](); });
}

}  // namespace qs::apis::testing
