#pragma once

// qsPanicRecover: turns any exception that escapes a later handler into a
// 500 API error, so a bug in one handler never takes the process down.

#include <string>

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

// Runs the rest of the chain; an exception of any type becomes a 500
// "Something went wrong while processing your request." whose raw data
// (logged, not shown) is "[PANIC RECOVER] <what> <stack>", the stack a
// trace of the recovering thread cut to 2048 bytes. router::AbortHandler
// passes through, so the server can drop the connection.
[[nodiscard]] Middleware PanicRecover();

// What the exception being handled says of itself: what() of a standard
// exception, the value of a thrown text or number, else its type name.
// Call only inside a catch block.
[[nodiscard]] std::string describeCurrentException();

}  // namespace qs::apis
