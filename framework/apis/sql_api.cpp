/*
 * Takes a SQL text from a POST body, runs it and answers with JSON. runSql checks the form and
 * hands the text to executeQuery, which picks its route by isWritingSql: a writing text runs in a
 * transaction and yields a row count, while other text fills columns and rows, with every cell
 * turned into a string or null. MarshalJSON then writes the result with its keys in a fixed order.
 * The time limit is one process-wide atomic, read once per execution.
 */
#include "framework/apis/sql_api.h"

#include <array>
#include <atomic>
#include <charconv>
#include <utility>

#include "framework/apis/backup_api_json.h"
#include "framework/apis/guards.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace admin_ops_detail {

// Returned by the row callback to stop the iteration once the cap is reached; executeQuery
// recognises it and treats the stop as success.
constexpr Sentinel kSqlEnoughRows{"enough rows"};

// Kept in a function-local static, so it is initialised on first use, and atomic because requests
// may read it while another thread changes it.
std::atomic<int64_t>& sqlTimeLimitMs() {
  static std::atomic<int64_t> ms{180000};
  return ms;
}

// A body without "query" leaves Query empty, which runSql reports as a required field rather than
// as a malformed body.
struct RunSqlForm final : router::BindDestination {
  std::string Query;
  void DescribeFields(router::FormFields& f) override { f.Field("query", "", Query); }
};

