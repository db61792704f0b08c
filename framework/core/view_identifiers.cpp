// The SELECT identifiers parser of view queries and the query normaliser.

#include <re2/re2.h>

#include "framework/core/view_query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/tokenizer/tokenizer.h"

namespace qs::core {

namespace {

constexpr std::string_view kJoinMarker = "__qs_join__";
constexpr std::string_view kDiscardMarker = "__qs_discard__";

std::string_view trimSemicolons(std::string_view s) {
  while (!s.empty() && s.front() == ';') s.remove_prefix(1);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> dottedSegments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Every "."-separated segment trimmed of the quoting characters.
std::string trimRawIdentifier(std::string_view s, std::string_view chars) {
  std::string out;
  bool first = true;
  for (std::string_view part : dottedSegments(s)) {
    if (!first) out += '.';
    first = false;
    out += trimChars(part, chars);
  }
  return out;
}

Result<viewIdentifier> identifierFromParts(const std::vector<std::string>& parts) {
  viewIdentifier id;
  switch (parts.size()) {
    case 1: {
      id.original = parts[0];
      id.alias = std::string(dottedSegments(parts[0]).back());
      break;
    }
    case 2:
      id.original = parts[0];
      id.alias = parts[1];
      break;
    case 3:
      if (!textfmt::equalFoldAscii(parts[1], "as")) {
        return fail("invalid identifier part - expected \"as\", got " + parts[1]);
      }
      id.original = parts[0];
      id.alias = parts[2];
      break;
    default:
      return fail("invalid identifier parts " + textfmt::formatList(parts));
  }
  id.original = trimRawIdentifier(id.original, "`\"[];");
  id.alias = trimRawIdentifier(id.alias, "`\"[];'");
  return id;
}

Result<std::vector<viewIdentifier>> extractIdentifiers(const std::string& buffer) {
  auto items = tokenizer::New(buffer);
  QS_ASSIGN_OR_RETURN(auto terms, items.ScanAll());
  std::vector<viewIdentifier> out;
  for (const auto& term : terms) {
    auto words = tokenizer::New(std::string(textfmt::trimSpace(term)));
    words.Separators(U" \n\t");
    QS_ASSIGN_OR_RETURN(auto parts, words.ScanAll());
    if (parts.empty()) continue;
    QS_ASSIGN_OR_RETURN(auto id, identifierFromParts(parts));
    out.push_back(std::move(id));
  }
  return out;
}

const RE2& commentsRe() {
  static const RE2 re(R"((?m)(\/\*[\s\S]*?\*\/)|(--.+$))");
  return re;
}

const RE2& joinsRe() {
  static const RE2 re(
      R"((?im)\s+(full\s+outer\s+join|left\s+outer\s+join|right\s+outer\s+join|full\s+join|cross\s+join|inner\s+join|outer\s+join|left\s+join|right\s+join|join)\s+?)");
  return re;
}

const RE2& discardRe() {
  static const RE2 re(R"((?im)\s+(where|group\s+by|having|order|limit|with)\s+?)");
  return re;
}

}  // namespace

Result<std::string> normalizeViewSelectQuery(std::string_view query) {
  const std::string trimmed(trimSemicolons(textfmt::trimSpace(query)));
  auto statements = tokenizer::New(trimmed);
  statements.Separators(U";");
  // A text the splitter cannot read (unbalanced quotes or parentheses)
  // counts as one statement; the database refuses it later, and the view
  // is created from one prepared statement only.
  if (auto all = statements.ScanAll(); all && all->size() > 1) return fail("multiple statements are not supported");
  return trimmed;
}

Result<viewIdentifiers> parseViewIdentifiers(std::string_view selectQuery) {
  std::string text(trimSemicolons(textfmt::trimSpace(selectQuery)));
  RE2::GlobalReplace(&text, commentsRe(), " ");
  RE2::GlobalReplace(&text, joinsRe(), " __qs_join__ ");
  RE2::GlobalReplace(&text, discardRe(), " __qs_discard__ ");

  auto splitter = tokenizer::New(text);
  splitter.Separators(U", \n\t");
  splitter.KeepSeparator(true);
  QS_ASSIGN_OR_RETURN(auto tokens, splitter.ScanAll());

  std::string columns, tables, joins;
  std::string* active = nullptr;
  std::string keyword;
  bool skip = false;
  for (const auto& token : tokens) {
    const std::string word = textfmt::toLowerAscii(textfmt::trimSpace(token));
    if (word == "select") {
      active = &columns;
      keyword = "select";
      skip = false;
    } else if (word == "from") {
      active = &tables;
      keyword = "from";
      skip = false;
    } else if (word == "distinct") {
      continue;
    } else if (word == kJoinMarker) {
      if (keyword == "join") joins += ",";
      active = &joins;
      keyword = "join";
      skip = false;
    } else if (word == kDiscardMarker) {
      skip = true;
    } else {
      if (keyword == "join" && word == "on") skip = true;
      if (!skip && active) {
        *active += ' ';
        *active += token;
      }
    }
  }

  viewIdentifiers out;
  QS_ASSIGN_OR_RETURN(out.columns, extractIdentifiers(columns));
  QS_ASSIGN_OR_RETURN(out.tables, extractIdentifiers(tables));
  QS_ASSIGN_OR_RETURN(auto joined, extractIdentifiers(joins));
  out.tables.insert(out.tables.end(), joined.begin(), joined.end());
  return out;
}

}  // namespace qs::core
