/*
 * Limits how many thumbnail jobs run at once and merges simultaneous jobs for one key. The first
 * caller of run registers a flight, waits in acquire for a worker, works on its own thread and
 * publishes the result, which later callers of that key wait for and return. One mutex guards the
 * flights and the busy count, and is not held while the work runs.
 */
#include "framework/apis/file_api_thumbs.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

namespace qs::apis {

namespace files_detail {

// A positive whole number from the environment.
std::optional<int64_t> positiveEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  // from_chars rejects a leading plus sign, so it is removed first: "+5" gives 5, while "5s" fails
  // because not all of the text is consumed.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace files_detail

thumbGenerator::thumbGenerator(int64_t workers, std::chrono::milliseconds maxWait)
    : workers_(workers < 1 ? 1 : workers), maxWait_(maxWait) {}

Status thumbGenerator::acquire(const std::stop_token& done) {
  const auto deadline = std::chrono::steady_clock::now() + maxWait_;
  std::unique_lock lock(mu_);
  // Returns the predicate's final value, so a worker that is free right at the deadline is still
  // taken.
  const bool free = cv_.wait_until(lock, done, deadline, [this] { return busy_ < workers_; });
  if (!free) {
    if (done.stop_requested()) return fail(ErrCanceled);
    return fail(ErrDeadlineExceeded);
  }
  ++busy_;
  return ok();
}

void thumbGenerator::release() {
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  // Callers waiting for a worker and callers waiting for a flight share this condition variable.
  // Waking just one could pick a caller whose condition is still false.
  cv_.notify_all();
}

Status thumbGenerator::run(const std::string& key, std::stop_token done, const std::function<Status()>& work) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      flight = it->second;
      ++flight->sharers;
      const bool finished = cv_.wait(lock, done, [&flight] { return flight->done; });
      --flight->sharers;
      if (!finished) return fail(ErrCanceled);
      return flight->result;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
  }

  Status result = acquire(done);
  if (result) {
    // The run must end, so that the worker is freed and the callers
    // sharing it wake up, whatever the work does.
    try {
      result = work();
    } catch (const std::exception& ex) {
      result = fail(std::string("thumbnail generation failed: ") + ex.what());
    } catch (...) {
      result = fail("thumbnail generation failed");
    }
    release();
  }

  {
    std::lock_guard lock(mu_);
    flight->result = result;
    flight->done = true;
    --flight->sharers;
    // Removed under the same lock that marks it done, so a later caller starts a new run. Those
    // already waiting hold their own pointer to the flight.
    flights_.erase(key);
  }
  cv_.notify_all();
  return result;
}

size_t thumbGenerator::sharers(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->sharers;
}

int64_t thumbWorkersFromEnv() {
  if (auto v = files_detail::positiveEnv("QS_THUMBS_MAX_WORKERS")) return *v;
  // hardware_concurrency may return 0 when the count is unknown, which still leaves two workers.
  return static_cast<int64_t>(std::thread::hardware_concurrency()) + 2;
}

std::chrono::milliseconds thumbMaxWaitFromEnv() {
  if (auto v = files_detail::positiveEnv("QS_THUMBS_MAX_WAIT")) return std::chrono::seconds(*v);
  return std::chrono::seconds(60);
}

}  // namespace qs::apis
