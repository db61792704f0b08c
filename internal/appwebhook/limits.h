#pragma once

// Names and bounds shared by several parts of the package.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::appwebhook {

inline constexpr const char* kEventsCollection = "qs_webhook_events";
inline constexpr const char* kDeliveriesCollection = "qs_webhook_deliveries";
inline constexpr const char* kReceiptCountersCollection = "qs_webhook_receipt_counters";
inline constexpr const char* kDeliveryCountersCollection = "qs_webhook_delivery_counters";
inline constexpr const char* kSecretMarksCollection = "qs_webhook_secret_marks";
inline constexpr const char* kPastDeclarationsCollection = "qs_webhook_past_declarations";

inline constexpr size_t kMaxSigningParts = 8;
inline constexpr size_t kMaxEventTypeBytes = 200;
// Stored diagnostic texts are cut to this many bytes.
inline constexpr size_t kMaxLastErrorBytes = 500;

// A text cut to at most n bytes, at a character boundary.
[[nodiscard]] inline std::string cutText(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// A diagnostic text cut to kMaxLastErrorBytes.
[[nodiscard]] inline std::string cutDiagnostic(std::string_view s) { return cutText(s, kMaxLastErrorBytes); }

}  // namespace tavix::appwebhook
