/*
 * Builds up a statement through chained setters, then hands it to an executor that does the actual
 * work. The methods that execute go through run(), which puts the optional hook around one
 * operation; that operation calls the executor with a row callback or a result to fill. Since a
 * hook may call the operation again, results gathered here are cleared at its start.
 */
#include "framework/tools/sqldb/query.h"

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/execution.h"
#include "framework/tools/sqldb/notation_cache.h"

namespace qs::sqldb {
namespace {

// Success for a callback that ended the reading of rows on purpose.
Status endOfReading(Status st) {
  if (!st && is(st.error(), ErrStopRows)) return ok();
  return st;
}

}  // namespace

Query::Query(std::shared_ptr<Executor> executor, std::string sql, Params params)
    : executor_(std::move(executor)), sql_(std::move(sql)), params_(std::move(params)) {}

Query& Query::Bind(Params params) {
  // With nothing bound yet the whole map is taken over, without a merge.
  if (params_.empty()) {
    params_ = std::move(params);
    return *this;
  }
  // Later values win; the nodes of names not bound yet move over whole.
  while (!params.empty()) {
    auto node = params.extract(params.begin());
    if (auto it = params_.find(node.key()); it != params_.end()) {
      it->second = std::move(node.mapped());
    } else {
      params_.insert(std::move(node));
    }
  }
  return *this;
}

Query& Query::BindInOrder(std::vector<Value> values) {
  ordered_ = std::move(values);
  return *this;
}

Query& Query::Bind(std::string name, Value v) {
  params_.insert_or_assign(std::move(name), std::move(v));
  return *this;
}

Query& Query::WithDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  return *this;
}

Query& Query::WithTimeout(std::chrono::milliseconds timeout) {
  // The end is fixed here, when the timeout is set, so repeated executions share it; the budgets
  // instead count anew from each wait or run.
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

Query& Query::WithRunBudget(std::chrono::milliseconds budget) {
  runBudget_ = budget;
  return *this;
}

Query& Query::WithWaitBudget(std::chrono::milliseconds budget) {
  waitBudget_ = budget;
  return *this;
}

namespace {

std::optional<std::chrono::steady_clock::time_point> endFromNow(
    const std::optional<std::chrono::steady_clock::time_point>& deadline,
    const std::optional<std::chrono::milliseconds>& budget) {
  if (!budget) return deadline;
  const auto end = std::chrono::steady_clock::now() + *budget;
  // The earlier end wins: with a deadline 50 ms away and a budget of 200 ms, the deadline is
  // returned; without a deadline, the budget's end.
  return deadline && *deadline < end ? deadline : end;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Query::waitEndFromNow() const {
  return endFromNow(deadline_, waitBudget_);
}

std::optional<std::chrono::steady_clock::time_point> Query::runEndFromNow() const {
  return endFromNow(deadline_, runBudget_);
}

Query& Query::WithStopToken(std::stop_token token) {
  stop_ = std::move(token);
  return *this;
}

Query& Query::WithColumns(ColumnsFn fn) {
  columns_ = std::move(fn);
  return *this;
}

Query& Query::WithExecHook(ExecHook hook) {
  hook_ = std::move(hook);
  return *this;
}

Query& Query::SingleStatement(bool single) {
  single_ = single;
  return *this;
}

Query& Query::ReuseWhileUnchanged(bool reuse) {
  reuse_ = reuse;
  return *this;
}

Status Query::run(const std::function<Status()>& op) {
  // Checked before the hook, so a hook is not called for a query without an executor.
  if (!executor_) return fail(ErrDBClosed);
  if (hook_) return hook_(*this, op);
  return op();
}

Result<ExecResult> Query::Execute() {
  ExecResult result;
  QS_TRY(run([&]() -> Status {
    result = {};
    return executor_->run(*this, nullptr, &result);
  }));
  return result;
}

Result<Row> Query::One() {
  std::optional<Row> first;
  QS_TRY(run([&]() -> Status {
    // Without this, a repeated run that finds no rows would return the row of the run before.
    first.reset();
    return endOfReading(executor_->run(
        *this,
        [&](const Row& row) -> Status {
          first = row;
          // Ends the reading after one row; endOfReading turns this error into success inside the
          // operation, so the hook does not take it for a failure.
          return fail(ErrStopRows);
        },
        nullptr));
  }));
  if (!first) return fail(ErrNoRows);
  return std::move(*first);
}

Result<std::vector<Row>> Query::All() {
  std::vector<Row> rows;
  QS_TRY(run([&]() -> Status {
    rows.clear();
    return executor_->run(
        *this,
        [&](const Row& row) -> Status {
          rows.push_back(row);
          return ok();
        },
        nullptr);
  }));
  return rows;
}

Status Query::Each(const std::function<Status(const Row&)>& fn) {
  // Nothing is cleared between runs here: if a hook repeats the operation, fn may get rows it has
  // already seen.
  return run([&]() -> Status { return executor_->run(*this, fn, nullptr); });
}

Result<Value> Query::Scalar() {
  QS_ASSIGN_OR_RETURN(Row row, One());
  // A row without columns gives a default Value, which differs from ErrNoRows for no row at all.
  if (row.size() == 0) return Value();
  return row.at(0);
}

Result<std::vector<Value>> Query::Column() {
  std::vector<Value> values;
  QS_TRY(run([&]() -> Status {
    values.clear();
    return executor_->run(
        *this,
        [&](const Row& row) -> Status {
          values.push_back(row.size() > 0 ? row.at(0) : Value());
          return ok();
        },
        nullptr);
  }));
  return values;
}

std::string Query::preparedSQL() const { return cachedNotation(sql_)->sql; }

}  // namespace qs::sqldb
