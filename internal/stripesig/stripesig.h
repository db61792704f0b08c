#pragma once

// The Stripe-Signature check and the small pieces it is made of. Both the
// control plane (its own billing events) and the webhook package (apps that
// receive Stripe events) check the same header, so the rule lives once here,
// in a package light enough for either to link.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavix::stripesig {

// How far a signed timestamp may stray from now, either way.
inline constexpr int64_t kWindowSeconds = 300;

// Why a delivery was refused, or Valid. Each caller words its own error, so
// the outcome is a kind rather than a text.
enum class Outcome {
  Valid,
  // No "t=" or no "v1=" in the header.
  Malformed,
  // "t=" is not a whole number of seconds.
  BadTimestamp,
  // The timestamp is further than the window from now.
  OutsideWindow,
  // No "v1=" candidate is the HMAC-SHA256 of "<t>.<body>".
  NoMatch,
};

// Checks a Stripe-Signature header ("t=<seconds>,v1=<hex>[,v1=<hex>…]",
// other pieces ignored) against `body` signed with `secret`.
[[nodiscard]] Outcome check(std::string_view secret, std::string_view body, std::string_view header,
                            std::chrono::system_clock::time_point now);

// Decimal seconds with an optional sign, nothing else, within int64.
[[nodiscard]] std::optional<int64_t> parseUnixSeconds(std::string_view text);

// |now - ts| <= maxAgeSeconds, computed without wrapping near the ends of
// the int64 range.
[[nodiscard]] bool withinWindow(int64_t ts, int64_t maxAgeSeconds, std::chrono::system_clock::time_point now);

}  // namespace tavix::stripesig