// A REAL as the console shows it: the shortest text that reads back the
// same value, in exponent form for decimal exponents below -4 or of 6 and
// more (1234567.0 gives "1.234567e+06", 0.5 gives "0.5").
std::string realText(double v) {
  // 64 chars are enough for both forms: the fixed form is written only for exponents from -4 to 5,
  // so it never grows long.
  std::array<char, 64> buf{};
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string text(buf.data(), sci.ptr);
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;  // inf, nan
  int exp = 0;
  const char* from = text.data() + e + 1;
  // from_chars accepts a minus sign but no plus, so "+06" would fail to parse and leave exp at 0.
  if (*from == '+') ++from;
  std::from_chars(from, text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

// SQL NULL becomes nullopt, which keeps it distinct from an empty text all the way to the JSON.
// Blob bytes are passed on unchanged, without any encoding.
std::optional<std::string> cellText(const sqldb::Value& v) {
  if (v.isNull()) return std::nullopt;
  if (v.isInt()) return std::to_string(v.asInt());
  if (v.isDouble()) return realText(v.asDouble());
  if (v.isText()) return v.asText();
  if (v.isBlob()) return v.asBlob().bytes;
  return std::string();
}

// Reached only through the group's RequireSuperuserAuth guard.
Status runSql(core::RequestEvent& e) {
  RunSqlForm form;
  if (auto st = e.BindBody(form); !st) {
    return fail(firstApiError({st.error(), e.BadRequestError(kLoadFailedMessage,
                                                              st.error())}));
  }
  validation::Errors errs;
  // Tests the untrimmed text, so a query of blanks passes here and is refused later by
  // executeQuery with "empty query".
  if (form.Query.empty()) {
    // The limit counts characters, not bytes, and includes leading and trailing blanks, since
    // trimming happens only in executeQuery.
    errs.set("query", validation::newError("validation_required", "cannot be blank"));
  } else if (textfmt::runeCount(form.Query) > kSqlMaxQueryLength) {
    errs.set("query",
             validation::newError("validation_length_too_long", "the length must be no more than {{.max}}",
                                  Any::Map{{"min", Any(0)}, {"max", Any(static_cast<int64_t>(kSqlMaxQueryLength))}}));
  }
  if (auto err = errs.toError()) {
    return fail(e.BadRequestError(kValidationFailedMessage, *err));
  }

  auto result = executeQuery(*e.App, form.Query, kSqlMaxRows);
  if (!result) {
    std::string message = "Failed to execute query. Raw error:\n";
    message += result.error().message();
    return fail(firstApiError({result.error(), e.BadRequestError(message)}));
  }
  // The result is built twice: as text, which carries the key order, and as an Any tree with the
  // same content. A field added to one must be added to the other.
  QS_ASSIGN_OR_RETURN(std::string text, result->MarshalJSON());
  Any::List columns;
  for (const auto& c : result->columns) {
    columns.push_back(Any(Any::Map{{"name", Any(c.name)}, {"type", Any(c.type)}, {"nullable", Any(c.nullable)}}));
  }
  Any::List rows;
  for (const auto& row : result->rows) {
    Any::List cells;
    // An empty optional becomes a null Any, matching the null that MarshalJSON writes for the same
    // cell.
    for (const auto& cell : row) cells.push_back(cell ? Any(*cell) : Any());
    rows.push_back(Any(std::move(cells)));
  }
  Any plain(Any::Map{{"execTime", Any(result->execTime)},
                     {"affectedRows", Any(result->affectedRows)},
                     {"columns", Any(std::move(columns))},
                     {"rows", Any(std::move(rows))}});
  return e.JSON(200, orderedJSON(std::move(text), std::move(plain)));
}

}  // namespace admin_ops_detail

std::chrono::milliseconds setSqlTimeLimit(std::chrono::milliseconds limit) {
  // The exchange swaps and reads in one step. An execution already running keeps its old limit,
  // because its deadline was computed at its start.
  return std::chrono::milliseconds(admin_ops_detail::sqlTimeLimitMs().exchange(limit.count()));
}

Result<std::string> RunSqlResult::MarshalJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("execTime");
  w.integer(execTime);
  w.key("affectedRows");
  w.integer(affectedRows);
  w.key("columns");
  w.beginArray();
  for (const auto& c : columns) {
    w.beginObject();
    w.key("name");
    w.string(c.name);
    w.key("type");
    w.string(c.type);
    w.key("nullable");
    w.boolean(c.nullable);
    w.endObject();
  }
  w.endArray();
  w.key("rows");
  w.beginArray();
  for (const auto& row : rows) {
    w.beginArray();
    for (const auto& cell : row) {
      if (cell) {
        w.string(*cell);
      } else {
        w.null();
      }
    }
    w.endArray();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

bool isWritingSql(std::string_view sql) {
  // Only the beginning of the text is compared, with no word boundary: "INSERTED" counts as
  // writing, while a text opening with a comment or with WITH does not.
  const std::string upper = textfmt::toUpper(textfmt::trimSpace(sql));
  if (upper.starts_with("SELECT")) return false;
  for (std::string_view word : {"INSERT", "CREATE", "UPDATE", "DELETE", "DROP", "DETACH", "ALTER", "REPLACE"}) {
    if (upper.starts_with(word)) return true;
  }
  return false;
}

Result<RunSqlResult> executeQuery(core::App& app, std::string_view sql, size_t maxRows) {
  const std::string text(textfmt::trimSpace(sql));
  if (text.empty()) return fail("empty query");
  const bool writing = isWritingSql(text);
  // An absolute point in time, so time spent waiting for a transaction or a connection also uses
  // up the limit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(admin_ops_detail::sqlTimeLimitMs().load());

  RunSqlResult result;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsedMs = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };

  if (writing) {
    // A failure inside the callback fails the transaction, and the partly filled result is dropped
    // by the early return below. The statement must go through txApp, not app, to belong to the
    // transaction.
    Status st = app.RunInTransaction([&](core::App& txApp) -> Status {
      QS_ASSIGN_OR_RETURN(auto db, txApp.NonconcurrentDB());
      QS_ASSIGN_OR_RETURN(sqldb::ExecResult done, db->NewQuery(text).WithDeadline(deadline).Execute());
      result.affectedRows = done.rowsAffected;
      return ok();
    });
    QS_TRY(st);
    // Measured after RunInTransaction has returned, so the time covers the whole transaction and
    // not just the statement.
    result.execTime = elapsedMs();
    return result;
  }

  {
    QS_ASSIGN_OR_RETURN(auto db, app.ConcurrentDB());
    Status st = db->NewQuery(text)
                    .WithDeadline(deadline)
                    .WithColumns([&](const std::vector<sqldb::ColumnInfo>& columns) {
                      // Clearing first keeps the columns from doubling if the callback is called
                      // more than once.
                      result.columns.clear();
                      for (const auto& c : columns) {
                        result.columns.push_back(RunSqlColumn{c.name, textfmt::toUpper(c.declType), false});
                      }
                    })
                    .Each([&](const sqldb::Row& row) -> Status {
                      // Checked before the row is stored, so with maxRows 1000 it is row 1001 that
                      // stops the reading; a result of exactly 1000 rows ends normally.
                      if (result.rows.size() >= maxRows) return fail(Error(admin_ops_detail::kSqlEnoughRows));
                      std::vector<std::optional<std::string>> cells;
                      cells.reserve(row.size());
                      for (size_t i = 0; i < row.size(); ++i) cells.push_back(admin_ops_detail::cellText(row.at(i)));
                      result.rows.push_back(std::move(cells));
                      return ok();
                    });
    // Reaching the cap is no failure: the rows collected so far are kept and returned. Any other
    // error discards them.
    if (!st && !is(st.error(), admin_ops_detail::kSqlEnoughRows)) return fail(st.error());
  }
  result.execTime = elapsedMs();
  return result;
}

void bindSqlApi(const core::AppPtr&, router::RouterGroup<core::RequestEvent>& api) {
  auto& group = api.Group("/sql");
  // The guard is bound to the group, so it also covers routes added to "/sql" later.
  group.Bind(RequireSuperuserAuth());
  group.POST("", admin_ops_detail::runSql);
}

}  // namespace qs::apis
