/*
 * Reads the id_token out of a token response, checks its claims and converts loosely typed
 * settings and claims. checkIdTokenClaims decodes the token and passes its claims to the check
 * together with the current time; the leeway comes from the caller inside the check. The remaining
 * helpers take a pointer that may be null, so the result of memberOf can be handed to them
 * directly.
 */
#include "framework/tools/auth/id_token.h"

#include <algorithm>
#include <cstdlib>

#include "framework/tools/cast/cast.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

std::chrono::seconds parseIdTokenLeeway(const char* value) {
  if (value == nullptr) return kDefaultIdTokenLeeway;
  std::string_view s(value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefaultIdTokenLeeway;
  // Accumulated as a negative number, so that the smallest 64-bit value
  // reads too.
  int64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return kDefaultIdTokenLeeway;
    const int digit = c - '0';
    // Tests for overflow before multiplying. With n at -922337203685477580 a digit 8 still fits
    // and gives exactly INT64_MIN, while a digit 9 makes the bound -922337203685477579 and is
    // refused.
    if (n < (INT64_MIN + digit) / 10) return kDefaultIdTokenLeeway;
    n = n * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no positive 64-bit form, and negating it would
    // overflow.
    if (n == INT64_MIN) return kDefaultIdTokenLeeway;
    n = -n;
  }
  // Far beyond any sensible tolerance; bounded so that time arithmetic
  // cannot overflow.
  constexpr int64_t kBound = int64_t{1} << 40;
  return std::chrono::seconds(std::clamp(n, -kBound, kBound));
}

std::chrono::seconds idTokenLeeway() {
  static const std::chrono::seconds leeway = parseIdTokenLeeway(std::getenv("QS_ID_TOKEN_LEEWAY"));
  return leeway;
}

Result<std::string> readIdToken(const Token& token) {
  const Any* v = token.Extra("id_token");
  const std::string* s = v ? v->ifString() : nullptr;
  if (s == nullptr || s->empty()) return fail("empty id_token");
  return *s;
}

Result<Any::Map> checkIdTokenClaims(std::string_view idToken, const jwk::ClaimsCheck& check) {
  QS_ASSIGN_OR_RETURN(jwk::DecodedJWT jwt, jwk::decodeJWT(idToken));
  QS_TRY(jwk::checkClaims(jwt.claims, check, std::chrono::system_clock::now()));
  return std::move(jwt.claims);
}

bool looselyTrue(const Any* value) { return value != nullptr && cast::ToBool(*value); }

std::string looseText(const Any* value) { return value == nullptr ? std::string() : cast::ToString(*value); }

std::vector<std::string> looseTexts(const Any* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (const Any::List* list = value->ifList()) {
    for (const Any& item : *list) out.push_back(cast::ToString(item));
    return out;
  }
  if (const std::string* s = value->ifString()) {
    std::string_view rest = *s;
    size_t i = 0;
    std::string word;
    while (i < rest.size()) {
      const size_t at = i;
      // decodeUtf8 moves i past the character, so the bytes from at to i are its encoding and are
      // appended unchanged.
      const char32_t r = textfmt::decodeUtf8(rest, i);
      if (textfmt::isSpace(r)) {
        if (!word.empty()) out.push_back(std::move(word));
        // A moved-from string has unspecified content, so it is emptied before the next word
        // starts.
        word.clear();
      } else {
        word.append(rest.substr(at, i - at));
      }
    }
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

const Any* memberOf(const Any::Map& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

const Any* memberOf(const std::optional<Any::Map>& map, std::string_view key) {
  return map ? memberOf(*map, key) : nullptr;
}

std::string sourceForm(const Any* value) {
  if (value == nullptr || value->isNull()) return "<nil>";
  if (const std::string* s = value->ifString()) return textfmt::quote(*s);
  return textfmt::formatValue(*value);
}

}  // namespace qs::auth
