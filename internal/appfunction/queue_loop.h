#pragma once

// The queue loop, which turns due pending invocations into running
// executions and records their outcomes, and the clean-up loop, which
// keeps the finished history within the quota and removes old rows.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "framework/core/app.h"
#include "internal/appfunction/execution.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {

inline constexpr auto kLeaseDuration = std::chrono::seconds(120);
inline constexpr int64_t kMaxAttempts = 8;

void runQueue(Registrar& r, std::stop_token stop);
void runCleanup(Registrar& r, std::stop_token stop);

// One pass that starts the due invocations the free slots admit.
void processDue(Registrar& r);
// The pending row made running under a new lease, or none.
[[nodiscard]] qs::Result<std::optional<Invocation>> claim(Registrar& r, std::string_view rowId);
// Records an execution's outcome on its row: succeeded, back to pending
// for a retry, or dead.
[[nodiscard]] qs::Status finish(qs::core::App& app, const Invocation& inv, const ExecutionResult& outcome);
// Returns the running rows whose lease has passed to pending.
void recoverExpired(Registrar& r);
void cleanup(Registrar& r);

// The delay before the next attempt after attempt `attempt` failed.
[[nodiscard]] std::chrono::seconds retryDelay(int64_t attempt);
// The delay used: the larger of retryDelay and the runtime's hint, at most
// 24 h.
[[nodiscard]] std::chrono::seconds nextRetryDelay(int64_t attempt, std::chrono::seconds retryAfter);

}  // namespace tavix::appfunction
