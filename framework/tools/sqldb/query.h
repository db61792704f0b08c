#pragma once

// A statement ready to run: SQL text in the builder notation plus bound
// parameters. The notation: "{{name}}" is a quoted table name, "[[name]]"
// a quoted column name (both may be "a.b", quoted as `a`.`b`), "{:name}" a
// bound named parameter. Parameter values are always bound, never spliced
// into the text.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/sqldb/value.h"

namespace qs::sqldb {

// The "no rows" result of One/Scalar.
inline constexpr Sentinel ErrNoRows{"sql: no rows in result set"};
// A statement found no free connection of the pool within its deadline or
// wait budget, and did not run. Such an error is also ErrDeadlineExceeded.
inline constexpr Sentinel ErrNoFreeConnection{"sql: no free connection in time"};

// The SQLite result codes of a failed statement, carried by its error.
struct SqliteError final : ErrorDetail {
  SqliteError(int code, int extendedCode) : code(code), extendedCode(extendedCode) {}
  int code;          // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extendedCode;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

class Executor;
class Query;

// A result column of a prepared statement: its name and its declared type
// ("" for an expression).
struct ColumnInfo {
  std::string name;
  std::string declType;
};
// Receives the result columns of each statement once it is prepared,
// before its first row (also when it yields none).
using ColumnsFn = std::function<void(const std::vector<ColumnInfo>& columns)>;

// Wraps every execution of a query: receives the query and the operation
// that runs it (which may be called more than once, e.g. to retry) and
// returns the operation's result.
using ExecHook = std::function<Status(Query& query, const std::function<Status()>& op)>;

class Query {
 public:
  Query(std::shared_ptr<Executor> executor, std::string sql, Params params = {});

  // Adds (or replaces) named parameters.
  Query& Bind(Params params);
  Query& Bind(std::string name, Value v);
  // Binds by position instead of by name: values[i] is the parameter
  // whose name the text uses (i+1)-th, counting each name once. For
  // statements built in bulk (many rows in one insert), where naming
  // every value costs more than running the statement; the text may
  // hold no placeholder but {:name}. Named parameters are then ignored.
  Query& BindInOrder(std::vector<Value> values);

  // A deadline for every execution; a statement still running at the
  // deadline is interrupted and fails with ErrDeadlineExceeded. A query
  // with neither deadline nor stop token has none.
  Query& WithDeadline(std::chrono::steady_clock::time_point deadline);
  Query& WithTimeout(std::chrono::milliseconds timeout);
  // A bound on how long each execution may hold its connection, counted
  // from the moment it has one: waiting for a free connection of the pool
  // is bounded by the deadline and the wait budget. A statement still running at the
  // end of its budget fails with ErrDeadlineExceeded, as at a deadline.
  Query& WithRunBudget(std::chrono::milliseconds budget);
  // A bound on how long each execution may wait for a free connection of
  // the pool (within the deadline): a statement that finds none in time
  // fails with ErrNoFreeConnection (also ErrDeadlineExceeded) without
  // having run.
  Query& WithWaitBudget(std::chrono::milliseconds budget);
  // Cancellation: a requested stop interrupts the statement (ErrCanceled).
  Query& WithStopToken(std::stop_token token);
  Query& WithExecHook(ExecHook hook);
  // The hook set, so that another can wrap it.
  [[nodiscard]] const ExecHook& execHook() const { return hook_; }
  Query& WithColumns(ColumnsFn fn);
  [[nodiscard]] const ColumnsFn& columnsFn() const { return columns_; }
  // Refuses, before running anything, a text that holds more than one
  // statement: for texts that embed outside SQL (a view's query).
  Query& SingleStatement(bool single = true);
  [[nodiscard]] bool singleStatement() const { return single_; }
  // Lets a connection answer this read with the rows it read last for the
  // same text and values, as long as nothing has changed the database
  // since (a commit of any connection or process, a write of its own):
  // for small results that cost a scan, such as a list's total. Only for
  // a text whose rows depend on the data and the bound values alone (no
  // clock, no random numbers).
  Query& ReuseWhileUnchanged(bool reuse = true);
  [[nodiscard]] bool reuseWhileUnchanged() const { return reuse_; }

  [[nodiscard]] bool hasDeadline() const { return deadline_.has_value(); }
  [[nodiscard]] const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }
  [[nodiscard]] const std::optional<std::chrono::milliseconds>& runBudget() const { return runBudget_; }
  [[nodiscard]] const std::optional<std::chrono::milliseconds>& waitBudget() const { return waitBudget_; }
  // When a wait for a connection, or a run on one, that starts now must
  // end: the deadline, or the end of that budget when it comes first; none
  // when neither is set.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> waitEndFromNow() const;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> runEndFromNow() const;
  [[nodiscard]] const std::stop_token& stopToken() const { return stop_; }
  [[nodiscard]] bool hasStopToken() const { return stop_.stop_possible(); }
  void clearDeadline() { deadline_.reset(); }

  // Runs a statement that returns no rows.
  [[nodiscard]] Result<ExecResult> Execute();
  // The first row, or ErrNoRows.
  [[nodiscard]] Result<Row> One();
  // Every row.
  [[nodiscard]] Result<std::vector<Row>> All();
  // Calls fn for each row as it is read; an error from fn stops and is
  // returned.
  [[nodiscard]] Status Each(const std::function<Status(const Row&)>& fn);
  // The first column of the first row, or ErrNoRows.
  [[nodiscard]] Result<Value> Scalar();
  // The first column of every row.
  [[nodiscard]] Result<std::vector<Value>> Column();

  // The statement in the builder notation.
  [[nodiscard]] const std::string& SQL() const { return sql_; }
  [[nodiscard]] const Params& params() const { return params_; }
  [[nodiscard]] const std::optional<std::vector<Value>>& orderedParams() const { return ordered_; }
  // The statement as SQLite sees it (names quoted, parameters as
  // placeholders "?NNN"), for error messages and logs; no values in it.
  [[nodiscard]] std::string preparedSQL() const;

 private:
  Status run(const std::function<Status()>& op);

  std::shared_ptr<Executor> executor_;
  std::string sql_;
  Params params_;
  std::optional<std::vector<Value>> ordered_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> runBudget_;
  std::optional<std::chrono::milliseconds> waitBudget_;
  std::stop_token stop_;
  ExecHook hook_;
  ColumnsFn columns_;
  bool single_ = false;
  bool reuse_ = false;
};

// Turns the builder notation into SQLite's: quoted names and "?NNN"
// parameters (a name used twice keeps its number), listing the parameter
// names in placeholder order. Text inside quotes ('literal', "name",
// `name`) and comments is left alone.
struct PreparedText {
  std::string sql;
  std::vector<std::string> paramNames;  // index i is placeholder ?i+1
  // No placeholder but those written by the conversion: ?i is always
  // paramNames[i-1], and binding need not ask SQLite for each name.
  bool numberedOnly = true;
};
[[nodiscard]] PreparedText prepareNotation(std::string_view sql);

// `name` quoted as a table or column name: "a.b" -> `a`.`b`, "t.*" ->
// `t`.*; a name that already holds a backquote, a double quote, a
// parenthesis or white space is returned unchanged (quoted already, or an
// expression).
[[nodiscard]] std::string quoteName(std::string_view name);

}  // namespace qs::sqldb
