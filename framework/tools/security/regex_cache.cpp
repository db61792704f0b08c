#include "framework/tools/security/regex_cache.h"

#include <re2/re2.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace qs::security {

namespace {

// Patterns come from collection fields, so there are few; past the bound
// the cache starts over rather than grow.
constexpr size_t kCompiledRegexMax = 256;

}  // namespace

std::shared_ptr<const re2::RE2> compiledRegex(std::string_view pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  std::string key(pattern);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  std::lock_guard lock(mu);
  if (cache.size() >= kCompiledRegexMax) cache.clear();
  cache.emplace(std::move(key), re);
  return re;
}

}  // namespace qs::security
