#include "framework/apis/server/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace qs::apis::server {

namespace {

std::atomic<int64_t> lastTrimMs{0};

}  // namespace

void returnMemoryAfterBody(uint64_t bodyBytes) {
  if (bodyBytes < kTrimAfterBodyBytes) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastTrimMs.load(std::memory_order_relaxed);
  if (now - last < 1000 || !lastTrimMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  ::malloc_trim(0);
}

}  // namespace qs::apis::server
