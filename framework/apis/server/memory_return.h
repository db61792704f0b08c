#pragma once

// Giving memory back to the system after bursts: the allocator keeps
// freed blocks of every thread's arena for reuse, so a burst of uploads or
// of connections would otherwise leave the process at its peak size.

#include <cstdint>

namespace qs::apis::server {

// Bodies from this size on are followed by a trim.
inline constexpr uint64_t kTrimAfterBodyBytes = 1 << 20;
// So many closed connections make a burst worth a trim once it is over.
inline constexpr uint64_t kTrimAfterConnections = 200;

// Bounds the allocator's arenas for a process of `threads` busy threads
// (each arena keeps its own free memory, and by default there are eight
// per core). Left to the operator when MALLOC_ARENA_MAX is set. Called
// before the server's threads start.
void capAllocatorArenas(int threads);

// Called by a worker around a handler whose request has a body. After a
// large body the heap is trimmed once no other body is being handled, or
// at most once a second while bodies keep coming (a trim walks every
// arena).
void bodyHandlerStarted();
void bodyHandlerDone(uint64_t bodyBytes);

// A connection was closed (any thread; cheap).
void connectionLeft();

// While one lives, a thread that trims the heap once a burst is over: after
// kTrimAfterConnections closed connections or a large body, as soon as a
// short spell passes with no connection closed and no body handled. It
// sleeps while nothing happens. What it watches is counted for the whole
// process, so every server of the process shares the one thread: the
// first handle starts it, the last one stops it.
class QuietTrimmer {
 public:
  QuietTrimmer();
  ~QuietTrimmer();
  QuietTrimmer(const QuietTrimmer&) = delete;
  QuietTrimmer& operator=(const QuietTrimmer&) = delete;
};

}  // namespace qs::apis::server
