// The checks of verification settings and of webhook secrets, run when an
// endpoint is loaded and when a deploy declares it.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/patterns.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

namespace {

constexpr size_t kMaxPrefixBytes = 100;
constexpr size_t kMaxLiteralBytes = 64;
constexpr size_t kMaxQueryNameBytes = 100;
constexpr size_t kMaxSignedURLBytes = 2048;
// Seconds, both ends included: 30 and 86400 (one day) are accepted, 29 and 86401 are refused.
constexpr int64_t kMinMaxAge = 30;
constexpr int64_t kMaxMaxAge = 86400;
// Applied twice for standard-webhooks: to the secret as written, and again to the key decoded from
// it.
constexpr size_t kMinSecretBytes = 16;
constexpr std::string_view kStandardSecretPrefix = "whsec_";
constexpr std::string_view kRoutePath = "/api/tavix/webhooks/";

// SignedURL is left out because the callers differ on it: square and twilio accept one, while the
// other fixed types refuse it with an error of their own.
bool hasAuthConfig(const Verification& v) {
  return !v.Header.empty() || !v.Prefix.empty() || !v.Encoding.empty() || !v.Algorithm.empty() ||
         !v.SigningString.empty() || v.Timestamp.has_value();
}

bool validEncoding(std::string_view e) { return e == "hex" || e == "base64"; }

// Checks the "hmac" type, whose signing string the endpoint composes itself. The parts are checked
// one by one before the body and timestamp rules, so those two work on parts known to have exactly
// one source.
qs::Status validateComposedHMAC(const Verification& v) {
  if (!safeHeaderName(v.Header) || v.Prefix.size() > kMaxPrefixBytes) {
    return qs::fail("invalid HMAC signature header or prefix");
  }
  if (!validEncoding(v.Encoding)) return qs::fail("HMAC encoding must be hex or base64");
  if (!macAlgorithmNamed(v.Algorithm)) return qs::fail("HMAC algorithm must be sha1, sha256, or sha512");
  if (v.SigningString.empty() || v.SigningString.size() > kMaxSigningParts) {
    return qs::fail(fmt::format("signing string must contain 1-{} parts", kMaxSigningParts));
  }
  // At least one part must bring in the request content, or a signature would stay valid for a
  // different body. A URL, header, query or literal part does not count towards this.
  bool coversBody = false;
  for (const auto& p : v.SigningString) {
    QS_TRY(validSigningPart(p, true));
    if (p.Body || p.FormParamsSorted) coversBody = true;
  }
  if (!coversBody) {
    return qs::fail("signing string must cover the request body (include a body or formParamsSorted part)");
  }
  // The timestamp is optional; without one the settings declare no age window.
  if (!v.Timestamp) return qs::ok();
  const auto& t = *v.Timestamp;
  // The timestamp has to be read from the request, so the source is limited to a header or a query
  // value. The wrapping tells this error apart from the same one raised for a signing string part.
  if (auto st = validSigningPart(t.Part, false); !st) return qs::fail(qs::Error::wrap("timestamp", st.error()));
  if (t.Part.Header.empty() && t.Part.Query.empty()) return qs::fail("timestamp part must be a header or query value");
  if (t.MaxAgeSeconds < kMinMaxAge || t.MaxAgeSeconds > kMaxMaxAge) {
    return qs::fail(fmt::format("timestamp maxAgeSeconds must be {}-{}", kMinMaxAge, kMaxMaxAge));
  }
  // A timestamp outside the signed text could be replaced without breaking the signature, and an
  // old request would then look recent.
  if (!signingStringCovers(v.SigningString, t.Part)) {
    return qs::fail("timestamp part must also appear in the signing string, or the window is not authenticated");
  }
  return qs::ok();
}

}  // namespace

// Looks for a part that reads the same header or the same query value as p; names are compared
// exactly. The checks for empty are needed because unused names are empty too: without them a body
// part would match any p that has no header.
bool signingStringCovers(const std::vector<SigningPart>& parts, const SigningPart& p) {
  for (const auto& part : parts) {
    if (!p.Header.empty() && part.Header == p.Header) return true;
    if (!p.Query.empty() && part.Query == p.Query) return true;
  }
  return false;
}

// Counts the sources a part declares and demands exactly one. With anySource false, that one must
// be a header or a query value, as a timestamp needs.
qs::Status validSigningPart(const SigningPart& p, bool anySource) {
  if (p.Literal && p.Literal->size() > kMaxLiteralBytes) {
    return qs::fail(fmt::format("signing string literal exceeds {} characters", kMaxLiteralBytes));
  }
  int count = 0;
  // Presence is what counts, not content, so a literal holding an empty string is still a source.
  if (p.Literal) ++count;
  if (p.Body) ++count;
  if (!p.Header.empty()) {
    if (!safeHeaderName(p.Header)) {
      return qs::fail(
          fmt::format("signing string header {} is not a safe header name", qs::textfmt::quote(p.Header)));
    }
    ++count;
  }
  if (!p.Query.empty()) {
    if (p.Query.size() > kMaxQueryNameBytes) return qs::fail("signing string query name is too long");
    ++count;
  }
  if (p.URL) ++count;
  if (p.FormParamsSorted) ++count;
  // A part with no source gives 0, and one with both Body and a header gives 2; both are refused,
  // since the part would have no single meaning.
  if (count != 1) return qs::fail("signing string part must declare exactly one source");
  if (!anySource && p.Header.empty() && p.Query.empty()) return qs::fail("part must be a header or query value");
  return qs::ok();
}

