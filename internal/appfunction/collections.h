#pragma once

// The six collections that hold every piece of function state in the app's
// main database, and the bootstrap step that creates them and upgrades the
// layouts older releases left behind.

#include <cstdint>
#include <string_view>

#include "framework/core/app.h"

namespace tavix::appfunction {

inline constexpr std::string_view kFunctionsCollection = "qs_functions";
inline constexpr std::string_view kInvocationsCollection = "qs_function_invocations";
inline constexpr std::string_view kCountersCollection = "qs_function_queue_counters";
inline constexpr std::string_view kSecretsCollection = "qs_function_secrets";
inline constexpr std::string_view kAtomicKeysCollection = "qs_function_atomic_keys";
inline constexpr std::string_view kEffectsCollection = "qs_function_effects";

// The most bytes of JSON an atomic batch's stored result may hold: twenty
// record exports of a full mebibyte each with room to spare. The broker
// refuses a batch whose result is larger before it commits.
inline constexpr int64_t kMaxAtomicResultBytes = 33554432;

// Creates the missing collections (system, no API rules), then adds the
// fields that older layouts lack and raises the atomic result's size to
// kMaxAtomicResultBytes. Changes nothing on a second run.
[[nodiscard]] qs::Status ensureCollections(qs::core::App& app);

}  // namespace tavix::appfunction
