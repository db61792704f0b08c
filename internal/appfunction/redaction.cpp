/*
 * Replaces secret texts with a fixed marker, in plain strings and in nested values. The recursive
 * walk goes through maps and lists and ends at the texts, which get the plain replacement; map
 * keys are kept as they are.
 */
#include "internal/appfunction/redaction.h"

#include "framework/tools/textfmt/textfmt.h"

namespace tavix::appfunction {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kSensitiveKeys[] = {"secret", "token", "password", "authorization", "cookie"};

// Matches anywhere in the key, so "accessTokenId" and "tokenCount" both count as sensitive.
bool sensitiveKey(std::string_view key) {
  const std::string lower = qs::textfmt::toLowerAscii(key);
  for (std::string_view s : kSensitiveKeys) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    // An empty text is found at every position and would never move the search forward, so the
    // loop below would not end.
    if (secret.empty()) continue;
    std::string next;
    size_t from = 0;
    for (size_t at; (at = out.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      next.append(out, from, at - from);
      next.append(kRedacted);
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

qs::Any redactValue(const qs::Any& value, const std::vector<std::string>& secrets) {
  if (value.isMap()) {
    qs::Any::Map out;
    for (const auto& [k, v] : value.asMap()) {
      // A sensitive key hides its whole value, even a map or list, without descending into it.
      out.emplace(k, sensitiveKey(k) ? qs::Any(std::string(kRedacted)) : redactValue(v, secrets));
    }
    return qs::Any(std::move(out));
  }
  if (value.isList()) {
    qs::Any::List out;
    for (const auto& v : value.asList()) out.push_back(redactValue(v, secrets));
    return qs::Any(std::move(out));
  }
  if (value.isString()) return qs::Any(redact(value.asString(), secrets));
  return value;
}

}  // namespace tavix::appfunction
