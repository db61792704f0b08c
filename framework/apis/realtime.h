#pragma once

// Realtime over server-sent events. GET /api/realtime opens a stream and
// names its client in a first "QS_CONNECT" event; POST /api/realtime
// replaces that client's subscriptions. Record creates, updates and
// deletes are pushed to every client that subscribed to a matching topic
// and may see the record under the collection's rules.
//
// A stream holds no thread: its events wait in one bounded list per client,
// in the order they were sent, in front of a bounded queue that the
// server's I/O threads write out. A sender never waits: a client whose list
// overflows, or whose queue stays full for the write timeout, is dropped,
// so a stalled reader never holds up a broadcast nor a thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/apis/record_crud.h"
#include "framework/core/model.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/core/request_info.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The client value holding the auth record of its last accepted
// subscription request.
inline constexpr std::string_view kRealtimeClientAuthKey = "auth";
// The clients walked by one broadcast task.
inline constexpr int kRealtimeClientsChunkSize = 150;

// How much one stream may queue, how much more may wait in front of it,
// and how long a full queue may stay full before the client is dropped.
struct RealtimeStreamLimits {
  // The stream's own queue, written out by the server.
  size_t MaxQueuedBytes = 256 * 1024;
  // The events waiting while that queue is full; a client whose events
  // would pass this is dropped (one event of any size always fits).
  size_t MaxPendingBytes = 1024 * 1024;
  std::chrono::milliseconds WriteTimeout{std::chrono::minutes(5)};
};
// The limits of streams opened from now on (process-wide; for tests and
// benchmarks).
void setRealtimeStreamLimits(RealtimeStreamLimits limits);
[[nodiscard]] RealtimeStreamLimits realtimeStreamLimits();

// Adds the group "/realtime" to `api` (GET: realtimeConnect, POST:
// realtimeSetSubscriptions) and binds the record hooks.
void bindRealtimeApi(const core::AppPtr& app, ApiRouterGroup& api);
// The auth upkeep and broadcast handlers, bound once per app.
void bindRealtimeEvents(const core::AppPtr& app);

[[nodiscard]] Status realtimeConnect(core::RequestEvent& e);
[[nodiscard]] Status realtimeSetSubscriptions(core::RequestEvent& e);

// The record behind a model: a record, a proxy's record, or the record the
// model's table and text key name (null when none). With a collection
// type, records of collections of another type give null.
[[nodiscard]] core::RecordPtr realtimeResolveRecord(core::App& app, const core::ModelPtr& model,
                                                    std::string_view collectionType = "");
[[nodiscard]] core::CollectionConstPtr realtimeResolveRecordCollection(core::App& app,
                                                                       const core::ModelPtr& model);

// Pushes (or, for a dry run, caches on each client) the events of one
// record change. Rule checks run through `accessApp` when given.
[[nodiscard]] Status realtimeBroadcastRecord(const core::AppPtr& app, std::string_view action,
                                             const core::RecordPtr& record, bool dryCache,
                                             const core::AppPtr& accessApp = nullptr);
// Sends, then forgets, each client's events cached under the key.
[[nodiscard]] Status realtimeBroadcastDryCacheKey(core::App& app, std::string_view key);
// Forgets each client's events cached under the key.
[[nodiscard]] Status realtimeUnsetDryCacheKey(core::App& app, std::string_view key);
// "<action>/<table>/<primary key>".
[[nodiscard]] std::string realtimeDryCacheKey(std::string_view action, const core::Model& model);

// Whether the client described by `info` may receive the record under
// the rule, its subscription's "filter" option included.
[[nodiscard]] bool realtimeCanAccessRecord(core::App& app, const core::RecordPtr& record,
                                           const core::RequestInfo& info, const std::optional<std::string>& rule);

}  // namespace qs::apis
