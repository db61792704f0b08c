#pragma once

// The event envelope of an outbound delivery: what a record change looks
// like to a subscriber, encoded compactly with keys in ascending order at
// every level and <, > and & escaped.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

inline constexpr size_t kMaxEnvelopeBytes = 1048576;

// The prefix followed by 32 lower-case hex digits of 16 random bytes.
[[nodiscard]] qs::Result<std::string> randomIdentifier(std::string_view prefix);
// UTC, RFC 3339 with up to nine fractional digits, trailing zeros dropped.
[[nodiscard]] std::string envelopeTimestamp(std::chrono::system_clock::time_point t);
// "create" -> "created" and so on.
[[nodiscard]] std::string eventTypeOf(std::string_view collection, std::string_view action);

// The record's public export, with the e-mail of an auth record always in.
[[nodiscard]] qs::Any::Map outboundRecordExport(const qs::core::Record& record);
// Keys whose value differs between the exports (a missing key counts as
// null), in ascending byte order.
[[nodiscard]] std::vector<std::string> changedFields(const qs::Any::Map& previous, const qs::Any::Map& current);

struct EnvelopeInput {
  std::string eventID;
  std::string collection;
  std::string action;
  std::chrono::system_clock::time_point at;
  qs::Any::Map record;
  std::optional<qs::Any::Map> previous;  // updates only
  std::string appID;                     // "" leaves out _tavix
  std::vector<std::string> lineage;
};

[[nodiscard]] qs::Result<std::string> encodeEnvelope(const EnvelopeInput& in);
// A stored envelope again in the sent form.
[[nodiscard]] qs::Result<std::string> reencodeEnvelope(std::string_view stored);

}  // namespace tavix::appwebhook
