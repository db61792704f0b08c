#pragma once

// The handlers behind the public function route and the owner's run-now,
// replay, cancel and runtime projection routes.

#include <string_view>

#include "framework/core/request_event.h"
#include "internal/appfunction/execution.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {

[[nodiscard]] qs::Status handleHTTPInvocation(Registrar& r, qs::core::RequestEvent& e, std::string_view method);
[[nodiscard]] qs::Status replayInvocation(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status cancelInvocation(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status runtimeProjection(Registrar& r, qs::core::RequestEvent& e);

// Writes the history row of an HTTP-triggered run, with its history
// accounting, in a transaction of its own.
[[nodiscard]] qs::Status persistHTTPHistory(qs::core::App& app, const Invocation& inv, const ExecutionResult& outcome);
// The rows of several runs in one transaction.
[[nodiscard]] qs::Status persistHTTPHistoryRows(qs::core::App& app, const std::vector<const HTTPHistoryEntry*>& entries);

// Whether a function may set that response header.
[[nodiscard]] bool safeResponseHeader(std::string_view name);

}  // namespace tavix::appfunction
