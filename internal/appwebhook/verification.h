#pragma once

// Signature verification of inbound deliveries: the verification settings
// of an endpoint, the request as the schemes see it, and the schemes
// themselves (signature_schemes.cpp).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace tavix::appwebhook {

// The two failures the receive route answers apart from a bad signature.
inline constexpr qs::Sentinel ErrNoCanonicalURL{"the app has no canonical public URL for URL-signed verification"};
inline constexpr qs::Sentinel ErrNothingToAuthenticate{"the request carries nothing to authenticate"};

// One source of bytes of a composed signing string; exactly one is set.
struct SigningPart {
  std::optional<std::string> Literal;  // present and empty counts as set
  bool Body = false;
  std::string Header;
  std::string Query;
  bool URL = false;
  bool FormParamsSorted = false;
};

struct TimestampSpec {
  SigningPart Part;
  int64_t MaxAgeSeconds = 0;
};

struct Verification {
  std::string Type;
  std::string Header;
  std::string Prefix;
  std::string Encoding;
  std::string Algorithm;
  std::vector<SigningPart> SigningString;
  std::optional<TimestampSpec> Timestamp;
  std::string SignedURL;
};

// The request as verification reads it; built once per delivery.
class InboundRequest {
 public:
  InboundRequest(std::string_view body, const qs::router::Header& headers, const qs::router::Values& query,
                 qs::Result<std::string> canonicalURL)
      : body_(body), headers_(headers), query_(query), canonicalURL_(std::move(canonicalURL)) {}

  [[nodiscard]] std::string_view body() const { return body_; }
  // First value, or "" (names compared without regard to case).
  [[nodiscard]] std::string header(std::string_view name) const { return headers_.Get(name); }
  [[nodiscard]] const qs::router::Header& headers() const { return headers_; }
  // First value, or "" (names compared exactly).
  [[nodiscard]] std::string query(std::string_view name) const;
  [[nodiscard]] const qs::Result<std::string>& canonicalURL() const { return canonicalURL_; }
  // The body parsed as URL-encoded form parameters, parsed on first demand
  // and kept with its error.
  [[nodiscard]] const qs::Result<qs::router::Values>& formValues() const;

 private:
  std::string_view body_;
  const qs::router::Header& headers_;
  const qs::router::Values& query_;
  qs::Result<std::string> canonicalURL_;
  mutable std::optional<qs::Result<qs::router::Values>> form_;
};

// The text a composed signature covers, its parts read from the request.
[[nodiscard]] qs::Result<std::string> composeSigningString(const std::vector<SigningPart>& parts,
                                                           const InboundRequest& req);

// The signed material on success.
[[nodiscard]] qs::Result<std::string> verify(const Verification& v, std::string_view secret, const InboundRequest& req,
                                             std::chrono::system_clock::time_point now);

[[nodiscard]] qs::Status validateVerification(std::string_view endpointID, const Verification& v);
[[nodiscard]] qs::Status validSigningPart(const SigningPart& p, bool anySource);
[[nodiscard]] bool validSignedURL(std::string_view signedURL, std::string_view endpointID);
[[nodiscard]] qs::Result<std::string> canonicalSignedURL(std::string_view appURL, std::string_view signedURL,
                                                         std::string_view endpointID);
[[nodiscard]] qs::Status validateWebhookSecret(std::string_view provider, std::string_view secret);
[[nodiscard]] qs::Result<std::string> standardWebhookSecret(std::string_view secret);

// Parses a signed decimal 64-bit integer (a leading sign allowed, nothing
// else).
[[nodiscard]] std::optional<int64_t> parseUnixSeconds(std::string_view text);

// Whether a part of the signing string reads the same header or query value
// as `p` (names compared exactly).
[[nodiscard]] bool signingStringCovers(const std::vector<SigningPart>& parts, const SigningPart& p);

}  // namespace tavix::appwebhook
