#pragma once

// The request log: one entry per handled request, written through the
// app's logger on a background task so the response never waits for it.

#include <optional>
#include <string>
#include <string_view>

#include "framework/apis/middleware_ids.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// qsActivityLogger: notes the start time, runs the rest of the chain,
// writes the request's log entry and returns the chain's error unchanged.
[[nodiscard]] Middleware ActivityLogger();

// Writes the entry of a finished request (`err`: what its chain returned),
// unless the settings keep no logs, or the request succeeded while marked
// to skip successful requests. The attributes, in order: type, execTime,
// meta, error, details, url, method, status, referer, userAgent, auth,
// authId (when the settings ask for it), userIP and remoteIP (likewise).
// The status is the one the client gets: the written one, else the
// status the error is answered with. The message is the method and the
// percent-decoded URL, cut at 255 bytes (the message is indexed).
void logRequest(core::RequestEvent& e, const std::optional<Error>& err);

// `text` cut to `n` bytes followed by "..." when longer.
[[nodiscard]] std::string cutText(std::string_view text, size_t n);

// The request target with the value of every "token" query parameter
// replaced by a mask, so that the log never keeps a credential.
[[nodiscard]] std::string maskSensitiveQuery(std::string_view requestURI);

}  // namespace qs::apis
