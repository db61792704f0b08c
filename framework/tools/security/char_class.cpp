#include "framework/tools/security/char_class.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "framework/tools/security/case_fold.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::security::regex {

void appendRange(Pairs& pairs, char32_t lo, char32_t hi) {
  pairs.push_back(lo);
  pairs.push_back(hi);
}

void appendFoldedRange(Pairs& pairs, char32_t lo, char32_t hi) {
  appendRange(pairs, lo, hi);
  const auto foldable = foldableRunes();
  for (auto it = std::lower_bound(foldable.begin(), foldable.end(), lo); it != foldable.end() && *it <= hi; ++it)
    for (char32_t r : foldOrbit(*it)) appendRange(pairs, r, r);
}

void appendClass(Pairs& pairs, const Pairs& other) { pairs.insert(pairs.end(), other.begin(), other.end()); }

void cleanClass(Pairs& pairs) {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  ranges.reserve(pairs.size() / 2);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) ranges.emplace_back(pairs[i], pairs[i + 1]);
  std::sort(ranges.begin(), ranges.end());
  Pairs out;
  out.reserve(pairs.size());
  for (const auto& [lo, hi] : ranges) {
    if (!out.empty() && lo <= out.back() + 1) {
      out.back() = std::max(out.back(), hi);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  }
  pairs = std::move(out);
}

Pairs negateClass(const Pairs& clean) {
  Pairs out;
  char32_t next = 0;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    if (clean[i] > next) appendRange(out, next, clean[i] - 1);
    next = clean[i + 1] + 1;
  }
  if (next <= kMaxRune) appendRange(out, next, kMaxRune);
  return out;
}

bool classContains(const Pairs& clean, char32_t r) {
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    if (clean[i] <= r && r <= clean[i + 1]) return true;
  return false;
}

void removeSurrogates(Pairs& clean) {
  Pairs out;
  out.reserve(clean.size() + 2);
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    const char32_t lo = clean[i], hi = clean[i + 1];
    if (hi < 0xD800 || lo > 0xDFFF) {
      appendRange(out, lo, hi);
      continue;
    }
    if (lo < 0xD800) appendRange(out, lo, 0xD7FF);
    if (hi > 0xDFFF) appendRange(out, 0xE000, hi);
  }
  clean = std::move(out);
}

Result<char32_t> randomRuneFromPairs(std::span<const char32_t> pairs) {
  if (pairs.size() % 2 != 0) return fail("invalid pairs slice: odd number of elements");
  uint64_t total = 0;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const char32_t start = pairs[i], end = pairs[i + 1];
    if (start > end) {
      std::string a, b;
      textfmt::appendUtf8(a, start);
      textfmt::appendUtf8(b, end);
      return fail(fmt::format("invalid range: start '{}' > end '{}'", a, b));
    }
    total += uint64_t{end} - start + 1;
  }
  if (total == 0) return fail("no runes to choose from");
  auto drawn = trySecureUniform(total);
  if (!drawn) return fail(Error::wrap("failed to generate random number", drawn.error()));
  uint64_t n = *drawn;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const uint64_t size = uint64_t{pairs[i + 1]} - pairs[i] + 1;
    if (n < size) return static_cast<char32_t>(pairs[i] + n);
    n -= size;
  }
  return fail("no runes to choose from");  // not reached: n < total
}

}  // namespace qs::security::regex
