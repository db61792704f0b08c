// The eleven signature schemes behind verify. Eight follow the published
// schemes of their senders; "hmac-sha256", "hmac" and "bearer" are ours.

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/verification.h"
#include "internal/stripesig/stripesig.h"

namespace tavix::appwebhook {

namespace {

constexpr int64_t kProviderWindowSeconds = stripesig::kWindowSeconds;
constexpr size_t kMaxIdentityBytes = 500;

const qs::Sentinel kTimestampOutside{"signature timestamp outside tolerance"};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

qs::Status withinWindow(std::string_view text, int64_t maxAge, std::chrono::system_clock::time_point now) {
  auto ts = parseUnixSeconds(text);
  if (!ts || !stripesig::withinWindow(*ts, maxAge, now)) return qs::fail(kTimestampOutside);
  return qs::ok();
}

qs::Status verifyTimestampWindow(const TimestampSpec& t, const InboundRequest& req,
                                 std::chrono::system_clock::time_point now) {
  std::string value;
  if (!t.Part.Header.empty()) {
    value = req.header(t.Part.Header);
  } else if (!t.Part.Query.empty()) {
    value = req.query(t.Part.Query);
  } else {
    return qs::fail("timestamp part is empty");
  }
  const std::string_view trimmed = qs::textfmt::trimSpace(value);
  if (!parseUnixSeconds(trimmed)) return qs::fail("timestamp is not a Unix second count");
  return withinWindow(trimmed, t.MaxAgeSeconds, now);
}

qs::Result<std::string> sortedFormParams(const InboundRequest& req) {
  const auto& form = req.formValues();
  if (!form) return qs::fail(qs::Error::wrap("body is not form-encoded", form.error()));
  if (form->empty()) {
    return qs::fail(qs::Error::wrap("form-signed delivery has no parameters", qs::Error(ErrNothingToAuthenticate)));
  }
  std::string out;
  // The map is ordered by name in byte order already.
  for (const auto& [name, values] : *form) {
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) out.append(name).append(v);
  }
  return out;
}

qs::Status verifyHMACSignature(std::string_view secret, std::string_view message, std::string_view headerValue,
                               std::string_view prefix, std::string_view encoding, std::string_view algorithm) {
  auto alg = macAlgorithmNamed(algorithm);
  if (!alg) return qs::fail(fmt::format("unsupported signature algorithm {}", qs::textfmt::quote(algorithm)));
  if (!headerValue.starts_with(prefix)) return qs::fail("signature prefix mismatch");
  const std::string_view rest = headerValue.substr(prefix.size());
  auto decoded = encoding == "base64" ? base64StdLenientDecode(rest) : qs::security::hexDecode(rest);
  if (!decoded) return qs::fail(qs::Error::wrap("decode signature", decoded.error()));
  if (!qs::security::constantTimeEqual(hmac(*alg, secret, message), *decoded)) return qs::fail("signature mismatch");
  return qs::ok();
}

qs::Result<std::string> verifyComposedHMAC(const Verification& v, std::string_view secret, const InboundRequest& req,
                                           std::chrono::system_clock::time_point now) {
  if (v.Timestamp) QS_TRY(verifyTimestampWindow(*v.Timestamp, req, now));
  QS_ASSIGN_OR_RETURN(auto composed, composeSigningString(v.SigningString, req));
  QS_TRY(verifyHMACSignature(secret, composed, req.header(v.Header), v.Prefix, v.Encoding, v.Algorithm));
  return composed;
}

Verification fixedComposed(std::string header, std::string algorithm, std::vector<SigningPart> parts,
                           std::string signedURL) {
  Verification v;
  v.Header = std::move(header);
  v.Encoding = "base64";
  v.Algorithm = std::move(algorithm);
  v.SigningString = std::move(parts);
  v.SignedURL = std::move(signedURL);
  return v;
}

SigningPart urlPart() {
  SigningPart p;
  p.URL = true;
  return p;
}
SigningPart bodyPart() {
  SigningPart p;
  p.Body = true;
  return p;
}
SigningPart formPart() {
  SigningPart p;
  p.FormParamsSorted = true;
  return p;
}

qs::Status verifyStripe(std::string_view secret, std::string_view body, std::string_view header,
                        std::chrono::system_clock::time_point now) {
  switch (stripesig::check(secret, body, header, now)) {
    case stripesig::Outcome::Valid:
      return qs::ok();
    case stripesig::Outcome::Malformed:
      return qs::fail("malformed Stripe-Signature");
    case stripesig::Outcome::BadTimestamp:
    case stripesig::Outcome::OutsideWindow:
      // An unreadable timestamp is refused like a stale one, as every other
      // timestamped scheme here does.
      return qs::fail(kTimestampOutside);
    case stripesig::Outcome::NoMatch:
      break;
  }
  return qs::fail("no matching signature");
}

qs::Status verifySlack(std::string_view secret, std::string_view body, std::string_view timestamp,
                       std::string_view signature, std::chrono::system_clock::time_point now) {
  QS_TRY(withinWindow(timestamp, kProviderWindowSeconds, now));
  std::string base = "v0:";
  base.append(timestamp).append(":").append(body);
  const std::string expected = "v0=" + hexLower(hmac(MacAlgorithm::Sha256, secret, base));
  if (!qs::security::constantTimeEqual(signature, expected)) return qs::fail("signature mismatch");
  return qs::ok();
}

qs::Status verifyStandardWebhook(std::string_view secret, std::string_view body, const qs::router::Header& headers,
                                 std::chrono::system_clock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto key, standardWebhookSecret(secret));
  const std::string id = headers.Get("webhook-id");
  if (id.empty() || id.size() > kMaxIdentityBytes) return qs::fail("missing webhook-id");
  const std::string timestamp = headers.Get("webhook-timestamp");
  QS_TRY(withinWindow(timestamp, kProviderWindowSeconds, now));
  std::string content = id;
  content.append(".").append(timestamp).append(".").append(body);
  const std::string expected = hmac(MacAlgorithm::Sha256, key, content);
  const auto* lines = headers.Values("webhook-signature");
  if (lines) {
    for (const auto& line : *lines) {
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && isAsciiSpace(line[i])) ++i;
        size_t j = i;
        while (j < line.size() && !isAsciiSpace(line[j])) ++j;
        const std::string_view token = std::string_view(line).substr(i, j - i);
        i = j;
        const size_t comma = token.find(',');
        if (comma == std::string_view::npos || token.substr(0, comma) != "v1") continue;
        auto decoded = base64StdDecode(token.substr(comma + 1));
        if (decoded && qs::security::constantTimeEqual(*decoded, expected)) return qs::ok();
      }
    }
  }
  return qs::fail("no matching signature");
}

