/*
 * Reads the calling thread's CPU clock through clock_gettime, giving zero when the clock cannot be
 * read.
 */
#include "framework/tools/routine/thread_cpu_time.h"

#include <time.h>

namespace qs::routine {

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace qs::routine
