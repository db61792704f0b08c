#pragma once

// The pieces of a record broadcast, shared by the realtime files and their
// tests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_info.h"
#include "framework/tools/subscriptions/broker.h"
#include "framework/tools/subscriptions/client.h"

namespace qs::apis::realtime_detail {

enum class RuleSlot { kList, kView, kManage };

// A subscription's "filter" option runs as one query per change, before
// the change is answered, so
// each check is bounded: it may wait this long for a read connection, then
// hold one this long. All the checks of one client for one change stop at
// the client budget, and all the checks of one change, whatever the number
// of clients, at the change budget. A check that runs out, or finds the
// budget spent, tells nothing about the record: that client's stream ends
// (for a dry run, when the change is sent), so that it reconnects and
// reads again instead of silently missing an event; the change logs once
// how many ran out. A filter that joins other rows also waits for its
// turn of the share of read connections that costly work may hold.
inline constexpr std::chrono::milliseconds kRealtimeFilterCheckWait{250};
inline constexpr std::chrono::milliseconds kRealtimeFilterCheckTimeout{200};
inline constexpr std::chrono::milliseconds kRealtimeClientCheckBudget{500};
inline constexpr std::chrono::milliseconds kRealtimeChangeCheckBudget{1000};

enum class RecordAccess { kAllowed, kDenied, kTimedOut };

// The bounds of one filter check: it ends at `deadline` whatever it is
// doing, waits for a connection at most `wait` and holds one at most `run`.
struct CheckLimits {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds wait = kRealtimeFilterCheckWait;
  std::chrono::milliseconds run = kRealtimeFilterCheckTimeout;
};

// realtimeCanAccessRecord with the filter's query held to `limits`.
[[nodiscard]] RecordAccess checkRecordAccess(core::App& app, const core::RecordPtr& record,
                                             const core::RequestInfo& info, const std::optional<std::string>& rule,
                                             const CheckLimits& limits);

// The filter-check budget one change shares among all its clients, and
// what ran out of it. Each client's checks also stop at the client budget,
// and each check runs at most kRealtimeFilterCheckTimeout.
struct ChangeCheckBudget {
  std::chrono::steady_clock::time_point deadline;
  // How long each check may wait for a read connection.
  std::chrono::milliseconds wait = kRealtimeFilterCheckWait;
  std::atomic<size_t> clientsRanOut{0};
  std::atomic<size_t> subscriptionsRanOut{0};
};

// Set on a client whose filter check ran out while it ran: on the next
// change its checks come after the other clients' of its chunk, so a few
// costly filters cannot keep spending the budget before the others.
inline constexpr std::string_view kRealtimeFilterRanOutKey = "qsRealtimeFilterRanOut";

// Why a subscription cannot be taken: its "filter" option is over the
// limits that hold for a list filter (seen without running it); none when
// it can.
[[nodiscard]] std::optional<Error> subscriptionFilterFailure(std::string_view subscription);

// A topic prefix of one record and the rule that guards it.
struct PrefixRule {
  std::string prefix;
  RuleSlot slot;
};

// The six prefixes of a record: by collection name and by id, for the
// record itself (view rule), "/*" and the bare collection (list rule).
[[nodiscard]] std::vector<PrefixRule> recordPrefixes(const core::Record& record);
[[nodiscard]] const std::optional<std::string>& ruleOf(const core::Collection& collection, RuleSlot slot);

// What one broadcast worked out already, by the client's auth record and
// subscription options: the rule answers and the encoded payloads. A rule
// answer depends only on the rule, the record and the request the client
// makes, so the clients of one auth record with the same options share
// one evaluation per change.
class BroadcastMemo {
 public:
  [[nodiscard]] std::optional<bool> access(const std::string& key) const;
  void setAccess(const std::string& key, bool allowed);
  // Outer none: unknown; inner none: known to be skipped.
  [[nodiscard]] std::optional<std::optional<std::string>> payload(const std::string& key) const;
  void setPayload(const std::string& key, std::optional<std::string> data);

  [[nodiscard]] size_t accessEvaluations() const;
  [[nodiscard]] size_t payloadBuilds() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> access_;                         // guarded by mu_
  std::map<std::string, std::optional<std::string>, std::less<>> payloads_;  // guarded by mu_
  size_t accessEvaluations_ = 0;                                             // guarded by mu_
  size_t payloadBuilds_ = 0;                                                 // guarded by mu_
};

struct BroadcastContext {
  // The record's subscription prefixes and their texts.
  void setPrefixes(std::vector<PrefixRule> rules) {
    prefixes = std::move(rules);
    prefixTexts.clear();
    for (const PrefixRule& entry : prefixes) prefixTexts.push_back(entry.prefix);
  }

  core::AppPtr app;
  core::AppPtr accessApp;
  core::RecordPtr record;
  std::string action;
  bool dryCache = false;
  std::string dryKey;
  std::vector<PrefixRule> prefixes;
  // The prefixes' texts alone, to ask a client for all of them at once.
  std::vector<std::string> prefixTexts;
  BroadcastMemo* memo = nullptr;
  bool sharePayloads = false;
  // None: the broadcast takes one of kRealtimeChangeCheckBudget from its
  // start.
  ChangeCheckBudget* budget = nullptr;
};

// The request info of one subscription: context "realtime", method GET,
// the options' query and headers, the client's auth record.
[[nodiscard]] std::shared_ptr<core::RequestInfo> subscriptionInfo(const core::RecordPtr& auth,
                                                                  const subscriptions::SubscriptionOptions& options);
// The memo key of a client's request: its auth record and options.
[[nodiscard]] std::string requestKeyOf(const core::RecordPtr& auth, const subscriptions::SubscriptionOptions& options);

// The messages cached on the client under the key, oldest first.
[[nodiscard]] std::vector<subscriptions::Message> dryMessagesOf(const subscriptions::Client& client,
                                                                std::string_view key);

// realtimeBroadcastRecord with the checks of all clients ending by
// `checksUntil` too, when given (a budget several changes share).
[[nodiscard]] Status broadcastRecordUntil(const core::AppPtr& app, std::string_view action,
                                          const core::RecordPtr& record, bool dryCache,
                                          const core::AppPtr& accessApp,
                                          std::optional<std::chrono::steady_clock::time_point> checksUntil);

// Walks every client for the broadcast of `ctx` (its memo, when given,
// collects what was worked out).
[[nodiscard]] Status runBroadcast(const BroadcastContext& ctx);

// Runs `fn` for every chunk on a few parallel tasks (the caller's thread
// and at most one task of the shared pool per further core) and returns
// when all are done, with the first failure: an exception thrown by `fn`
// fails its chunk only.
[[nodiscard]] Status forEachChunk(const std::vector<subscriptions::Broker::Chunk>& chunks,
                  const std::function<void(const subscriptions::Broker::Chunk&)>& fn);

}  // namespace qs::apis::realtime_detail
