#pragma once

// What the pool and the transaction share when they run a query.

#include <chrono>
#include <functional>

#include "framework/tools/sqldb/builder.h"

namespace qs::sqldb {

using RowFn = std::function<Status(const Row&)>;

// Returned by a row callback that has read enough (One, Scalar): stepping
// ends and the caller treats it as success.
inline constexpr Sentinel ErrStopRows{"sql: enough rows read"};

// ErrCanceled when the query's stop was requested, ErrDeadlineExceeded
// when its deadline has passed, else success.
[[nodiscard]] Status checkLimits(const Query& query);

// Fails with `missing parameter "name"` for the first parameter of `text`
// that `params` does not hold.
[[nodiscard]] Status checkParams(const PreparedText& text, const Query& query);

// Runs `run` and reports the statement to `trace` (when set) with its
// duration and outcome.
[[nodiscard]] Status traced(const TraceFunc* trace, const Query& query, const std::function<Status()>& run);

}  // namespace qs::sqldb
