#include "framework/tools/security/unicode_class.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <string>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::security::regex {

namespace {

// Every character in ascending order, surrogates left out (they have no
// UTF-8 form). About 4.3 MB; built per computed class and dropped again.
std::string everyCharacter() {
  std::string text;
  text.reserve(4400000);
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (r == 0xD800) r = 0xE000;
    textfmt::appendUtf8(text, r);
  }
  return text;
}

char32_t decodeAt(std::string_view text, size_t pos) { return textfmt::decodeUtf8(text, pos); }

// The character that ends just before byte `end`.
char32_t decodeBefore(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decodeAt(text, start);
}

Result<Pairs> compute(std::string_view escape, bool foldCase) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!foldCase);
  options.set_max_mem(int64_t{64} << 20);
  const RE2 re("(?:" + std::string(escape) + ")+", options);
  if (!re.ok()) return fail("invalid character class range: " + std::string(escape));

  const std::string text = everyCharacter();
  Pairs pairs;
  re2::StringPiece match;
  size_t pos = 0;
  // A run of consecutive characters in the text is a range of the class;
  // the one spanning the left-out surrogates is split by removeSurrogates.
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    appendRange(pairs, decodeAt(text, start), decodeBefore(text, end));
    pos = end;
  }
  cleanClass(pairs);
  removeSurrogates(pairs);
  return pairs;
}

}  // namespace

Result<Pairs> unicodeClassPairs(std::string_view escape, bool foldCase) {
  static std::mutex mu;
  static std::map<std::string, Pairs, std::less<>> cache;  // guarded by mu

  std::string key = (foldCase ? "i:" : "c:") + std::string(escape);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Computed outside the lock: two threads may both compute the same class
  // once; the result is the same.
  QS_ASSIGN_OR_RETURN(Pairs pairs, compute(escape, foldCase));
  std::lock_guard lock(mu);
  return cache.try_emplace(std::move(key), std::move(pairs)).first->second;
}

}  // namespace qs::security::regex
