#include "framework/tools/dbutils/index.h"

#include "framework/tools/textfmt/textfmt.h"

#include <re2/re2.h>

#include <array>

#include "framework/tools/json/json.h"

namespace qs::dbutils {

namespace {

// Groups: 1 UNIQUE, 2 IF NOT EXISTS, 3 [schema.]name, 4 table; the match
// ends at the "(" that opens the column list, whose end is found by a
// balanced scan (a WHERE condition may end in ")" too). A quoted part of a
// name may hold blanks ("`my index`").
const re2::RE2& indexPattern() {
  static const re2::RE2 re(
      R"((?i)create\s+(unique\s+)?\s*index\s*(if\s+not\s+exists\s+)?((?:`[^`]*`|"[^"]*"|\[[^\]]*\]|[^\s`"\[])*))"
      R"(\s+on\s+((?:`[^`]*`|"[^"]*"|\[[^\]]*\]|[^\s(`"\[])*)\s*\()");
  return re;
}

// Groups: 1 the WHERE condition, after the column list.
const re2::RE2& wherePattern() {
  static const re2::RE2 re(R"((?i)^\s*where\s+([\s\S]*)$)");
  return re;
}

// The position of the ")" that closes the "(" just before `from`, quotes
// skipped; npos when the text is unbalanced.
size_t closingParen(std::string_view text, size_t from) {
  int depth = 1;
  for (size_t i = from; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\'' || ch == '"' || ch == '`' || ch == '[') {
      const char close = ch == '[' ? ']' : ch;
      const size_t end = text.find(close, i + 1);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Groups: 1 name or expression, 2 collation, 3 sort. The collation must come
// before the sort; otherwise both stay part of the name. "$" is the end of
// the part, not of a line: an expression written over several lines stays
// whole instead of being cut at its first line break.
const re2::RE2& columnPattern() {
  static const re2::RE2 re(R"((?i)^([\s\S]+?)(?:\s+collate\s+([\w]+))?(?:\s+(asc|desc))?$)");
  return re;
}

// The submatches of the first match of `re` in `text`; group 0 is the whole
// match, a group that took no part is empty. No value without a match.
template <size_t N>
std::optional<std::array<std::string_view, N>> findSubmatches(const re2::RE2& re, std::string_view text) {
  std::array<re2::StringPiece, N> pieces;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                pieces.data(), static_cast<int>(N))) {
    return std::nullopt;
  }
  std::array<std::string_view, N> groups;
  for (size_t i = 0; i < N; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
  return groups;
}

// Quotes, brackets and blanks around a name.
std::string trimName(std::string_view s) {
  constexpr std::string_view kCutset = "`\"'[]\r\n\t\f\v ";
  const size_t begin = s.find_first_not_of(kCutset);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kCutset);
  return std::string(s.substr(begin, end - begin + 1));
}

bool isBlank(std::string_view s) { return textfmt::trimSpace(s).empty(); }

// A name SQLite reads without quotes and that never needs them here:
// letters, digits, "_" and any non-ASCII character.
bool isPlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

// The inside of `s` when the whole of it is one quoted name ("x", `x`, 'x'
// or [x]), a doubled quote inside read as one; none otherwise.
std::optional<std::string> unquoted(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char open = s.front();
  const char close = open == '[' ? ']' : open;
  if ((open != '`' && open != '"' && open != '\'' && open != '[') || s.back() != close) return std::nullopt;
  const std::string_view inner = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != close) {
      out += inner[i];
    } else if (open != '[' && i + 1 < inner.size() && inner[i + 1] == close) {
      out += close;
      ++i;
    } else {
      return std::nullopt;  // the quote closes before the end
    }
  }
  return out;
}

// An index, schema or table name: one quoted name is unquoted as SQLite
// reads it; anything else loses the quotes, brackets and blanks around it.
std::string readName(std::string_view s) {
  if (auto inner = unquoted(textfmt::trimSpace(s))) return std::move(*inner);
  return trimName(s);
}

// `name` in backquotes, a backquote inside doubled.
std::string quoteName(std::string_view name) {
  std::string out = "`";
  for (const char ch : name) {
    if (ch == '`') out += '`';
    out += ch;
  }
  out += '`';
  return out;
}

// Splits at `separator` outside quotes and parentheses as SQL reads them (a
// doubled quote stays inside, a backslash is an ordinary character), each
// part trimmed of blanks and blank parts dropped; no parts when the text is
// unbalanced.
std::vector<std::string> splitProtected(std::string_view text, char separator) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  auto take = [&](size_t end) {
    const std::string_view part = textfmt::trimSpace(text.substr(start, end - start));
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\'' || ch == '"' || ch == '`' || ch == '[') {
      const size_t end = text.find(ch == '[' ? ']' : ch, i + 1);
      if (end == std::string_view::npos) return {};
      i = end;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      if (--depth < 0) return {};
    } else if (ch == separator && depth == 0) {
      take(i);
    }
  }
  if (depth != 0) return {};
  take(text.size());
  return parts;
}

