#pragma once

// Giving memory back to the system after requests with large bodies: the
// allocator keeps freed blocks of every thread's arena for reuse, so a
// burst of uploads would otherwise leave the process at its peak size.

#include <cstdint>

namespace qs::apis::server {

// Bodies from this size on are followed by a trim.
inline constexpr uint64_t kTrimAfterBodyBytes = 1 << 20;

// Called by a worker around a handler whose request has a body. After a
// large body the heap is trimmed once no other body is being handled, or
// at most once a second while bodies keep coming (a trim walks every
// arena).
void bodyHandlerStarted();
void bodyHandlerDone(uint64_t bodyBytes);

}  // namespace qs::apis::server
