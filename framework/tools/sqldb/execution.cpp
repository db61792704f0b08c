/*
 * Supplies the checks made around running a query: whether it may still run, whether its
 * parameters fit the text, and how its outcome is traced. The first two only read the query, and
 * traced() wraps the run itself.
 */
#include "framework/tools/sqldb/execution.h"

#include "framework/tools/textfmt/textfmt.h"

namespace qs::sqldb {

Status checkLimits(const Query& query) {
  // Tested first, so a query both stopped and late reports ErrCanceled.
  if (query.stopToken().stop_requested()) return fail(ErrCanceled);
  if (query.deadline() && std::chrono::steady_clock::now() >= *query.deadline()) return fail(ErrDeadlineExceeded);
  return ok();
}

Status checkParams(const PreparedText& text, const Query& query) {
  if (const auto& ordered = query.orderedParams()) {
    // Positions mean nothing once other placeholder styles are mixed in, so this precedes the
    // count.
    if (!text.numberedOnly) return fail("parameters bound by position need a text whose placeholders are all {:name}");
    if (ordered->size() != text.paramNames.size()) {
      return fail("the statement takes " + std::to_string(text.paramNames.size()) + " parameters, " +
                  std::to_string(ordered->size()) + " were given");
    }
    return ok();
  }
  const Params& params = query.params();
  for (const std::string& name : text.paramNames) {
    if (!params.contains(name)) return fail("missing parameter " + textfmt::quote(name));
  }
  return ok();
}

Status traced(const TraceFunc* trace, const Query& query, const std::function<Status()>& run) {
  if (!trace || !*trace) return run();
  auto start = std::chrono::steady_clock::now();
  Status st = run();
  // Built after the run; ErrStopRows is a deliberate early end, not a failure.
  TraceEntry entry{
      .sql = query.SQL(),
      .duration = std::chrono::steady_clock::now() - start,
      .failed = !st && !is(st.error(), ErrStopRows),
  };
  (*trace)(entry);
  return st;
}

}  // namespace qs::sqldb
