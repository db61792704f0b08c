/*
 * Decides whether a Stripe-Signature header vouches for a request body. check splits the header
 * into pieces, then tests in a fixed order: both parts present, timestamp readable, timestamp
 * inside the window, and last the HMAC comparison, so the first test that fails names the outcome.
 * No state is kept between calls, and the caller supplies the current time.
 */
#include "internal/stripesig/stripesig.h"

#include <charconv>
#include <string>
#include <vector>

#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::stripesig {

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
    // A repeated "t=" replaces the earlier one, while "v1=" values add up, since a header may
    // carry several signatures.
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
  // One match is enough. A candidate that is not valid hex is passed over, so it cannot hide a
  // good one after it.
  for (const auto c : candidates) {
    auto decoded = qs::security::hexDecode(c);
    if (decoded && qs::security::constantTimeEqual(*decoded, expected)) return Outcome::Valid;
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
  // from_chars takes no sign or space for an unsigned value, so "+-5" fails here; the ptr test
  // turns down trailing text as in "12x".
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // The magnitude 2^63 does not fit int64_t, so it cannot be cast and then negated.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

bool withinWindow(int64_t ts, int64_t maxAgeSeconds, std::chrono::system_clock::time_point now) {
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A timestamp near either end of the range never wraps into the window.
  const __int128 d = static_cast<__int128>(nowSec) - static_cast<__int128>(ts);
  return d >= -maxAgeSeconds && d <= maxAgeSeconds;
}

}  // namespace tavix::stripesig
