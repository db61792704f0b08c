#pragma once

// The superusers' SQL console: POST /api/sql runs one SQL text on the main
// database and answers with its columns and rows (at most 1000) or with
// the number of rows a writing statement changed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// Binds the group "/sql" of `api`, guarded by RequireSuperuserAuth, with
// POST "" taking {"query"} (required, at most 5000 characters).
void bindSqlApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

inline constexpr size_t kSqlMaxQueryLength = 5000;
inline constexpr size_t kSqlMaxRows = 1000;

struct RunSqlColumn {
  std::string name;
  std::string type;  // the declared type, "" for an expression
  bool nullable = false;
};

struct RunSqlResult {
  int64_t execTime = 0;  // whole milliseconds
  int64_t affectedRows = 0;
  std::vector<RunSqlColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // {"execTime","affectedRows","columns":[{"name","type","nullable"}],"rows"}
  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

// Whether the trimmed, upper-cased text counts as writing: it does not
// begin with SELECT and begins with INSERT, CREATE, UPDATE, DELETE, DROP,
// DETACH, ALTER or REPLACE. Everything else reads.
[[nodiscard]] bool isWritingSql(std::string_view sql);

// Runs the text: a writing one in a transaction on the single writer, a
// reading one on the concurrent pool, keeping at most `maxRows` rows. Fails
// with "empty query" for a blank text; the statement is interrupted when
// it runs past the time limit.
[[nodiscard]] Result<RunSqlResult> executeQuery(core::App& app, std::string_view sql, size_t maxRows);

// The time limit of one execution (180 s); tests shorten it. Returns the
// previous limit.
std::chrono::milliseconds setSqlTimeLimit(std::chrono::milliseconds limit);

}  // namespace qs::apis
