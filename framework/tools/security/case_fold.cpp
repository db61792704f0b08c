#include "framework/tools/security/case_fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace qs::security::regex {

namespace {

// Every cased character lies below this bound.
constexpr char32_t kFoldLimit = 0x20000;

struct FoldTable {
  std::vector<std::vector<char32_t>> orbits;
  std::vector<char32_t> runes;       // ascending
  std::vector<uint32_t> orbitIndex;  // parallel to runes
};

char32_t singleFold(char32_t r) {
  utf8proc_int32_t dst[8];
  int boundclass = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), dst, 8, UTF8PROC_CASEFOLD, &boundclass);
  return n == 1 ? static_cast<char32_t>(dst[0]) : r;
}

FoldTable buildTable() {
  std::map<char32_t, std::vector<char32_t>> byFold;
  for (char32_t r = 0; r < kFoldLimit; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    const char32_t f = singleFold(r);
    if (f != r) byFold[f].push_back(r);
  }
  FoldTable t;
  std::vector<std::pair<char32_t, uint32_t>> index;
  for (auto& [fold, members] : byFold) {
    members.push_back(fold);
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    const auto id = static_cast<uint32_t>(t.orbits.size());
    for (char32_t m : members) index.emplace_back(m, id);
    t.orbits.push_back(std::move(members));
  }
  std::sort(index.begin(), index.end());
  for (const auto& [r, id] : index) {
    t.runes.push_back(r);
    t.orbitIndex.push_back(id);
  }
  return t;
}

const FoldTable& table() {
  static const FoldTable t = buildTable();
  return t;
}

const std::vector<char32_t>* orbitOf(char32_t r) {
  const FoldTable& t = table();
  auto it = std::lower_bound(t.runes.begin(), t.runes.end(), r);
  if (it == t.runes.end() || *it != r) return nullptr;
  return &t.orbits[t.orbitIndex[static_cast<size_t>(it - t.runes.begin())]];
}

}  // namespace

std::vector<char32_t> foldOrbit(char32_t r) {
  if (const auto* o = orbitOf(r)) return *o;
  return {r};
}

char32_t minFoldRune(char32_t r) {
  const auto* o = orbitOf(r);
  return o ? o->front() : r;
}

std::vector<char32_t> caseVariants(char32_t r) {
  const auto* o = orbitOf(r);
  if (!o) return {r};
  std::vector<char32_t> out{r};
  for (auto v : {utf8proc_toupper(static_cast<utf8proc_int32_t>(r)), utf8proc_tolower(static_cast<utf8proc_int32_t>(r))}) {
    const auto c = static_cast<char32_t>(v);
    if (std::binary_search(o->begin(), o->end(), c)) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::span<const char32_t> foldableRunes() { return table().runes; }

}  // namespace qs::security::regex
