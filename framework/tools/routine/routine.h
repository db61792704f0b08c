#pragma once

// Background work that nobody waits on and that must never bring the
// process down.

#include <functional>

#include "framework/tools/routine/wait_group.h"

namespace qs::routine {

// Runs `fn` on the process-wide task pool and returns at once. When `wg` is
// given it is counted up before this returns and down when `fn` has ended,
// normally or not. An exception escaping `fn` (an empty `fn` included) is
// caught and written to the plain log as two entries: "[FireAndForget]
// RECOVERED FROM PANIC: " followed by the exception's what() (or "unknown
// exception"), then the thread's stack trace cut to 2048 bytes; the process
// goes on. Work still queued when the process exits never runs (its wait
// group is still counted down).
void FireAndForget(std::function<void()> fn, WaitGroup* wg = nullptr);

}  // namespace qs::routine
