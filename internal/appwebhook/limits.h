#pragma once

// Names and bounds shared by several parts of the package.

#include <cstddef>

namespace tavix::appwebhook {

inline constexpr const char* kEventsCollection = "qs_webhook_events";
inline constexpr const char* kDeliveriesCollection = "qs_webhook_deliveries";
inline constexpr const char* kReceiptCountersCollection = "qs_webhook_receipt_counters";
inline constexpr const char* kDeliveryCountersCollection = "qs_webhook_delivery_counters";

inline constexpr size_t kMaxSigningParts = 8;
inline constexpr size_t kMaxEventTypeBytes = 200;
// Stored diagnostic texts are cut to this many bytes.
inline constexpr size_t kMaxLastErrorBytes = 500;

}  // namespace tavix::appwebhook
