#include "framework/apis/server/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/tools/osutils/usable_cores.h"

namespace qs::apis::server {

namespace {

// How long a burst must have been over before its trim.
constexpr std::chrono::milliseconds kQuietSpell{100};

struct TrimState {
  std::mutex mu;
  int active = 0;           // handlers with a body, guarded by mu
  bool largeSeen = false;   // a large body since the last trim, guarded by mu
  std::chrono::steady_clock::time_point lastTrim{};  // guarded by mu
  // Work since the last quiet trim, counted without the lock on the hot
  // paths: closed connections and handled bodies.
  std::atomic<uint64_t> closed{0};
  std::atomic<uint64_t> bodies{0};
  std::atomic<bool> largePending{false};
  std::condition_variable_any due;  // a trim became due, under mu
};

TrimState& trimState() {
  static TrimState state;
  return state;
}

void wakeTrimmer(TrimState& s) {
  { std::lock_guard lock(s.mu); }
  s.due.notify_all();
}

void runTrimmer(std::stop_token stop) {
  TrimState& s = trimState();
  auto due = [&s] {
    return s.closed.load(std::memory_order_relaxed) >= kTrimAfterConnections ||
           s.largePending.load(std::memory_order_relaxed);
  };
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(s.mu);
      if (!s.due.wait(lock, stop, due)) return;
    }
    // Wait for a spell in which nothing was closed nor handled.
    for (;;) {
      uint64_t closed = s.closed.load(std::memory_order_relaxed);
      uint64_t bodies = s.bodies.load(std::memory_order_relaxed);
      {
        std::unique_lock lock(s.mu);
        (void)s.due.wait_for(lock, stop, kQuietSpell, [] { return false; });
        if (stop.stop_requested()) return;
        if (s.active > 0) continue;
      }
      if (closed == s.closed.load(std::memory_order_relaxed) && bodies == s.bodies.load(std::memory_order_relaxed)) {
        break;
      }
    }
    s.closed.store(0, std::memory_order_relaxed);
    s.largePending.store(false, std::memory_order_relaxed);
    ::malloc_trim(0);
  }
}

// The one trimmer thread of the process and the handles that keep it.
struct TrimmerThread {
  std::mutex mu;
  int handles = 0;      // guarded by mu
  std::jthread thread;  // runs while handles > 0, guarded by mu
};

TrimmerThread& trimmerThread() {
  // The state first, so that it outlives a thread still running at exit.
  (void)trimState();
  static TrimmerThread t;
  return t;
}

}  // namespace

void capAllocatorArenas(int threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    // More arenas than threads that allocate at the same moment only keep
    // more free memory: one per core (twice, for threads that block) is
    // enough to keep the lock on an arena uncontended.
    const int cores = osutils::UsableCores();
    ::mallopt(M_ARENA_MAX, std::clamp(threads, 2, 2 * cores));
  });
}

void bodyHandlerStarted() {
  TrimState& s = trimState();
  std::lock_guard lock(s.mu);
  ++s.active;
}

void bodyHandlerDone(uint64_t bodyBytes) {
  TrimState& s = trimState();
  s.bodies.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(s.mu);
    --s.active;
    if (bodyBytes >= kTrimAfterBodyBytes) {
      s.largeSeen = true;
      // What the handlers free after this one goes back once all is quiet.
      s.largePending.store(true, std::memory_order_relaxed);
      s.due.notify_all();
    }
    auto now = std::chrono::steady_clock::now();
    if (!s.largeSeen || (s.active > 0 && now - s.lastTrim < std::chrono::seconds(1))) return;
    s.largeSeen = false;
    s.lastTrim = now;
  }
  ::malloc_trim(0);
}

void connectionLeft() {
  TrimState& s = trimState();
  if (s.closed.fetch_add(1, std::memory_order_relaxed) + 1 == kTrimAfterConnections) wakeTrimmer(s);
}

QuietTrimmer::QuietTrimmer() {
  TrimmerThread& t = trimmerThread();
  std::lock_guard lock(t.mu);
  if (t.handles++ == 0) t.thread = std::jthread(runTrimmer);
}

QuietTrimmer::~QuietTrimmer() {
  TrimmerThread& t = trimmerThread();
  std::lock_guard lock(t.mu);
  if (--t.handles > 0) return;
  // Joined under the lock, so that a handle taken meanwhile starts a
  // thread only once this one is gone: the two would both trim.
  t.thread.request_stop();
  t.thread.join();
}

}  // namespace qs::apis::server
