/*
 * Converts builder notation into SQL: {{table}} and [[column]] become quoted names, and {:param}
 * becomes a numbered ?N. One left-to-right scan copies quoted text and comments whole, replaces
 * the placeholders it recognizes, and copies everything else character by character. Results are
 * kept in a mutex-guarded cache that drops the least recently used text, and callers share
 * ownership, so a result outlives its eviction.
 */
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "framework/tools/sqldb/notation_cache.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/sqldb/sql_terms.h"

namespace qs::sqldb {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text of a "{{...}}" or "[[...]]" placeholder: a name on one line
// without quotes or brackets of either kind.
bool validPlaceholderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '{' || c == '}' || c == '[' || c == ']') {
      return false;
    }
  }
  return true;
}

// The end (one past) of the quoted text or comment starting at `i`, or
// `i` when nothing of the kind starts there. Doubled quotes inside a
// literal ('it''s') read as two adjacent literals, which copies the same.
size_t skipVerbatim(std::string_view s, size_t i) {
  // Reads s[i] unchecked, so `i` must be below s.size().
  char c = s[i];
  if (c == '\'' || c == '"' || c == '`') {
    size_t end = s.find(c, i + 1);
    // An unterminated quote runs to the end of the text, so nothing after it is converted.
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    size_t end = s.find('\n', i + 2);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

class NotationCache {
 public:
  std::shared_ptr<const PreparedText> get(std::string_view sql) {
    // Oversized texts are converted on each call and never stored, which bounds the memory the
    // keys can take.
    if (sql.size() > kMaxKeyBytes) return std::make_shared<const PreparedText>(prepareNotation(sql));
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(sql); it != index_.end()) {
        // Moves the node to the front without copying it; the iterators held in index_ stay valid.
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
    }
    // Converted without the lock, so a long text does not hold up other threads. Two threads may
    // convert the same text at once.
    auto converted = std::make_shared<const PreparedText>(prepareNotation(sql));
    std::lock_guard lock(mu_);
    // Another thread may have stored this text meanwhile. A second list entry for the same key
    // would leave index_ out of step with entries_.
    if (auto it = index_.find(sql); it != index_.end()) return it->second->second;
    entries_.emplace_front(std::string(sql), converted);
    // The key must view the string inside the list node, not `sql`, whose storage belongs to the
    // caller. List nodes do not move, so the view holds until the entry is popped.
    index_.emplace(entries_.front().first, entries_.begin());
    if (entries_.size() > kCapacity) {
      // Erased from the index first, because its key views the string that pop_back destroys.
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return converted;
  }

 private:
  static constexpr size_t kCapacity = 1024;
  static constexpr size_t kMaxKeyBytes = 16 * 1024;
  using Entry = std::pair<std::string, std::shared_ptr<const PreparedText>>;

  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // guarded by mu_; keys view entries_
};

}  // namespace

std::string quoteName(std::string_view name) {
  for (char c : name) {
    // Already quoted names and expressions such as COUNT(*) are returned as they are.
    if (c == '`' || c == '"' || c == '(' || c == ')' || isBlank(c)) return std::string(name);
  }
  std::string out;
  out.reserve(name.size() + 4);
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part == "*") {
      out += '*';
    } else {
      out += '`';
      out += part;
      out += '`';
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

PreparedText prepareNotation(std::string_view s) {
  PreparedText result;
  std::string& out = result.sql;
  out.reserve(s.size() + 16);
  // Maps each name to its number, which is its position in paramNames counted from 1. "{:a} OR
  // {:b} OR {:a}" gives "?1 OR ?2 OR ?1" with paramNames a, b. The keys view `s`.
  std::unordered_map<std::string_view, size_t> numbers;

  size_t i = 0;
  while (i < s.size()) {
    if (size_t end = skipVerbatim(s, i); end != i) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if ((c == '{' && next == '{') || (c == '[' && next == '[')) {
      std::string_view close = c == '{' ? "}}" : "]]";
      size_t end = s.find(close, i + 2);
      if (end != std::string_view::npos) {
        std::string_view name = s.substr(i + 2, end - i - 2);
        // On a bad name only the first bracket is copied and the scan resumes one character on, so
        // "{{{a}}" gives "{`a`".
        if (validPlaceholderName(name)) {
          out += quoteName(name);
          i = end + 2;
          continue;
        }
      }
    } else if (c == '{' && next == ':') {
      size_t j = i + 2;
      while (j < s.size() && isWordChar(s[j])) ++j;
      // At least one name character is required, so "{:}" stays as text.
      if (j > i + 2 && j < s.size() && s[j] == '}') {
        std::string_view name = s.substr(i + 2, j - i - 2);
        auto [it, inserted] = numbers.try_emplace(name, result.paramNames.size() + 1);
        if (inserted) result.paramNames.emplace_back(name);
        out += '?';
        out += std::to_string(it->second);
        i = j + 1;
        continue;
      }
    }
    // Reached only for characters copied as plain text: the ?N written above and marks inside
    // quotes or comments do not clear the flag.
    if (c == '?' || c == ':' || c == '@' || c == '$') result.numberedOnly = false;
    out += c;
    ++i;
  }
  return result;
}

std::shared_ptr<const PreparedText> cachedNotation(std::string_view sql) {
  // Never destroyed: threads still running statements at exit may use it.
  static NotationCache* cache = new NotationCache;
  return cache->get(sql);
}

}  // namespace qs::sqldb
