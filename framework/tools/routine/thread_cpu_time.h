#pragma once

// The CPU time the calling thread has used so far. Unlike wall time it
// does not grow while the thread waits for a core: what a piece of work
// took reads the same on a quiet machine and on a loaded one.

#include <chrono>

namespace qs::routine {

[[nodiscard]] std::chrono::nanoseconds threadCpuTime();

}  // namespace qs::routine
