#include "framework/tools/security/regex_cache.h"

#include <re2/re2.h>

#include "framework/tools/store/store.h"

namespace qs::security {

namespace {

// Patterns come from collection fields, so there are few; past the bound
// the cache starts over rather than grow.
constexpr size_t kCompiledRegexMax = 256;

}  // namespace

std::shared_ptr<const re2::RE2> compiledRegex(std::string_view pattern) {
  static store::Store<std::shared_ptr<const re2::RE2>> cache;
  if (auto [re, found] = cache.GetOk(pattern); found) return re;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!cache.SetIfLessThanLimit(pattern, re, static_cast<int64_t>(kCompiledRegexMax))) {
    cache.RemoveAll();
    cache.Set(pattern, re);
  }
  return re;
}

}  // namespace qs::security
