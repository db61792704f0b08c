#pragma once

// A seam between code that blocks for a long time on something other than
// the CPU (a thread waiting for a sync of the disk) and the pool that owns
// the thread. The pool installs hooks on its own threads; a BlockingRegion
// calls them when it begins and ends, so the pool can let another thread
// take work meanwhile. On a thread without hooks a region costs nothing
// but a thread-local read.

namespace qs::routine {

// What a thread's owner does when code on that thread starts and stops
// blocking. Both are called on the blocking thread, with no lock of the
// caller held; they must not block themselves.
struct BlockingHooks {
  void (*enter)(void* owner) = nullptr;
  void (*leave)(void* owner) = nullptr;
  void* owner = nullptr;
};

// Installs `hooks` for the calling thread (empty hooks remove them).
void setBlockingHooks(BlockingHooks hooks);

// The span of one blocking wait. Regions on one thread may nest; only the
// outermost calls the hooks.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  bool entered_ = false;
};

}  // namespace qs::routine
