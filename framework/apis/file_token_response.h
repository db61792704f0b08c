#pragma once

// The closing step of the file-token route's OnFileTokenRequest chain.

#include "framework/core/request_events.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Answers 200 {"token": ...} with the event's token (as the hook handlers
// left it), after the request's enclosing transaction commits when there
// is one.
[[nodiscard]] Status respondWithFileToken(core::FileTokenRequestEvent& e);

}  // namespace qs::apis
