/*
 * Decides whether a text matches a list entry, and flattens loosely typed values into distinct
 * texts. Matching takes compiled patterns from a cache shared by the whole process and compiles on
 * a miss. Flattening runs in two steps: rawItems turns a value into texts by its kind, then
 * ToUniqueStringSlice drops the empty and repeated ones while keeping the order.
 */
#include "framework/tools/list/list.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_set>

#include <re2/re2.h>

#include "framework/tools/json/json.h"
#include "framework/tools/store/store.h"

namespace qs::list {

namespace {

using Pattern = std::shared_ptr<const re2::RE2>;

// Shared by every thread; never destroyed, so late users during process
// exit still find it.
store::Store<Pattern>& patternCache() {
  static auto* cache = new store::Store<Pattern>();
  return *cache;
}

// Returns null for a pattern that does not compile. RE2's own logging is off, so the null is the
// only sign of it.
Pattern compilePattern(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

// Broken patterns are not stored, so each use compiles them again. Threads that miss at the same
// moment may each compile the pattern, and each goes on with its own copy. The caller shares
// ownership of the result, so it can be used even if the cache had no room.
Pattern cachedPattern(std::string_view pattern) {
  auto [cached, found] = patternCache().GetOk(pattern);
  if (found) return cached;
  Pattern re = compilePattern(pattern);
  if (re) patternCache().SetIfLessThanLimit(pattern, re, kPatternCacheLimit);
  return re;
}

std::string intText(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Plain decimal with the fewest digits that read back the same value.
std::string doubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits, and 5e-324 takes 326
  // characters. Whole values get no point, so 1.0 gives "1".
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// The text form of a list element; "" for what has none.
std::string elementText(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::String: return v.asString();
    case Any::Kind::Int: return intText(v.asInt());
    case Any::Kind::Double: return doubleText(v.asDouble());
    case Any::Kind::Bool: return v.asBool() ? "true" : "false";
    case Any::Kind::Object: return v.asObject() ? v.asObject()->toString() : std::string();
    case Any::Kind::Null:
    case Any::Kind::List:
    case Any::Kind::Map:
      return {};
  }
  return {};
}

// The items of a JSON array of texts (null items read as ""), or nothing
// when the text is not one.
std::optional<std::vector<std::string>> decodeTextArray(std::string_view json) {
  auto parsed = json::parseAny(json);
  if (!parsed) return std::nullopt;
  // A JSON null counts as an empty list, which differs from the empty optional that means "not a
  // list of texts".
  if (parsed->isNull()) return std::vector<std::string>();
  const Any::List* items = parsed->ifList();
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Any& item : *items) {
    if (item.isNull()) {
      out.emplace_back();
    } else if (const std::string* s = item.ifString()) {
      out.push_back(*s);
    } else {
      // One item of another kind rejects the whole array, so no partial list comes back.
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string> rawItems(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::Null:
    case Any::Kind::Map:
      return {};
    case Any::Kind::String: {
      const std::string& s = value.asString();
      if (s.empty()) return {};
      // Only text with a bracket is tried as JSON. Without this test the plain text "null" would
      // decode to an empty list and be lost.
      if (s.find('[') != std::string::npos) {
        if (auto items = decodeTextArray(s)) return std::move(*items);
      }
      return {s};
    }
    case Any::Kind::List: {
      std::vector<std::string> out;
      out.reserve(value.asList().size());
      for (const Any& item : value.asList()) out.push_back(elementText(item));
      return out;
    }
    case Any::Kind::Object: {
      auto encoded = json::marshal(value);
      if (!encoded) return {};
      auto items = decodeTextArray(*encoded);
      return items ? std::move(*items) : std::vector<std::string>();
    }
    case Any::Kind::Bool:
    case Any::Kind::Int:
    case Any::Kind::Double:
      return {elementText(value)};
  }
  return {};
}

}  // namespace

namespace detail {

bool entryMatches(std::string_view text, std::string_view entry) {
  // The size test comes first because front() and back() need a non-empty entry. The shortest
  // pattern is "^$", which matches only the empty text.
  const bool isPattern = entry.size() >= 2 && entry.front() == '^' && entry.back() == '$';
  if (!isPattern) return entry == text;
  Pattern re = cachedPattern(entry);
  // The pattern carries its own anchors, so a search is a whole-text match.
  return re && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

}  // namespace detail

std::vector<std::string> ToUniqueStringSlice(const Any& value) {
  std::vector<std::string> items = rawItems(value);
  std::vector<std::string> out;
  // `seen` holds views into the strings in `out`. Reserving room for all items keeps those strings
  // in place, as growing the vector would move them and leave the views dangling.
  out.reserve(items.size());
  std::unordered_set<std::string_view> seen;
  for (std::string& item : items) {
    if (item.empty() || seen.contains(item)) continue;
    out.push_back(std::move(item));
    // The view is taken from `out` because `item` has just been moved from.
    seen.insert(out.back());
  }
  return out;
}

}  // namespace qs::list
