/*
 * Takes a compact token apart into header, claims and signature bytes, and judges the registered
 * claims against a clock reading the caller passes in. decodeJWT keeps the encoded text that was
 * signed, so that a signature check can run over exactly those bytes. checkClaims sees only the
 * claims map and knows nothing of signatures, so a caller that relies on its result has to check
 * the signature as well. Both return errors that carry sentinels, so callers can test the kind of
 * failure without reading its text.
 */
#include "framework/tools/auth/internal/jwk/jws.h"

#include <cmath>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/security/jwt.h"

namespace qs::auth::jwk {

namespace jws_detail {

Error malformed(std::string_view why) { return taggedError(security::ErrTokenMalformed, why); }

// URL-safe Base64; trailing "=" padding is tolerated.
Result<std::string> decodeSegment(std::string_view segment) {
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  return security::base64Decode(segment, security::Base64::RawURL);
}

Result<Any::Map> decodeObject(std::string_view segment, std::string_view what) {
  Result<std::string> bytes = decodeSegment(segment);
  if (!bytes) {
    // The decoder's own error is dropped: callers see one malformed-token identity, with `what`
    // naming the segment.
    return fail(malformed("could not base64 decode " + std::string(what)));
  }
  Result<Any> value = json::parseAny(*bytes);
  if (!value || !value->isMap()) {
    return fail(malformed("could not JSON decode " + std::string(what)));
  }
  return std::move(value->asMap());
}

// A NumericDate claim: seconds since the epoch, fractions allowed. Absent
// or null gives none; any other kind is an error. Times are compared as
// seconds in doubles, which hold every such date (and a date plus any
// leeway) without overflow, unlike the clock's nanosecond ticks.
Result<std::optional<double>> numericDate(const Any::Map& claims, std::string_view name) {
  const auto it = claims.find(name);
  if (it == claims.end() || it->second.isNull()) return std::optional<double>();
  // NaN compares false with everything, so it would slip through the "nbf" and "iat" checks, and
  // an infinite "exp" would never expire. Both are refused here.
  if (!it->second.isNumber() || !std::isfinite(it->second.numberAsDouble())) {
    return fail(Error(std::string(name) + " is invalid"));
  }
  return std::optional<double>(it->second.numberAsDouble());
}

// List entries that are not texts are skipped, not treated as errors. An "aud" of another kind, or
// an empty list, holds no audience.
bool audienceHolds(const Any& aud, std::string_view expected) {
  if (const std::string* s = aud.ifString()) return *s == expected;
  if (const Any::List* list = aud.ifList()) {
    for (const Any& item : *list) {
      if (const std::string* s = item.ifString(); s && *s == expected) return true;
    }
  }
  return false;
}

}  // namespace jws_detail

Error taggedError(const Sentinel& kind, std::string_view detail, std::optional<Error> cause) {
  // The kind goes first and the cause second. The joined error keeps both identities, while the
  // text built below replaces the joined message.
  std::vector<Error> parts{Error(kind)};
  if (cause) parts.push_back(*cause);
  std::string text(kind.text);
  text += ": ";
  text += detail;
  return Error::wrapWithText(std::move(text), *Error::join(parts));
}

Result<DecodedJWT> decodeJWT(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty segments count: "a.b." gives three parts with an empty last one, while "a.b" gives two
  // and "" gives one, which the size check refuses.
  for (;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail(jws_detail::malformed("token contains an invalid number of segments"));

  DecodedJWT out;
  QS_ASSIGN_OR_RETURN(out.header, jws_detail::decodeObject(parts[0], "header"));
  QS_ASSIGN_OR_RETURN(out.claims, jws_detail::decodeObject(parts[1], "claim"));
  Result<std::string> sig = jws_detail::decodeSegment(parts[2]);
  if (!sig) return fail(jws_detail::malformed("could not base64 decode signature"));
  out.signature = std::move(*sig);
  // Cut from the token as received, because encoding the parsed objects again could change spacing
  // or member order and break the signature. For "aa.bbb.c" the length is 2 + 1 + 3 = 6, giving
  // "aa.bbb".
  out.signingInput = std::string(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  return out;
}

Status checkClaims(const Any::Map& claims, const ClaimsCheck& check, std::chrono::system_clock::time_point now) {
  // Failures are collected instead of returned at once, so one call reports every claim that is
  // wrong.
  std::vector<Error> failures;
  const double leeway = static_cast<double>(check.leeway.count());
  const double nowSecs = std::chrono::duration<double>(now.time_since_epoch()).count();

  Result<std::optional<double>> exp = jws_detail::numericDate(claims, "exp");
  if (!exp) {
    failures.push_back(exp.error());
  } else if (!*exp) {
    if (check.requireExp) {
      failures.push_back(taggedError(ErrTokenRequiredClaimMissing, "exp claim is required"));
    }
  } else if (!(nowSecs < **exp + leeway)) {
    // The end is exclusive: with "exp" 1000 and no leeway the token holds at 999.9 and is expired
    // at 1000. A leeway of 30 moves the end to 1030.
    failures.push_back(Error(security::ErrTokenExpired));
  }

  Result<std::optional<double>> nbf = jws_detail::numericDate(claims, "nbf");
  if (!nbf) {
    failures.push_back(nbf.error());
  } else if (*nbf && nowSecs < **nbf - leeway) {
    // The start is inclusive: "nbf" 1000 with a leeway of 30 is accepted from 970 on. A token
    // without "nbf" passes.
    failures.push_back(Error(security::ErrTokenNotValidYet));
  }

  if (check.checkIat) {
    Result<std::optional<double>> iat = jws_detail::numericDate(claims, "iat");
    if (!iat) {
      failures.push_back(iat.error());
    } else if (*iat && nowSecs < **iat - leeway) {
      failures.push_back(Error(security::ErrTokenUsedBeforeIssued));
    }
  }

  if (check.audience) {
    const auto it = claims.find("aud");
    if (it == claims.end() || !jws_detail::audienceHolds(it->second, *check.audience)) {
      failures.push_back(Error(ErrTokenInvalidAudience));
    }
  }
  if (check.issuer) {
    const auto it = claims.find("iss");
    // A missing "iss" and one that is not a text both give null, and so fail like a wrong issuer.
    const std::string* iss = it == claims.end() ? nullptr : it->second.ifString();
    if (iss == nullptr || *iss != *check.issuer) failures.push_back(Error(ErrTokenInvalidIssuer));
  }

  if (failures.empty()) return ok();
  std::string text = "token has invalid claims: ";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += ", ";
    text += failures[i].message();
  }
  // Added only after the text is built, so the general failure does not appear twice in the
  // message but can still be found by identity.
  failures.insert(failures.begin(), Error(security::ErrTokenInvalidClaims));
  return fail(Error::wrapWithText(std::move(text), *Error::join(failures)));
}

}  // namespace qs::auth::jwk
