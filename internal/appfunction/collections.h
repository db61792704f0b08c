#pragma once

// The six collections that hold every piece of function state in the app's
// main database, and the bootstrap step that creates them and upgrades the
// layouts older releases left behind.

#include <string_view>

#include "framework/core/app.h"

namespace tavix::appfunction {

inline constexpr std::string_view kFunctionsCollection = "qs_functions";
inline constexpr std::string_view kInvocationsCollection = "qs_function_invocations";
inline constexpr std::string_view kCountersCollection = "qs_function_queue_counters";
inline constexpr std::string_view kSecretsCollection = "qs_function_secrets";
inline constexpr std::string_view kAtomicKeysCollection = "qs_function_atomic_keys";
inline constexpr std::string_view kEffectsCollection = "qs_function_effects";

// Creates the missing collections (system, no API rules), then adds the
// fields that older layouts lack. Changes nothing on a second run.
[[nodiscard]] qs::Status ensureCollections(qs::core::App& app);

}  // namespace tavix::appfunction
