#pragma once

// The durable invocation queue's admission: every invocation that does not
// run at once in answer to an HTTP request is written as a "pending" row of
// the invocations collection together with the capacity counters, in one
// transaction. Also the call lineage that stops runaway chains of
// functions, the single counter row with the usage counts and the runtime
// quota, and the marks of dropped invocations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "internal/appfunction/definition.h"
#include "internal/eventlineage/eventlineage.h"

namespace tavix::appfunction {

// Admission refusals, told apart by identity.
inline constexpr qs::Sentinel ErrFunctionDisabled{"function is disabled"};
inline constexpr qs::Sentinel ErrLineageRejected{"function lineage cycle rejected"};
inline constexpr qs::Sentinel ErrPayloadTooLarge{"function payload exceeds 1 MiB"};
inline constexpr qs::Sentinel ErrQueueFull{"function queue capacity reached"};

inline constexpr size_t kMaxPayloadBytes = 1048576;
inline constexpr int64_t kMaxLineageDepth = 8;

// The chain of functions that caused an invocation, oldest first, ending
// with the invoked one.
struct InvocationLineage {
  std::vector<std::string> Functions;
  int64_t Depth = 0;
  int64_t Emitted = 0;  // kept in memory by the runtime, stored as 0

  friend bool operator==(const InvocationLineage&, const InvocationLineage&) = default;
};

// {"functions":[...],"depth":n} with "emitted" only when not 0.
[[nodiscard]] std::string lineageJSON(const InvocationLineage& lineage);

// Puts a running invocation's lineage in force for the record writes this
// thread makes on its behalf, so the record events they cause carry the
// chain on; the innermost scope wins.
using LineageScope = eventlineage::ThreadScope<InvocationLineage>;

// The lineage in force on this thread; the empty one outside every scope.
[[nodiscard]] InvocationLineage lineageFromContext();

// What one enqueue asks for.
struct EnqueueRequest {
  std::string Trigger{};  // "record", "webhook", "schedule", "function", or a replayed row's trigger
  qs::Any Event{};
  std::optional<qs::Any::Map> Request{};
  std::optional<qs::Any::Map> Auth{};
  eventlineage::WebhookLineage WebhookLineage{};
  InvocationLineage Parent{};
  std::string ScheduledKey{};
  std::string ReplayOf{};
};

// The invocation payload as stored: event, then request, auth and
// webhookLineage when not empty.
[[nodiscard]] qs::Result<std::string> payloadJSON(const EnqueueRequest& req);

// Admits and writes one invocation of `def`; its id. An empty id without
// error: a scheduled fire already queued under the same key. Outside a
// transaction it opens one; inside the caller's, the row and the counter
// change go in one savepoint, so they are kept or undone together whatever
// the caller then does.
[[nodiscard]] qs::Result<std::string> enqueueInvocation(qs::core::App& app, const EnqueueRequest& req,
                                                        const Definition& def);

// The counter row (scope "app"), created with the default quota on first
// use.
[[nodiscard]] qs::Result<qs::core::RecordPtr> queueCounter(qs::core::App& app);
// Writes the counter record's four usage counts to its row with one
// statement (the row has no hooks to run; the callers sit on hot paths).
[[nodiscard]] qs::Status writeCounterCounts(qs::core::App& app, const qs::core::Record& counter);
// Takes `rows` rows of `bytes` bytes off the stored history counts with
// one statement, as a change to whatever the row holds when it runs
// (neither count below 0), so counts that others wrote meanwhile stay.
[[nodiscard]] qs::Status lowerHistoryCounts(qs::core::App& app, int64_t rows, int64_t bytes);
// The six limits; a stored limit below 1 (or no counter) reads as its
// default.
[[nodiscard]] RuntimeQuota runtimeQuotaFromCounter(const qs::core::Record* counter);
void setRuntimeQuota(qs::core::Record& counter, const RuntimeQuota& quota);
void applyDefaultRuntimeQuota(qs::core::Record& counter);
// Checks the bounds ("invalid function runtime quota") and commits.
[[nodiscard]] qs::Status updateRuntimeQuota(qs::core::App& app, const RuntimeQuota& quota);
// Rebuilds the four usage counts from the invocation rows.
[[nodiscard]] qs::Status recomputeQueueCounter(qs::core::App& app);
// Counts a dropped invocation on the function's row; nothing for an empty
// id.
[[nodiscard]] qs::Status markDrop(qs::core::App& app, std::string_view functionRecordId, std::string_view reason);
// payloadBytes + resultBytes + the length of logs; 0 without a row.
[[nodiscard]] int64_t historyRecordBytes(const qs::core::Record* row);
// Whether a failed save was refused by a unique index: a concurrent writer
// made the same row first.
[[nodiscard]] bool uniqueViolation(const qs::Error& err);
// The prefix and 32 lower-case hexadecimal digits of 16 random bytes.
[[nodiscard]] qs::Result<std::string> randomID(std::string_view prefix);

}  // namespace tavix::appfunction
