#include "internal/stripesig/stripesig.h"

#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::stripesig {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Outcome check(std::string_view secret, std::string_view body, std::string_view header,
              std::chrono::system_clock::time_point now) {
  std::string_view timestamp;
  std::vector<std::string_view> candidates;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    const std::string_view piece = qs::textfmt::trimSpace(header.substr(start, comma - start));
    start = comma + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "t") timestamp = value;
    if (key == "v1") candidates.push_back(value);
  }
  if (timestamp.empty() || candidates.empty()) return Outcome::Malformed;
  const auto ts = parseUnixSeconds(timestamp);
  if (!ts) return Outcome::BadTimestamp;
  if (!withinWindow(*ts, kWindowSeconds, now)) return Outcome::OutsideWindow;
  // The timestamp is signed as sent, so "+1800000000" signs with its sign.
  std::string signedPayload(timestamp);
  signedPayload.append(".").append(body);
  const std::string expected = qs::security::hmacSha256(secret, signedPayload);
  for (const auto c : candidates) {
    auto decoded = hexDecode(c);
    if (decoded && constantTimeEqual(*decoded, expected)) return Outcome::Valid;
  }
  return Outcome::NoMatch;
}

std::optional<int64_t> parseUnixSeconds(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

bool withinWindow(int64_t ts, int64_t maxAgeSeconds, std::chrono::system_clock::time_point now) {
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A timestamp near either end of the range never wraps into the window.
  const __int128 d = static_cast<__int128>(nowSec) - static_cast<__int128>(ts);
  return d >= -maxAgeSeconds && d <= maxAgeSeconds;
}

qs::Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return qs::fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return qs::fail("encoding/hex: invalid byte");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavix::stripesig
