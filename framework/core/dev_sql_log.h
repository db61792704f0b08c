#pragma once

// The development SQL log: one line per statement on the main database,
// "[%.2fms] statement", with the statement in readable form. Parameters stay
// placeholders: bound values (password hashes, tokens) are never printed.

#include <chrono>
#include <string>
#include <string_view>

namespace qs::core {

// The statement text as the log shows it: `{{a.b}}` / `[[a.b]]` as
// `a`.`b`, every other `{{`, `}}`, `[[`, `]]` as one backquote, `<nil>` as
// NULL.
[[nodiscard]] std::string devSQLText(std::string_view sql);
// The whole line, duration truncated to whole milliseconds.
[[nodiscard]] std::string devSQLLogLine(std::string_view sql, std::chrono::nanoseconds duration);

}  // namespace qs::core