// An empty URL means none was declared and passes. Otherwise the URL must be https and lead to
// this endpoint's own route.
bool validSignedURL(std::string_view signedURL, std::string_view endpointID) {
  if (signedURL.empty()) return true;
  if (signedURL.size() > kMaxSignedURLBytes || signedURL.find('#') != std::string_view::npos) return false;
  auto parsed = boost::urls::parse_absolute_uri(signedURL);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  // URL schemes are case-insensitive, so "HTTPS" passes as well.
  if (!qs::textfmt::equalFoldAscii(u.scheme(), "https")) return false;
  if (u.encoded_host().empty() || u.has_userinfo() || u.has_fragment()) return false;
  std::string want(kRoutePath);
  want.append(endpointID);
  // path() is percent-decoded, so the comparison is on the decoded text. For endpoint "abc" it
  // must be exactly "/api/tavix/webhooks/abc"; a trailing slash fails.
  return std::string(u.path()) == want;
}

qs::Result<std::string> canonicalSignedURL(std::string_view appURL, std::string_view signedURL,
                                           std::string_view endpointID) {
  if (!signedURL.empty()) return std::string(signedURL);
  std::string_view base = qs::textfmt::trimSpace(appURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Reached for blank text and also for text made of slashes alone, since both are trimmed away.
  if (base.empty()) return qs::fail(ErrNoCanonicalURL);
  std::string out(base);
  out.append(kRoutePath).append(endpointID);
  return out;
}

// The signed URL is checked before the type is looked at, so the branches below decide just
// whether a URL may be present.
qs::Status validateVerification(std::string_view endpointID, const Verification& v) {
  if (!validSignedURL(v.SignedURL, endpointID)) {
    return qs::fail(fmt::format(
        "signedUrl must be an HTTPS URL, without credentials or a fragment, whose path is {}{}", kRoutePath,
        endpointID));
  }
  const std::string& t = v.Type;
  if (t == "hmac") return validateComposedHMAC(v);
  if (t == "hmac-sha256") {
    if (!safeHeaderName(v.Header) || v.Prefix.size() > kMaxPrefixBytes || !validEncoding(v.Encoding)) {
      return qs::fail("invalid HMAC verification config");
    }
    // Refuses settings this type would not use, rather than letting the endpoint's owner believe
    // they take effect.
    if (!v.Algorithm.empty() || !v.SigningString.empty() || v.Timestamp || !v.SignedURL.empty()) {
      return qs::fail("hmac-sha256 signs the raw body; use provider \"hmac\" to compose a signing string");
    }
    return qs::ok();
  }
  if (t == "bearer") {
    if (!safeHeaderName(v.Header) || v.Prefix.size() > kMaxPrefixBytes) {
      return qs::fail("invalid bearer verification config");
    }
    if (!v.Algorithm.empty() || !v.SigningString.empty() || v.Timestamp || !v.Encoding.empty() ||
        !v.SignedURL.empty()) {
      return qs::fail("bearer verification takes only a header and prefix");
    }
    return qs::ok();
  }
  // A signed URL is allowed here and has already passed the check at the top.
  if (t == "square" || t == "twilio") {
    if (hasAuthConfig(v)) return qs::fail(fmt::format("{} verification is fixed and takes no auth configuration", t));
    return qs::ok();
  }
  if (t == "slack" || t == "stripe" || t == "github" || t == "mailgun" || t == "shopify" ||
      t == "standard-webhooks") {
    if (hasAuthConfig(v)) return qs::fail(fmt::format("{} verification is fixed and takes no auth configuration", t));
    if (!v.SignedURL.empty()) return qs::fail(fmt::format("{} does not sign the request URL", t));
  }
  return qs::ok();
}

// Returns the decoded key bytes, not the text. The length rule is on the decoded key: 16 bytes
// take at least 22 base64 characters after the prefix.
qs::Result<std::string> standardWebhookSecret(std::string_view secret) {
  if (!secret.starts_with(kStandardSecretPrefix)) {
    return qs::fail(fmt::format("secret is missing {} prefix", kStandardSecretPrefix));
  }
  auto key = base64StdLenientDecode(secret.substr(kStandardSecretPrefix.size()));
  if (!key || key->size() < kMinSecretBytes) return qs::fail("secret is not valid base64 key material");
  return *key;
}

// An empty secret passes, so a caller that needs one must check for that itself.
qs::Status validateWebhookSecret(std::string_view provider, std::string_view secret) {
  if (secret.empty()) return qs::ok();
  if (secret.size() < kMinSecretBytes) {
    return qs::fail(fmt::format("webhook secrets must contain at least {} bytes", kMinSecretBytes));
  }
  // The decoded key is dropped; just the error matters. "whsec_" with 10 more characters has the
  // 16 bytes asked for above, but decodes to 7 bytes at most and fails here.
  if (provider == "standard-webhooks") QS_TRY(standardWebhookSecret(secret));
  return qs::ok();
}

}  // namespace tavix::appwebhook
