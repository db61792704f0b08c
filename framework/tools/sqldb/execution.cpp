#include "framework/tools/sqldb/execution.h"

#include "framework/tools/textfmt/textfmt.h"

namespace qs::sqldb {

Status checkLimits(const Query& query) {
  if (query.stopToken().stop_requested()) return fail(ErrCanceled);
  if (query.deadline() && std::chrono::steady_clock::now() >= *query.deadline()) return fail(ErrDeadlineExceeded);
  return ok();
}

Status checkParams(const PreparedText& text, const Params& params) {
  for (const std::string& name : text.paramNames) {
    if (!params.contains(name)) return fail("missing parameter " + textfmt::quote(name));
  }
  return ok();
}

Status traced(const TraceFunc* trace, const Query& query, const std::function<Status()>& run) {
  if (!trace || !*trace) return run();
  auto start = std::chrono::steady_clock::now();
  Status st = run();
  TraceEntry entry{
      .sql = query.SQL(),
      .duration = std::chrono::steady_clock::now() - start,
      .failed = !st && !is(st.error(), ErrStopRows),
  };
  (*trace)(entry);
  return st;
}

}  // namespace qs::sqldb
