#pragma once

// Receipts of accepted inbound events: the de-duplication store, its
// capacity counters, and applying an event exactly once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/payload.h"

namespace tavix::appwebhook {

inline constexpr qs::Sentinel ErrEventAlreadyProcessed{"webhook event already processed"};
inline constexpr qs::Sentinel ErrReceiptCapacityReached{"webhook receipt capacity reached"};

// How long a non-persistent receipt is kept. Persistent receipts guard
// requests whose signature binds no time, which verify for as long as their
// secret does: age never removes them, a replaced secret does
// (releasePersistentReceipts).
inline constexpr std::chrono::hours kReceiptRetention{24 * 30};

struct AppliedEvent {
  int64_t affected = 0;
  bool duplicate = false;
};

struct EventInput {
  const Endpoint* endpoint = nullptr;
  std::string eventID;
  std::string eventType;
  std::string_view rawBody;
  std::string signedMaterial;
  bool handled = false;
  const Payload* payload = nullptr;
  std::vector<std::string> lineage;
  // Keys the same event may already be stored under by an earlier
  // declaration of the endpoint (pastDeclarationKeys).
  std::vector<std::string> earlierKeys;
};

[[nodiscard]] int64_t receiptStorageBytes(std::string_view endpointID, std::string_view eventID,
                                          std::string_view eventType);
[[nodiscard]] bool hasAuthenticatedTimestamp(const Verification& v);
// The de-duplication key of an event and whether its receipt is persistent.
// Every key is the endpoint id and what names the event, so a redeploy that
// reads the event the same way keeps its receipts. `earlier` holds the key
// receipts of earlier releases carry for the same event: an expiring one
// also held the provider and the declaration's `specHash`.
struct EventKey {
  std::string key;
  bool persistent = false;
  std::vector<std::string> earlier;
};
[[nodiscard]] EventKey eventKeyFor(const Endpoint& e, std::string_view eventID, std::string_view signedMaterial,
                                   std::string_view rawBody);

[[nodiscard]] qs::Result<AppliedEvent> applyEvent(qs::core::App& app, const EventInput& in);

// Whether a cap is reached (nothing written then).
[[nodiscard]] qs::Result<bool> reserveReceiptCapacity(qs::core::App& tx, std::string_view endpointID, int64_t size);
[[nodiscard]] qs::Status releaseReceiptCapacity(qs::core::App& tx, std::string_view endpointID, int64_t size);

// Deletes the endpoint's persistent receipts and gives their capacity back,
// inside the transaction that replaces the secrets they were verified with
// (recordSecretChange, which remembers those secrets). Answers how many
// went; nothing else ever removes one.
[[nodiscard]] qs::Result<int64_t> releasePersistentReceipts(qs::core::App& tx, std::string_view endpointID);

// One clean-up pass: non-persistent receipts older than the retention, in
// batches of 100, one transaction each.
[[nodiscard]] qs::Status deleteOldReceipts(qs::core::App& app, std::chrono::system_clock::time_point now);

}  // namespace tavix::appwebhook