struct MailgunFields {
  std::string timestamp, token, signature;
};

std::string jsonText(const boost::json::value* v) {
  if (!v) return {};
  if (v->is_string()) return std::string(v->as_string());
  std::string raw = boost::json::serialize(*v);
  // A timestamp may be a number or a string: the raw text without quotes.
  while (!raw.empty() && raw.front() == '"') raw.erase(raw.begin());
  while (!raw.empty() && raw.back() == '"') raw.pop_back();
  return raw;
}

qs::Result<MailgunFields> mailgunSignatureFields(const InboundRequest& req) {
  MailgunFields f;
  auto media = qs::router::ParseMediaType(req.header("Content-Type"));
  if (media && media->type == "application/x-www-form-urlencoded") {
    const auto& form = req.formValues();
    if (!form) return qs::fail(qs::Error::wrap("body is not form-encoded", form.error()));
    auto first = [&](const char* name) -> std::string {
      auto it = form->find(name);
      return it == form->end() || it->second.empty() ? std::string() : it->second.front();
    };
    f.timestamp = first("timestamp");
    f.token = first("token");
    f.signature = first("signature");
    return f;
  }
  auto doc = qs::json::parse(req.body());
  if (!doc || !doc->is_object()) return qs::fail("body is not a Mailgun signed document");
  const auto* sig = doc->as_object().if_contains("signature");
  if (sig && sig->is_object()) {
    const auto& o = sig->as_object();
    f.timestamp = jsonText(o.if_contains("timestamp"));
    f.token = jsonText(o.if_contains("token"));
    f.signature = jsonText(o.if_contains("signature"));
  } else if (sig && !sig->is_null()) {
    return qs::fail("body is not a Mailgun signed document");
  }
  return f;
}

qs::Result<std::string> verifyMailgun(std::string_view secret, const InboundRequest& req,
                                      std::chrono::system_clock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto f, mailgunSignatureFields(req));
  QS_TRY(withinWindow(f.timestamp, kProviderWindowSeconds, now));
  if (f.token.empty() || f.token.size() > kMaxIdentityBytes) return qs::fail("missing or oversized token");
  const std::string material = f.timestamp + f.token;
  const std::string expected = hexLower(hmac(MacAlgorithm::Sha256, secret, material));
  if (!qs::security::constantTimeEqual(f.signature, expected)) return qs::fail("signature mismatch");
  return material;
}

