#pragma once

// Giving memory back to the system after a request with a large body: the
// allocator keeps freed blocks of every thread's arena for reuse, so a
// burst of uploads would otherwise leave the process at its peak size.

#include <cstdint>

namespace qs::apis::server {

// Bodies from this size on are followed by a trim.
inline constexpr uint64_t kTrimAfterBodyBytes = 1 << 20;

// Called by a worker after a handler whose request body had `bodyBytes`;
// trims the heap when the body was large, at most once a second across
// the process (a trim walks every arena).
void returnMemoryAfterBody(uint64_t bodyBytes);

}  // namespace qs::apis::server
