/*
 * Turns a statement into one readable log line. devSQLLogLine adds the duration to what devSQLText
 * returns, which rewrites in two passes: two-part names first, then every leftover mark.
 */
#include "framework/core/dev_sql_log.h"

#include <cstdio>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

bool isPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Refusing dots keeps longer names whole: a.b.c splits into a and b.c, fails here and ends up
    // as `a.b.c`.
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '.') return false;
  }
  return true;
}

}  // namespace

std::string devSQLText(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  // Two-part placeholders first: each name in its own backquotes.
  size_t i = 0;
  while (i < sql.size()) {
    const bool table = sql.compare(i, 2, "{{") == 0;
    const bool column = sql.compare(i, 2, "[[") == 0;
    if (table || column) {
      const std::string_view close = table ? "}}" : "]]";
      const size_t end = sql.find(close, i + 2);
      if (end != std::string_view::npos) {
        const std::string_view inner = sql.substr(i + 2, end - i - 2);
        const size_t dot = inner.find('.');
        if (dot != std::string_view::npos && isPlainName(inner.substr(0, dot)) && isPlainName(inner.substr(dot + 1))) {
          out += '`';
          out += inner.substr(0, dot);
          out += "`.`";
          out += inner.substr(dot + 1);
          out += '`';
          i = end + 2;
          continue;
        }
      }
    }
    // An unclosed or other placeholder is copied character by character; its marks wait for the
    // replacement below.
    out += sql[i++];
  }
  for (std::string_view token : {"{{", "}}", "[[", "]]"}) out = textfmt::replaceAll(out, token, "`");
  out = textfmt::replaceAll(out, "<nil>", "NULL");
  return out;
}

std::string devSQLLogLine(std::string_view sql, std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  char prefix[48];
  // The count is already whole milliseconds, so the decimals are always 00: 3999 microseconds
  // print as 3.00.
  std::snprintf(prefix, sizeof prefix, "[%.2fms] ", static_cast<double>(ms));
  return prefix + devSQLText(sql) + "\n";
}

}  // namespace qs::core
