#include "framework/tools/security/jwt.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/security/ecdsa.h"

namespace qs::security {

namespace {

// The only header written.
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlgorithm = "HS256";
constexpr size_t kSignatureSize = 32;

// "<kind>: <detail>", identified as `kind`.
Error tokenError(const Sentinel& kind, std::string_view detail) {
  return Error::wrapWithText(std::string(kind.text) + ": " + std::string(detail), Error(kind));
}

struct DecodedToken {
  Any::Map header;
  Any claims;
  std::string_view signingInput;   // "header.claims"
  std::string_view signature;      // the third segment, still encoded
};

Result<Any> decodeSegment(std::string_view segment, std::string_view what) {
  auto raw = base64Decode(segment, Base64::RawURL);
  if (!raw) return fail(tokenError(ErrTokenMalformed, "could not base64 decode " + std::string(what)));
  auto value = json::parseAny(*raw);
  if (!value) return fail(tokenError(ErrTokenMalformed, "could not JSON decode " + std::string(what)));
  return std::move(*value);
}

Result<DecodedToken> decodeToken(std::string_view token) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return fail(tokenError(ErrTokenMalformed, "token contains an invalid number of segments"));

  DecodedToken out;
  out.signingInput = token.substr(0, dot2);
  out.signature = token.substr(dot2 + 1);
  QS_ASSIGN_OR_RETURN(Any header, decodeSegment(token.substr(0, dot1), "header"));
  if (!header.isMap()) return fail(tokenError(ErrTokenMalformed, "could not JSON decode header"));
  out.header = std::move(header.asMap());
  QS_ASSIGN_OR_RETURN(out.claims, decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claim"));
  return out;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A time claim as whole seconds; absent claims give nullopt.
Result<std::optional<double>> timeClaim(const Any::Map& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->second.isNumber())
    return fail(tokenError(ErrTokenInvalidClaims, std::string(name) + " claim has an invalid type"));
  const double v = it->second.numberAsDouble();
  if (!std::isfinite(v))
    return fail(tokenError(ErrTokenInvalidClaims, std::string(name) + " claim has an invalid type"));
  return std::optional<double>(std::floor(v));
}

Status checkTimeClaims(const Any::Map& claims, bool checkIssuedAt) {
  const double now = nowSeconds();
  QS_ASSIGN_OR_RETURN(auto exp, timeClaim(claims, "exp"));
  if (exp && !(now < *exp)) return fail(ErrTokenExpired);
  QS_ASSIGN_OR_RETURN(auto nbf, timeClaim(claims, "nbf"));
  if (nbf && now < *nbf) return fail(ErrTokenNotValidYet);
  if (checkIssuedAt) {
    QS_ASSIGN_OR_RETURN(auto iat, timeClaim(claims, "iat"));
    if (iat && now < *iat) return fail(ErrTokenUsedBeforeIssued);
  }
  return ok();
}

Status checkAlgorithm(const DecodedToken& t, std::string_view want) {
  const auto algIt = t.header.find("alg");
  const Any* alg = algIt == t.header.end() ? nullptr : &algIt->second;
  if (alg == nullptr || !alg->isString())
    return fail(tokenError(ErrTokenUnverifiable, "signing method (alg) is unspecified"));
  if (alg->asString() != want)
    return fail(tokenError(ErrTokenUnverifiable, "signing method " + alg->asString() + " is invalid"));
  return ok();
}

}  // namespace

Result<std::string> NewJWT(const Any::Map& claims, std::string_view key, std::chrono::seconds validity) {
  if (key.empty()) return fail("token signing key is empty");
  // In whole seconds, saturating: the clock's own nanosecond arithmetic
  // would overflow for validities of a few centuries.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  int64_t expires = 0;
  if (__builtin_add_overflow(now, static_cast<int64_t>(validity.count()), &expires)) {
    expires = validity.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  Any::Map all;
  all.emplace("exp", Any(expires));
  for (const auto& [name, value] : claims) all.insert_or_assign(name, value);
  QS_ASSIGN_OR_RETURN(std::string payload, json::marshal(Any(std::move(all))));

  std::string token = base64Encode(kHeaderJSON, Base64::RawURL);
  token.push_back('.');
  token += base64Encode(payload, Base64::RawURL);
  const std::string signature = hmacSha256(key, token);
  token.push_back('.');
  token += base64Encode(signature, Base64::RawURL);
  return token;
}

Result<Any::Map> ParseJWT(std::string_view token, std::string_view key) {
  QS_ASSIGN_OR_RETURN(DecodedToken t, decodeToken(token));
  QS_TRY(checkAlgorithm(t, kAlgorithm));
  if (key.empty()) return fail(tokenError(ErrTokenUnverifiable, "verification key is empty"));

  auto signature = base64Decode(t.signature, Base64::RawURL);
  if (!signature) return fail(tokenError(ErrTokenMalformed, "could not base64 decode signature"));
  const std::string expected = hmacSha256(key, t.signingInput);
  if (signature->size() != kSignatureSize || CRYPTO_memcmp(signature->data(), expected.data(), kSignatureSize) != 0)
    return fail(tokenError(ErrTokenSignatureInvalid, "signature is invalid"));

  if (!t.claims.isMap()) return fail("unable to parse token");
  QS_TRY(checkTimeClaims(t.claims.asMap(), /*checkIssuedAt=*/false));
  return std::move(t.claims.asMap());
}

Result<std::string> NewES256JWT(std::string_view claimsJSON, std::string_view keyId,
                                std::string_view privateKeyPEM) {
  QS_ASSIGN_OR_RETURN(Any claims, json::parseAny(claimsJSON));
  if (!claims.isMap()) return fail("the token claims must be a JSON object");

  json::Writer header;
  header.beginObject();
  header.key("alg");
  header.string("ES256");
  if (!keyId.empty()) {
    header.key("kid");
    header.string(keyId);
  }
  header.key("typ");
  header.string("JWT");
  header.endObject();

  std::string token = base64Encode(header.str(), Base64::RawURL);
  token.push_back('.');
  token += base64Encode(claimsJSON, Base64::RawURL);
  QS_ASSIGN_OR_RETURN(std::string signature, SignES256(privateKeyPEM, token));
  token.push_back('.');
  token += base64Encode(signature, Base64::RawURL);
  return token;
}

Result<Any::Map> ParseES256JWT(std::string_view token, std::string_view publicKeyPEM) {
  QS_ASSIGN_OR_RETURN(DecodedToken t, decodeToken(token));
  QS_TRY(checkAlgorithm(t, "ES256"));
  auto signature = base64Decode(t.signature, Base64::RawURL);
  if (!signature) return fail(tokenError(ErrTokenMalformed, "could not base64 decode signature"));
  QS_ASSIGN_OR_RETURN(bool valid, VerifyES256(publicKeyPEM, t.signingInput, *signature));
  if (!valid) return fail(tokenError(ErrTokenSignatureInvalid, "signature is invalid"));

  if (!t.claims.isMap()) return fail("unable to parse token");
  QS_TRY(checkTimeClaims(t.claims.asMap(), /*checkIssuedAt=*/false));
  return std::move(t.claims.asMap());
}

UnverifiedClaims ParseUnverifiedJWT(std::string_view token) {
  UnverifiedClaims out;
  auto t = decodeToken(token);
  if (!t) {
    out.error = t.error();
    return out;
  }
  if (!t->claims.isMap()) {
    out.error = tokenError(ErrTokenMalformed, "could not JSON decode claim");
    return out;
  }
  out.claims = std::move(t->claims.asMap());
  if (auto st = checkTimeClaims(out.claims, /*checkIssuedAt=*/true); !st) out.error = st.error();
  return out;
}

}  // namespace qs::security
