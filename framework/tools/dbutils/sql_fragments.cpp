#include "framework/tools/dbutils/sql_fragments.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::dbutils {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of name characters at `s[i]`.
size_t nameRun(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && isNameChar(s[i + n])) ++n;
  return n;
}

// "name" or "table.name".
bool isPlainColumn(std::string_view column) {
  const size_t first = nameRun(column, 0);
  if (first == 0) return false;
  if (first == column.size()) return true;
  if (column[first] != '.') return false;
  const size_t second = nameRun(column, first + 1);
  return second > 0 && first + 1 + second == column.size();
}

// "", or steps ".key" and "[digits]" where the first step may be a bare key.
bool isPlainJSONPath(std::string_view path) {
  size_t i = nameRun(path, 0);
  while (i < path.size()) {
    if (path[i] == '.') {
      const size_t n = nameRun(path, i + 1);
      if (n == 0) return false;
      i += 1 + n;
    } else if (path[i] == '[') {
      size_t j = i + 1;
      while (j < path.size() && isDigit(path[j])) ++j;
      if (j == i + 1 || j >= path.size() || path[j] != ']') return false;
      i = j + 1;
    } else {
      return false;
    }
  }
  return true;
}

Status checkColumn(std::string_view column) {
  if (isPlainColumn(column)) return ok();
  return fail(Error::wrapWithText(std::string(ErrInvalidColumnName.text) + " " + textfmt::quote(column),
                                  Error(ErrInvalidColumnName)));
}

Status checkJSONPath(std::string_view path) {
  if (isPlainJSONPath(path)) return ok();
  return fail(Error::wrapWithText(std::string(ErrInvalidJSONPath.text) + " " + textfmt::quote(path),
                                  Error(ErrInvalidJSONPath)));
}

// The whole identifier must end in the alias; " AS " is tried before a
// plain blank at each position.
const re2::RE2& aliasPattern() {
  static const re2::RE2 re(R"((?i:\s+as\s+|\s+)([\w\-_\.]+)$)");
  return re;
}

}  // namespace

Result<std::string> JSONExtract(std::string_view column, std::string_view path) {
  QS_TRY(checkColumn(column));
  QS_TRY(checkJSONPath(path));
  std::string fullPath;
  // A path that opens with a bare key gets its leading "."; one that already
  // opens with a step is used as it is.
  if (!path.empty() && path.front() != '[' && path.front() != '.') fullPath = ".";
  fullPath += path;
  return fmt::format(
      "(CASE WHEN json_valid([[{0}]]) THEN JSON_EXTRACT([[{0}]], '${1}') "
      "ELSE JSON_EXTRACT(json_object('qs', [[{0}]]), '$.qs{1}') END)",
      column, fullPath);
}

Result<std::string> JSONEach(std::string_view column) {
  QS_TRY(checkColumn(column));
  return fmt::format(
      "json_each(CASE WHEN iif(json_valid([[{0}]]), json_type([[{0}]])='array', FALSE) "
      "THEN [[{0}]] ELSE json_array([[{0}]]) END)",
      column);
}

Result<std::string> JSONArrayLength(std::string_view column) {
  QS_TRY(checkColumn(column));
  return fmt::format(
      "json_array_length(CASE WHEN iif(json_valid([[{0}]]), json_type([[{0}]])='array', FALSE) "
      "THEN [[{0}]] ELSE (CASE WHEN [[{0}]] = '' OR [[{0}]] IS NULL THEN json_array() "
      "ELSE json_array([[{0}]]) END) END)",
      column);
}

std::string AliasOrIdentifier(std::string_view identifier) {
  re2::StringPiece groups[2];
  if (aliasPattern().Match(re2::StringPiece(identifier.data(), identifier.size()), 0, identifier.size(),
                           re2::RE2::UNANCHORED, groups, 2) &&
      !groups[1].empty()) {
    return std::string(groups[1].data(), groups[1].size());
  }
  return std::string(identifier);
}

}  // namespace qs::dbutils
