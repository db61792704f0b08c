/*
 * Checks, with hooks that append words to a string, that nested regions reach the owner once and
 * that hooks stay with the thread that installed them.
 */
#include "framework/tools/routine/blocking_region.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qs::routine {
namespace {

struct Calls {
  std::string seen;
};

BlockingHooks hooksFor(Calls& calls) {
  return BlockingHooks{.enter = [](void* c) { static_cast<Calls*>(c)->seen += "enter "; },
                       .leave = [](void* c) { static_cast<Calls*>(c)->seen += "leave "; },
                       .owner = &calls};
}

// The owner hears the outermost region only; other threads and threads
// without hooks are not affected.
TEST(BlockingRegionTest, TheOwnerHearsTheOutermostRegionOfItsThread) {
  Calls calls;
  setBlockingHooks(hooksFor(calls));
  {
    BlockingRegion outer;
    EXPECT_EQ(calls.seen, "enter ");
    {
      BlockingRegion inner;
    }
    EXPECT_EQ(calls.seen, "enter ");
  }
  EXPECT_EQ(calls.seen, "enter leave ");
  // Hooks and depth are thread-local, so this thread starts with none and its region adds nothing
  // to the string.
  std::thread([] { BlockingRegion elsewhere; }).join();
  EXPECT_EQ(calls.seen, "enter leave ");
  // Removed before `calls` goes out of scope, as the hooks hold its address.
  setBlockingHooks({});
  { BlockingRegion unhooked; }
  EXPECT_EQ(calls.seen, "enter leave ");
}

}  // namespace
}  // namespace qs::routine
