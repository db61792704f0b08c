/*
 * Keeps a nesting depth beside each thread's hooks, so that only the region raising it from zero
 * calls enter, and that same region calls leave.
 */
#include "framework/tools/routine/blocking_region.h"

namespace qs::routine {
namespace {

thread_local BlockingHooks hooks;
thread_local int depth = 0;

}  // namespace

void setBlockingHooks(BlockingHooks h) { hooks = h; }

BlockingRegion::BlockingRegion() {
  if (depth++ > 0 || hooks.enter == nullptr) return;
  entered_ = true;
  hooks.enter(hooks.owner);
}

BlockingRegion::~BlockingRegion() {
  --depth;
  if (entered_ && hooks.leave != nullptr) hooks.leave(hooks.owner);
}

}  // namespace qs::routine
