#include "framework/tools/dbutils/index.h"

#include "framework/tools/textfmt/textfmt.h"

#include <re2/re2.h>

#include <array>

#include "framework/tools/json/json.h"
#include "framework/tools/tokenizer/tokenizer.h"

namespace qs::dbutils {

namespace {

// Groups: 1 UNIQUE, 2 IF NOT EXISTS, 3 [schema.]name, 4 table; the match
// ends at the "(" that opens the column list, whose end is found by a
// balanced scan (a WHERE condition may end in ")" too).
const re2::RE2& indexPattern() {
  static const re2::RE2 re(
      R"((?i)create\s+(unique\s+)?\s*index\s*(if\s+not\s+exists\s+)?(\S*)\s+on\s+([^\s(]*)\s*\()");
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

// Splits at `separator` outside quotes and parentheses, blank parts dropped;
// no parts when the text is unbalanced.
std::vector<std::string> splitProtected(std::string_view text, char32_t separator) {
  tokenizer::Tokenizer tk{std::string(text)};
  const char32_t separators[] = {separator};
  tk.Separators(std::u32string_view(separators, 1));
  auto parts = tk.ScanAll();
  if (!parts) return {};
  return std::move(parts).value();
}

std::optional<IndexColumn> parseColumn(std::string_view part) {
  const auto groups = findSubmatches<4>(columnPattern(), part);
  if (!groups) return std::nullopt;
  IndexColumn col;
  col.Name = trimName((*groups)[1]);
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

  const std::vector<std::string> nameParts = splitProtected(g[3], U'.');
  if (nameParts.size() == 2) {
    result.SchemaName = trimName(nameParts[0]);
    result.IndexName = trimName(nameParts[1]);
  } else if (!nameParts.empty()) {
    result.IndexName = trimName(nameParts[0]);
  }

  result.TableName = trimName(g[4]);

  for (const std::string& part : splitProtected(columns, U',')) {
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
  if (!SchemaName.empty()) out += "`" + SchemaName + "`.";
  out += "`" + IndexName + "` ON `" + TableName + "` (";

  const bool multiline = Columns.size() > 1;
  if (multiline) out += "\n  ";

  size_t written = 0;
  for (const IndexColumn& col : Columns) {
    const std::string_view name = textfmt::trimSpace(col.Name);
    if (name.empty()) continue;
    if (written > 0) out += ",\n  ";
    // An expression is written as it is; a plain name is backquoted.
    const bool expression = col.Name.find_first_of("( ") != std::string::npos;
    if (expression) {
      out += name;
    } else {
      out += "`";
      out += name;
      out += "`";
    }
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
