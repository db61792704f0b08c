// libFuzzer target: a filter compiled over a fixed schema writes nothing of
// its own text into the SQL. Every quoted literal, word and name of the
// statement must come from the grammar's fixed vocabulary or the resolver;
// every value is a bound parameter. The statement must then prepare and run
// on an in-memory table.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "framework/tools/search/filter.h"
#include "framework/tools/search/testing_resolver.h"
#include "framework/tools/sqldb/query.h"

namespace {

// Aborts because libFuzzer records the current input as a crash when the process dies. The view
// need not end in a null byte, hence the explicit length in the format.
[[noreturn]] void finding(const std::string& what, std::string_view sql) {
  std::fprintf(stderr, "FINDING: %s\nSQL: %.*s\n", what.c_str(), static_cast<int>(sql.size()), sql.data());
  std::abort();
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True for the prefix followed by exactly eight ASCII letters or digits, the shape drawName gives.
// With "__sm" that is 12 characters; an underscore is accepted in the prefix but not after it.
bool isDrawn(std::string_view s, std::string_view prefix) {
  if (s.size() != prefix.size() + 8 || !s.starts_with(prefix)) return false;
  for (char c : s.substr(prefix.size())) {
    if (!isWordChar(c) || c == '_') return false;
  }
  return true;
}

// Accepts the fixed columns, tables and aliases of the schema, or an alias with a random tail,
// which cannot be listed and is matched by shape.
bool allowedName(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames{"r.id",
                                                         "r.title",
                                                         "r.n",
                                                         "r.a",
                                                         "r.b",
                                                         "r.lon",
                                                         "r.lat",
                                                         "r.created",
                                                         "r.meta",
                                                         "r.tags",
                                                         "r_tags_je.value",
                                                         "__mm_r_je.value",
                                                         "__mm_r.tags",
                                                         "multiMatchValue",
                                                         "items",
                                                         "__mm_r",
                                                         "__mm_r_je",
                                                         "r",
                                                         "id"};
  if (kNames.contains(name)) return true;
  // Without a dot, substr takes the whole name, so a bare "__sm" alias passes as well. With a dot,
  // multiMatchValue is the one column such an alias may have.
  const size_t dot = name.find('.');
  const std::string_view alias = name.substr(0, dot);
  const bool drawnAlias = isDrawn(alias, "__sm") || isDrawn(alias, "__ml") || isDrawn(alias, "__mr");
  return drawnAlias && (dot == std::string_view::npos || name.substr(dot) == ".multiMatchValue");
}

// Walks the statement in builder notation and refuses anything outside the
// fixed vocabulary.
void checkVocabulary(std::string_view sql, const qs::sqldb::Params& params) {
  // Matched with case, so "as" passes and "AS" does not. Digits count as word characters, which is
  // why the permitted numbers are listed here too.
  static const std::set<std::string, std::less<>> kWords{
      "SELECT", "FROM",   "WHERE",    "NOT",       "EXISTS",       "AND", "OR", "IS",       "NULL",
      "LIKE",   "ESCAPE", "COALESCE", "LEFT",      "JOIN",         "ON",  "as", "strftime", "acos",
      "cos",    "sin",    "radians",  "json_each", "JSON_EXTRACT", "0",   "1",  "6371"};
  static const std::set<std::string, std::less<>> kLiterals{"''", "'%'", "'\\'", "'$.a'"};
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // The two-character openers are tested first. A lone '[' or '{' falls through to the last
    // branch and is a finding, since neither is among the permitted punctuation.
    if (sql.compare(i, 2, "[[") == 0 || sql.compare(i, 2, "{{") == 0) {
      const size_t end = sql.find(c == '[' ? "]]" : "}}", i + 2);
      if (end == std::string_view::npos) finding("unclosed name", sql);
      if (!allowedName(sql.substr(i + 2, end - i - 2))) finding("foreign name", sql);
      i = end + 2;
    } else if (sql.compare(i, 2, "{:") == 0) {
      const size_t end = sql.find('}', i);
      if (end == std::string_view::npos) finding("unclosed parameter", sql);
      const std::string_view name = sql.substr(i + 2, end - i - 2);
      // The placeholder must have the drawn shape, "t" and eight letters or digits, and also have
      // a value in params; a name taken from the filter text fails one of the two.
      if (!isDrawn(name, "t") || !params.contains(name)) finding("parameter not bound", sql);
      i = end + 1;
    } else if (c == '\'') {
      // Ends at the very next quote, with no handling of doubled quotes: 'a''b' is read as 'a' and
      // then 'b', and the first is already foreign. The empty literal '' still works, because its
      // second quote is the end.
      const size_t end = sql.find('\'', i + 1);
      if (end == std::string_view::npos) finding("unclosed literal", sql);
      if (!kLiterals.contains(sql.substr(i, end - i + 1))) finding("foreign literal", sql);
      i = end + 1;
    } else if (c == '`') {
      const size_t end = sql.find('`', i + 1);
      if (end == std::string_view::npos) finding("unclosed quoted name", sql);
      if (!allowedName(sql.substr(i + 1, end - i - 1))) finding("foreign quoted name", sql);
      i = end + 1;
    } else if (isWordChar(c)) {
      // Takes the longest run of word characters, so a permitted word cannot hide inside a longer
      // one: "ORx" is looked up whole and refused.
      size_t end = i;
      while (end < sql.size() && isWordChar(sql[end])) ++end;
      if (!kWords.contains(sql.substr(i, end - i))) finding("foreign word", sql);
      i = end;
    } else if (std::string_view(" ()=<>!|,*.-+").find(c) != std::string_view::npos) {
      // Double quotes and semicolons are not in this list, so a double-quoted name or a second
      // statement is a finding.
      ++i;
    } else {
      finding(std::string("foreign character ") + c, sql);
    }
  }
}

sqlite3* database() {
  // Built on the first call and shared by all later inputs, so the table is set up once per
  // process.
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    // The rows cover awkward values: LIKE wildcards in "a_b" and "a%b", NULLs, empty strings, and
    // an "x" in meta and tags where JSON is expected.
    const char* setup =
        "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, n REAL, a TEXT, b TEXT, meta TEXT, tags TEXT, "
        "created TEXT, lon REAL, lat REAL);"
        "INSERT INTO items VALUES ('1','a_b',1,'x','x','{\"a\":1}','[\"a\",\"b\"]','2024-02-10 10:00:00.000Z',13.4,"
        "52.5),('2',NULL,NULL,'',NULL,'x','[]','',NULL,NULL),('3','a%b',-1,NULL,'y',NULL,'x',NULL,0,0);";
    if (sqlite3_exec(d, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

void bind(sqlite3_stmt* stmt, int index, const qs::sqldb::Value& v) {
  if (v.isInt()) {
    sqlite3_bind_int64(stmt, index, v.asInt());
  } else if (v.isDouble()) {
    sqlite3_bind_double(stmt, index, v.asDouble());
  } else if (v.isText()) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the statement does not
    // depend on how long the value lives.
    sqlite3_bind_text(stmt, index, v.asText().data(), static_cast<int>(v.asText().size()), SQLITE_TRANSIENT);
  } else if (v.isBlob()) {
    sqlite3_bind_blob(stmt, index, v.asBlob().bytes.data(), static_cast<int>(v.asBlob().bytes.size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

void run(const std::string& condition, const qs::sqldb::Params& params) {
  const std::string sql =
      "SELECT DISTINCT [[r.id]] FROM {{items}} {{r}} LEFT JOIN json_each([[r.tags]]) {{r_tags_je}} WHERE " + condition;
  const auto prepared = qs::sqldb::prepareNotation(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(database(), prepared.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    finding(std::string("does not prepare: ") + sqlite3_errmsg(database()), prepared.sql);
  }
  // SQLite numbers parameters from 1, so paramNames[0] is bound at index 1.
  for (size_t k = 0; k < prepared.paramNames.size(); ++k) {
    bind(stmt, static_cast<int>(k + 1), params.at(prepared.paramNames[k]));
  }
  // Stops after 100 rows to bound the cost of one input. An error while stepping ends the loop
  // like the last row does and is not a finding: json_each fails on the tags value "x", for
  // example.
  for (int rows = 0; rows < 100 && sqlite3_step(stmt) == SQLITE_ROW; ++rows) {
  }
  sqlite3_finalize(stmt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses whether placeholder values are given.
  if (size == 0) return 0;
  // The lowest bit decides: 0x01 gives values, 0x00 and 0x02 give none. The byte is not part of
  // the filter, so a one-byte input tests the empty filter.
  const bool withValues = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The value of v holds quotes, a backslash and placeholder notation, so copying it into the SQL
  // instead of binding it would show up in the check. The others cover a number, an empty string
  // and null.
  const std::vector<qs::sqldb::Params> values =
      withValues ? std::vector<qs::sqldb::Params>{{{"v", "it's \\ {:v} '"}, {"n", 5}, {"e", ""}, {"z", nullptr}}}
                 : std::vector<qs::sqldb::Params>{};

  qs::search::testing::ItemsResolver resolver;
  auto expr = qs::search::FilterData(text).BuildExpr(resolver, values);
  // A filter that is refused is a normal outcome; only accepted ones are checked.
  if (!expr) return 0;
  qs::sqldb::Params params;
  // Rendering fills params, so it has to come before the check that looks the placeholders up
  // there.
  const std::string condition = (*expr)->build(params);
  checkVocabulary(condition, params);
  run(condition, params);
  return 0;
}
