#include "framework/tools/filesystem/s3/signer.h"

#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "framework/tools/filesystem/s3/escape.h"
#include "framework/tools/filesystem/s3/url.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/clock_range.h"

namespace qs::filesystem::s3 {

namespace signer_detail {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

bool signs(std::string_view lowerName) {
  return lowerName == "host" || lowerName == "content-type" || lowerName.starts_with("x-amz-");
}

// Blanks trimmed at both ends and every inner run of blanks made one.
void appendCanonicalValue(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  bool inRun = false;
  for (char c : value) {
    if (c == ' ') {
      if (!inRun) out.push_back(' ');
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
}

int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace signer_detail

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return signer_detail::hex(md, sizeof md);
}

std::string formatAmzDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view s) {
  using namespace std::chrono;
  using signer_detail::digits;
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 4, 2), d = digits(s, 6, 2);
  const int h = digits(s, 9, 2), mi = digits(s, 11, 2), sec = digits(s, 13, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return types::clockTime(sys_seconds(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{sec});
}

CanonicalHeaders canonicalAndSignedHeaders(const Headers& headers) {
  std::map<std::string, std::string> byName;
  for (const auto& [name, value] : headers.All()) {
    std::string lower = textfmt::toLowerAscii(name);
    if (!signer_detail::signs(lower)) continue;
    auto [it, fresh] = byName.try_emplace(std::move(lower));
    if (!fresh) it->second.push_back(',');
    signer_detail::appendCanonicalValue(it->second, value);
  }
  CanonicalHeaders out;
  for (const auto& [name, value] : byName) {
    out.Canonical.append(name).append(":").append(value).append("\n");
    if (!out.Signed.empty()) out.Signed.push_back(';');
    out.Signed.append(name);
  }
  return out;
}

std::string canonicalRequest(std::string_view method, std::string_view decodedPath, std::string_view rawQuery,
                             const CanonicalHeaders& headers, std::string_view payloadHash) {
  std::string out;
  out.append(method).append("\n");
  out.append(escapePath(decodedPath)).append("\n");
  out.append(escapeQuery(parseQuery(rawQuery))).append("\n");
  out.append(headers.Canonical).append("\n");
  out.append(headers.Signed).append("\n");
  out.append(payloadHash);
  return out;
}

std::string credentialScope(std::string_view date, std::string_view region) {
  std::string out(date);
  out.append("/").append(region).append("/s3/aws4_request");
  return out;
}

std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
  std::string out(signer_detail::kAlgorithm);
  out.append("\n").append(amzDate).append("\n").append(scope).append("\n").append(sha256Hex(canonicalRequest));
  return out;
}

std::string signature(std::string_view secretKey, std::string_view date, std::string_view region,
                      std::string_view stringToSign) {
  std::string key = "AWS4";
  key.append(secretKey);
  std::string k = security::hmacSha256(key, date);
  k = security::hmacSha256(k, region);
  k = security::hmacSha256(k, "s3");
  k = security::hmacSha256(k, "aws4_request");
  const std::string sig = security::hmacSha256(k, stringToSign);
  return signer_detail::hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

void signRequest(Request& req, const SigningCredentials& creds) {
  if (!req.Header.Has("Accept-Encoding")) req.Header.Set("Accept-Encoding", "identity");
  if (!req.Header.Has("x-amz-content-sha256")) {
    req.Header.Set("x-amz-content-sha256", std::string(signer_detail::kUnsignedPayload));
  }
  std::optional<std::chrono::system_clock::time_point> when = parseAmzDate(req.Header.Get("x-amz-date"));
  if (!when) {
    when = std::chrono::system_clock::now();
    req.Header.Set("x-amz-date", formatAmzDate(*when));
  }
  const URLParts url = splitURL(req.URL);
  req.Header.Set("host", std::string(url.Host));

  const std::string amzDate = formatAmzDate(*when);
  const std::string date = amzDate.substr(0, 8);
  const CanonicalHeaders headers = canonicalAndSignedHeaders(req.Header);
  const std::string decodedPath = unescapePath(url.Path).value_or(std::string(url.Path));
  const std::string canonical =
      canonicalRequest(req.Method, decodedPath, url.RawQuery, headers, req.Header.Get("x-amz-content-sha256"));
  const std::string scope = credentialScope(date, creds.Region);
  const std::string sig = signature(creds.SecretKey, date, creds.Region, stringToSign(amzDate, scope, canonical));
  req.Header.Set("authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}",
                                              signer_detail::kAlgorithm, creds.AccessKey, scope, headers.Signed, sig));
}

}  // namespace qs::filesystem::s3