std::optional<IndexColumn> parseColumn(std::string_view part) {
  const auto groups = findSubmatches<4>(columnPattern(), part);
  if (!groups) return std::nullopt;
  IndexColumn col;
  // One pair of quotes around a plain identifier goes; anything else is an
  // expression or a name that needs its quotes, kept as written.
  const std::string_view written = textfmt::trimSpace((*groups)[1]);
  const std::optional<std::string> inner = unquoted(written);
  if (inner && (inner->empty() || isPlainIdentifier(*inner))) col.Name = *inner;
  else col.Name = std::string(written);
  if (col.Name.empty()) return std::nullopt;
  col.Collate = std::string(textfmt::trimSpace((*groups)[2]));
  col.Sort = textfmt::toUpper((*groups)[3]);
  return col;
}

}  // namespace

Index ParseIndex(std::string_view createIndexExpr) {
  Index result;
  const auto groups = findSubmatches<5>(indexPattern(), createIndexExpr);
  if (!groups) return result;
  const auto& g = *groups;
  const size_t open = static_cast<size_t>(g[0].data() + g[0].size() - createIndexExpr.data());
  const size_t close = closingParen(createIndexExpr, open);
  // An unbalanced column list keeps the names but gives no columns.
  std::string_view columns;
  std::string_view where;
  if (close != std::string_view::npos) {
    columns = createIndexExpr.substr(open, close - open);
    if (const auto w = findSubmatches<2>(wherePattern(), createIndexExpr.substr(close + 1))) where = (*w)[1];
  }

  result.Unique = !isBlank(g[1]);
  result.Optional = !isBlank(g[2]);

  const std::vector<std::string> nameParts = splitProtected(g[3], '.');
  if (nameParts.size() == 2) {
    result.SchemaName = readName(nameParts[0]);
    result.IndexName = readName(nameParts[1]);
  } else if (!nameParts.empty()) {
    result.IndexName = readName(nameParts[0]);
  }

  result.TableName = readName(g[4]);

  for (const std::string& part : splitProtected(columns, ',')) {
    if (auto col = parseColumn(part)) result.Columns.push_back(std::move(*col));
  }

  result.Where = std::string(textfmt::trimSpace(where));
  return result;
}

bool Index::IsValid() const { return !IndexName.empty() && !TableName.empty() && !Columns.empty(); }

std::string Index::Build() const {
  if (!IsValid()) return {};

  std::string out = "CREATE ";
  if (Unique) out += "UNIQUE ";
  out += "INDEX ";
  if (Optional) out += "IF NOT EXISTS ";
  if (!SchemaName.empty()) {
    out += quoteName(SchemaName);
    out += '.';
  }
  out += quoteName(IndexName);
  out += " ON ";
  out += quoteName(TableName);
  out += " (";

  const bool multiline = Columns.size() > 1;
  if (multiline) out += "\n  ";

  size_t written = 0;
  for (const IndexColumn& col : Columns) {
    const std::string_view name = textfmt::trimSpace(col.Name);
    if (name.empty()) continue;
    if (written > 0) out += ",\n  ";
    // A plain name is backquoted; an expression or a quoted name is
    // written as it is.
    if (isPlainIdentifier(name)) out += quoteName(name);
    else out += name;
    if (!col.Collate.empty()) out += " COLLATE " + col.Collate;
    if (!col.Sort.empty()) {
      out += ' ';
      out += textfmt::toUpper(col.Sort);
    }
    ++written;
  }
  if (written > 0 && multiline) out += "\n";

  out += ")";
  if (!Where.empty()) out += " WHERE " + Where;
  return out;
}

std::string Index::MarshalJSON() const {
  json::Writer w;
  writeJSON(w);
  return w.take();
}

void Index::writeJSON(json::Writer& w) const {
  w.beginObject();
  w.key("schemaName");
  w.string(SchemaName);
  w.key("indexName");
  w.string(IndexName);
  w.key("tableName");
  w.string(TableName);
  w.key("where");
  w.string(Where);
  w.key("columns");
  w.beginArray();
  for (const IndexColumn& col : Columns) {
    w.beginObject();
    w.key("name");
    w.string(col.Name);
    w.key("collate");
    w.string(col.Collate);
    w.key("sort");
    w.string(col.Sort);
    w.endObject();
  }
  w.endArray();
  w.key("unique");
  w.boolean(Unique);
  w.key("optional");
  w.boolean(Optional);
  w.endObject();
}

std::optional<Index> FindSingleColumnUniqueIndex(const std::vector<std::string>& indexes,
                                                 std::string_view column) {
  for (const std::string& text : indexes) {
    Index index = ParseIndex(text);
    if (index.Unique && index.Columns.size() == 1 && textfmt::equalFold(index.Columns[0].Name, column)) {
      return index;
    }
  }
  return std::nullopt;
}

}  // namespace qs::dbutils