qs::Status verifyBearer(const Verification& v, std::string_view secret, const InboundRequest& req) {
  std::string expected = v.Prefix;
  expected.append(secret);
  // Comparing digests hides the token's length as well as its bytes.
  if (!qs::security::constantTimeEqual(sha256(expected), sha256(req.header(v.Header)))) return qs::fail("token mismatch");
  return qs::ok();
}

}  // namespace

std::optional<int64_t> parseUnixSeconds(std::string_view text) { return stripesig::parseUnixSeconds(text); }

qs::Result<std::string> composeSigningString(const std::vector<SigningPart>& parts, const InboundRequest& req) {
  if (parts.empty() || parts.size() > kMaxSigningParts) {
    return qs::fail(fmt::format("signing string must contain 1-{} parts", kMaxSigningParts));
  }
  std::string out;
  for (const auto& p : parts) {
    if (p.Literal) {
      out.append(*p.Literal);
    } else if (p.Body) {
      out.append(req.body());
    } else if (!p.Header.empty()) {
      out.append(req.header(p.Header));
    } else if (!p.Query.empty()) {
      out.append(req.query(p.Query));
    } else if (p.URL) {
      if (!req.canonicalURL()) return qs::fail(req.canonicalURL().error());
      out.append(*req.canonicalURL());
    } else if (p.FormParamsSorted) {
      QS_ASSIGN_OR_RETURN(auto params, sortedFormParams(req));
      out.append(params);
    } else {
      return qs::fail("signing string part is empty");
    }
  }
  return out;
}

std::string InboundRequest::query(std::string_view name) const {
  auto it = query_.find(name);
  return it == query_.end() || it->second.empty() ? std::string() : it->second.front();
}

const qs::Result<qs::router::Values>& InboundRequest::formValues() const {
  if (!form_) {
    auto parsed = qs::router::ParseQuery(body_);
    if (parsed.error) {
      form_.emplace(std::unexpected(*parsed.error));
    } else {
      form_.emplace(std::move(parsed.values));
    }
  }
  return *form_;
}

qs::Result<std::string> verify(const Verification& v, std::string_view secret, const InboundRequest& req,
                               std::chrono::system_clock::time_point now) {
  const std::string& t = v.Type;
  if (t == "hmac") return verifyComposedHMAC(v, secret, req, now);
  if (t == "square") {
    return verifyComposedHMAC(
        fixedComposed("X-Square-HmacSha256-Signature", "sha256", {urlPart(), bodyPart()}, v.SignedURL), secret, req,
        now);
  }
  if (t == "twilio") {
    return verifyComposedHMAC(fixedComposed("X-Twilio-Signature", "sha1", {urlPart(), formPart()}, v.SignedURL),
                              secret, req, now);
  }
  if (t == "shopify") {
    return verifyComposedHMAC(fixedComposed("X-Shopify-Hmac-Sha256", "sha256", {bodyPart()}, ""), secret, req, now);
  }
  if (t == "hmac-sha256") {
    QS_TRY(verifyHMACSignature(secret, req.body(), req.header(v.Header), v.Prefix, v.Encoding, "sha256"));
    return std::string(req.body());
  }
  if (t == "github") {
    QS_TRY(verifyHMACSignature(secret, req.body(), req.header("X-Hub-Signature-256"), "sha256=", "hex", "sha256"));
    return std::string(req.body());
  }
  if (t == "stripe") {
    QS_TRY(verifyStripe(secret, req.body(), req.header("Stripe-Signature"), now));
    return std::string(req.body());
  }
  if (t == "slack") {
    QS_TRY(verifySlack(secret, req.body(), req.header("X-Slack-Request-Timestamp"), req.header("X-Slack-Signature"),
                       now));
    return std::string(req.body());
  }
  if (t == "standard-webhooks") {
    QS_TRY(verifyStandardWebhook(secret, req.body(), req.headers(), now));
    return std::string(req.body());
  }
  if (t == "mailgun") return verifyMailgun(secret, req, now);
  if (t == "bearer") {
    QS_TRY(verifyBearer(v, secret, req));
    return std::string();
  }
  return qs::fail("unsupported verification type");
}

}  // namespace tavix::appwebhook
