#include "framework/tools/routine/routine.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "framework/tools/routine/plain_log.h"
#include "framework/tools/routine/task_pool.h"

namespace qs::routine {

namespace {

constexpr size_t kMaxStackBytes = 2048;
constexpr int kMaxFrames = 64;

// The calling thread's stack, one frame a line. The exception has already
// unwound to the catch site, so the trace shows the thread that ran the
// work down to the recovery point, not the frame that threw.
std::string stackTrace(size_t limit) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n && out.size() < limit; ++i) {
    out.append(symbols != nullptr ? symbols[i] : "?");
    out.push_back('\n');
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  if (out.size() > limit) out.resize(limit);
  return out;
}

void logRecovered(std::string_view value) {
  std::string first = "[FireAndForget] RECOVERED FROM PANIC: ";
  first.append(value);
  std::string stack = stackTrace(kMaxStackBytes);
  plainLog({first, stack});
}

void runRecovered(std::function<void()>& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    logRecovered(e.what());
  } catch (...) {
    logRecovered("unknown exception");
  }
}

// Counts the wait group down however the work ends.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup* group) : wg(group) {}
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  ~DoneOnExit() {
    if (wg == nullptr) return;
    try {
      wg->Done();
    } catch (...) {  // a wait group counted down by someone else as well
    }
  }

 private:
  WaitGroup* wg;
};

}  // namespace

void FireAndForget(std::function<void()> fn, WaitGroup* wg) {
  if (wg != nullptr) wg->Add(1);
  auto run = [fn = std::move(fn), wg]() mutable {
    DoneOnExit done{wg};
    runRecovered(fn);
    fn = nullptr;  // the work's captures are gone before waiters wake
  };
  auto discard = [wg] { DoneOnExit done{wg}; };
  TaskPool* pool = TaskPool::process();
  if (pool == nullptr) {
    discard();
    return;
  }
  pool->Submit(std::move(run), std::move(discard));
}

}  // namespace qs::routine
