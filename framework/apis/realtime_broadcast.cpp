#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "framework/apis/client_search_gate.h"
#include "framework/tools/sqldb/client_share.h"
#include "framework/apis/realtime.h"
#include "framework/apis/realtime_broadcast_detail.h"
#include "framework/apis/realtime_connection.h"
#include "framework/apis/record_enrich.h"
#include "framework/core/app.h"
#include "framework/core/record_field_resolver.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/usable_cores.h"
#include "framework/tools/picker/pick.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/subscriptions/subscription_options.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace realtime_detail {

// The most comparisons a subscription's "filter" option may compile to.
constexpr int kRealtimeFilterMaxExpressions = 200;

std::optional<Error> subscriptionFilterFailure(std::string_view subscription) {
  const auto options = subscriptions::parseSubscriptionOptions(subscription);
  auto it = options.Query.find("filter");
  if (it == options.Query.end() || it->second.empty()) return std::nullopt;
  if (auto st = search::CheckFilterLimits(it->second, kRealtimeFilterMaxExpressions); !st) {
    return validation::newError(
        "validation_invalid_filter",
        "the filter must be no longer than {{.maxLength}} bytes and hold no more than {{.maxExpressions}} comparisons",
        {{"maxLength", Any(static_cast<int64_t>(search::kMaxFilterLength))},
         {"maxExpressions", Any(static_cast<int64_t>(kRealtimeFilterMaxExpressions))}});
  }
  return std::nullopt;
}

std::string authKeyOf(const core::RecordPtr& auth) {
  if (!auth) return {};
  std::string key = auth->Collection() ? auth->Collection()->Id : std::string();
  key += '/';
  key += auth->Id;
  return key;
}

void appendValues(std::string& out, const subscriptions::SubscriptionOptions::Values& values) {
  for (const auto& [k, v] : values) {
    out += std::to_string(k.size());
    out += ':';
    out += k;
    out += std::to_string(v.size());
    out += ':';
    out += v;
  }
}

std::string requestKeyOf(const core::RecordPtr& auth, const subscriptions::SubscriptionOptions& options) {
  std::string key = authKeyOf(auth);
  key += "|q";
  appendValues(key, options.Query);
  key += "|h";
  appendValues(key, options.Headers);
  return key;
}

std::string queryValue(const subscriptions::SubscriptionOptions& options, std::string_view name) {
  auto it = options.Query.find(name);
  return it == options.Query.end() ? std::string() : it->second;
}

std::vector<std::string> splitExpand(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<bool> BroadcastMemo::access(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(key);
  if (it == access_.end()) return std::nullopt;
  return it->second;
}

void BroadcastMemo::setAccess(const std::string& key, bool allowed) {
  std::lock_guard lock(mu_);
  access_.insert_or_assign(key, allowed);
  ++accessEvaluations_;
}

std::optional<std::optional<std::string>> BroadcastMemo::payload(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = payloads_.find(key);
  if (it == payloads_.end()) return std::nullopt;
  return it->second;
}

void BroadcastMemo::setPayload(const std::string& key, std::optional<std::string> data) {
  std::lock_guard lock(mu_);
  payloads_.insert_or_assign(key, std::move(data));
  ++payloadBuilds_;
}

size_t BroadcastMemo::accessEvaluations() const {
  std::lock_guard lock(mu_);
  return accessEvaluations_;
}

size_t BroadcastMemo::payloadBuilds() const {
  std::lock_guard lock(mu_);
  return payloadBuilds_;
}

bool hasFilter(const core::RequestInfo& info) {
  auto it = info.Query.find("filter");
  return it != info.Query.end() && !it->second.empty();
}

RecordAccess checkRecordAccess(core::App& app, const core::RecordPtr& record, const core::RequestInfo& info,
                               const std::optional<std::string>& rule, const CheckLimits& limits) {
  // Not counted to whoever made the change (the checks of one change run
  // on several threads at once, for many subscribers): they are held by
  // their own budgets instead, a wait, a run and a total per change.
  const sqldb::ClientScope scope{std::string()};
  const bool filtered = hasFilter(info);
  // With no time left for the filter, the rule's query would be spent in vain.
  if (filtered && std::chrono::steady_clock::now() >= limits.deadline) return RecordAccess::kTimedOut;
  auto allowed = app.CanAccessRecord(*record, info, rule);
  if (!allowed || !*allowed) return RecordAccess::kDenied;
  if (!filtered) return RecordAccess::kAllowed;
  if (!checkForSuperuserOnlyRuleFields(info)) return RecordAccess::kDenied;
  const std::string& filter = info.Query.find("filter")->second;
  if (!search::CheckFilterLimits(filter, kRealtimeFilterMaxExpressions)) return RecordAccess::kDenied;

  const auto& collection = record->Collection();
  auto query = app.RecordQuery(collection);
  if (!query) return RecordAccess::kDenied;
  query->Select({"(1)"}).AndWhere(sqldb::HashExp({{collection->Name + ".id", record->Id}}));
  auto resolver = core::NewRecordFieldResolver(app, collection, &info, false);
  auto expr = search::FilterData(filter).BuildExprWithLimit(resolver, kRealtimeFilterMaxExpressions);
  if (!expr) return RecordAccess::kDenied;
  if (!resolver.UpdateQuery(*query)) return RecordAccess::kDenied;
  // The run is counted from the moment the check has its connection: a
  // busy pool costs its own, shorter wait, not the filter's time.
  query->AndWhere(*expr).Limit(1).WithBuildHook([limits](sqldb::Query& q) {
    q.WithDeadline(limits.deadline).WithWaitBudget(limits.wait).WithRunBudget(limits.run);
  });
  auto value = query->Scalar();
  if (!value) return is(value.error(), ErrDeadlineExceeded) ? RecordAccess::kTimedOut : RecordAccess::kDenied;
  return value->toInt() > 0 ? RecordAccess::kAllowed : RecordAccess::kDenied;
}

std::vector<PrefixRule> recordPrefixes(const core::Record& record) {
  const auto& c = *record.Collection();
  std::vector<PrefixRule> out;
  out.reserve(6);
  out.push_back({c.Name + "/" + record.Id + "?", RuleSlot::kView});
  out.push_back({c.Id + "/" + record.Id + "?", RuleSlot::kView});
  out.push_back({c.Name + "/*?", RuleSlot::kList});
  out.push_back({c.Id + "/*?", RuleSlot::kList});
  out.push_back({c.Name + "?", RuleSlot::kList});
  out.push_back({c.Id + "?", RuleSlot::kList});
  return out;
}

const std::optional<std::string>& ruleOf(const core::Collection& collection, RuleSlot slot) {
  static const std::optional<std::string> none;
  switch (slot) {
    case RuleSlot::kList:
      return collection.ListRule;
    case RuleSlot::kView:
      return collection.ViewRule;
    case RuleSlot::kManage:
      return collection.IsAuth() ? collection.ManageRule : none;
  }
  return none;
}

std::shared_ptr<core::RequestInfo> subscriptionInfo(const core::RecordPtr& auth,
                                                    const subscriptions::SubscriptionOptions& options) {
  auto info = std::make_shared<core::RequestInfo>();
  info->Context = core::kRequestInfoContextRealtime;
  info->Method = "GET";
  info->Query = {options.Query.begin(), options.Query.end()};
  info->Headers = {options.Headers.begin(), options.Headers.end()};
  info->Auth = auth;
  return info;
}

// The encoded {"record":...,"action":...} of the record as this
// subscription's client gets it; none when it must be skipped.
std::optional<std::string> buildPayload(const BroadcastContext& ctx, const std::shared_ptr<core::RequestInfo>& info,
                                        const subscriptions::SubscriptionOptions& options, const std::string& sub) {
  const core::AppPtr& app = ctx.app;
  const auto& collection = ctx.record->Collection();
  auto copy = ctx.record->Fresh();
  if (info->Auth && info->Auth->Collection() && info->Auth->Collection()->Name == core::kSuperusersCollectionName) {
    copy->Unhide(collection->Fields.FieldNames());
  }
  const std::string expand = queryValue(options, "expand");
  const std::vector<core::RecordPtr> records{copy};
  auto st = triggerRecordEnrichHooks(app, info, records, [&]() -> Status {
    std::vector<std::string> paths;
    if (!expand.empty()) paths = splitExpand(expand);
    if (auto enriched = defaultEnrichRecords(app, info, records, paths); !enriched) {
      app->Logger().Debug("[broadcastRecord] expand errors", {{"id", Any(ctx.record->Id)},
                                                               {"collectionName", Any(collection->Name)},
                                                               {"sub", Any(sub)},
                                                               {"expand", Any(expand)},
                                                               {"errors", enriched.error()}});
    }
    return ok();
  });
  if (!st) {
    app->Logger().Debug("[broadcastRecord] record enrich error", {{"id", Any(ctx.record->Id)},
                                                                  {"collectionName", Any(collection->Name)},
                                                                  {"sub", Any(sub)},
                                                                  {"error", st.error()}});
    return std::nullopt;
  }

  std::optional<std::string> recordJSON;
  const std::string fields = queryValue(options, "fields");
  if (!fields.empty()) {
    auto picked = picker::Pick(core::recordToAny(copy), fields);
    if (picked) {
      if (auto text = json::marshal(*picked)) recordJSON = std::move(*text);
    } else {
      app->Logger().Debug("[broadcastRecord] pick fields error", {{"id", Any(ctx.record->Id)},
                                                                  {"collectionName", Any(collection->Name)},
                                                                  {"sub", Any(sub)},
                                                                  {"fields", Any(fields)},
                                                                  {"error", picked.error()}});
    }
  }
  if (!recordJSON) {
    auto text = copy->MarshalJSON();
    if (!text) {
      app->Logger().Debug("[broadcastRecord] data marshal error", {{"id", Any(ctx.record->Id)},
                                                                   {"collectionName", Any(collection->Name)},
                                                                   {"error", text.error()}});
      return std::nullopt;
    }
    recordJSON = std::move(*text);
  }
  std::string data = "{\"record\":";
  data += *recordJSON;
  data += ",\"action\":";
  data += json::quoteString(ctx.action);
  data += '}';
  return data;
}

// The cached dry-run messages of one client under one key.
class DryMessages final : public AnyObject {
 public:
  explicit DryMessages(std::vector<subscriptions::Message> m) : messages(std::move(m)) {}
  [[nodiscard]] std::string_view typeName() const override { return "realtimeDryMessages"; }
  [[nodiscard]] Any toAny() const override { return Any(); }
  [[nodiscard]] std::string toString() const override { return "realtimeDryMessages"; }

  const std::vector<subscriptions::Message> messages;
};

std::vector<subscriptions::Message> dryMessagesOf(const subscriptions::Client& client, std::string_view key) {
  const Any value = client.Get(key);
  const auto* cached = value.ifObject<DryMessages>();
  return cached ? cached->messages : std::vector<subscriptions::Message>{};
}

// Gives the message to the connection serving the client (whose delivery
// then joins `toDeliver`), or, for a client of no connection here, to its
// own Send on a task.
void handOver(ConnectionRegistry& registry, const std::shared_ptr<subscriptions::Client>& client,
              subscriptions::Message message, std::vector<std::shared_ptr<Connection>>& toDeliver) {
  if (auto connection = registry.find(*client)) {
    if (connection->enqueue(std::move(message))) toDeliver.push_back(std::move(connection));
    return;
  }
  routine::FireAndForget([client, message = std::move(message)]() mutable { client->Send(std::move(message)); });
}

// The checks of one client for one change.
struct ClientChecks {
  std::chrono::steady_clock::time_point deadline;
  // Subscriptions whose filter check ran out (or found no time left).
  size_t ranOut = 0;
  // A filter check ran out while it ran; one ran to its end.
  bool ranOutRunning = false;
  bool completed = false;
};

RecordAccess canAccess(const BroadcastContext& ctx, RuleSlot slot,
                       const std::function<std::shared_ptr<core::RequestInfo>()>& info, const std::string& requestKey,
                       ClientChecks& checks) {
  std::string key = std::to_string(static_cast<int>(slot));
  key += requestKey;
  if (ctx.memo) {
    if (auto known = ctx.memo->access(key)) return *known ? RecordAccess::kAllowed : RecordAccess::kDenied;
  }
  const CheckLimits limits{.deadline = std::min(checks.deadline, ctx.budget->deadline), .wait = ctx.budget->wait};
  const bool timeLeft = std::chrono::steady_clock::now() < limits.deadline;
  const RecordAccess access =
      checkRecordAccess(*ctx.accessApp, ctx.record, *info(), ruleOf(*ctx.record->Collection(), slot), limits);
  if (access == RecordAccess::kTimedOut) {
    checks.ranOutRunning = checks.ranOutRunning || timeLeft;
    // Another client of the same key may still find the time this one
    // lacked: a check that ran out tells nothing about the record.
    return access;
  }
  if (hasFilter(*info())) checks.completed = true;
  if (ctx.memo) ctx.memo->setAccess(key, access == RecordAccess::kAllowed);
  return access;
}

// The clients whose filter checks ran out on this change, logged once.
void logRanOutChecks(const BroadcastContext& ctx) {
  const size_t clients = ctx.budget->clientsRanOut.load();
  if (clients == 0) return;
  ctx.app->Logger().Warn(
      "Realtime subscription filter check ran out of time; those clients' streams were ended",
      {{"collectionName", Any(ctx.record->Collection()->Name)},
       {"id", Any(ctx.record->Id)},
       {"action", Any(ctx.action)},
       {"clients", Any(static_cast<int64_t>(clients))},
       {"subscriptions", Any(static_cast<int64_t>(ctx.budget->subscriptionsRanOut.load()))}});
}

// Whether the client's last filter check that ran ran out.
bool ranOutLastTime(const subscriptions::Client& client) { return !client.Get(kRealtimeFilterRanOutKey).isNull(); }

// Set under the dry-run key + this on a client that missed the dry-run
// change: when the change is sent, its stream ends instead.
constexpr std::string_view kMissedDryChangeSuffix = "/missed";

std::string missedDryKey(std::string_view dryKey) {
  std::string key(dryKey);
  key += kMissedDryChangeSuffix;
  return key;
}

constexpr std::string_view kMissedChangeReason =
    "Realtime connection closed (a subscription filter could not be checked in time)";

// A client whose filter check ran out may have missed an event it is
// allowed: its stream ends, and the client, which opens a new one and
// subscribes again, reads again what it shows instead of going on without
// the change.
void endMissedClients(core::App& app, const std::vector<std::shared_ptr<subscriptions::Client>>& clients) {
  for (const auto& client : clients) endClientStream(app, *client, kMissedChangeReason);
}

// `ranOutBefore`: what ranOutLastTime said of the client before this change.
// A client whose check ran out joins `missed` (and gets none of the
// change's events).
void broadcastToClient(const BroadcastContext& ctx, ConnectionRegistry& registry,
                       const std::shared_ptr<subscriptions::Client>& client,
                       const subscriptions::SubscriptionMap& matched, bool ranOutBefore,
                       std::vector<std::shared_ptr<Connection>>& toDeliver,
                       std::vector<std::shared_ptr<subscriptions::Client>>& missed) {
  const core::RecordPtr auth = core::recordFromAny(client->Get(kRealtimeClientAuthKey));
  // However many subscriptions the client holds, its checks together
  // keep the change waiting no longer than this.
  ClientChecks checks{.deadline = std::chrono::steady_clock::now() + kRealtimeClientCheckBudget};
  // Handed over once every check of the client is done.
  std::vector<subscriptions::Message> messages;
  for (const PrefixRule& entry : ctx.prefixes) {
    for (const auto& [sub, options] : matched) {
      if (!subscriptions::MatchesPrefix(sub, entry.prefix)) continue;
      const std::string requestKey = requestKeyOf(auth, options);
      // Built only when the memo does not know the answers yet.
      std::shared_ptr<core::RequestInfo> built;
      auto info = [&]() -> std::shared_ptr<core::RequestInfo> {
        if (!built) built = subscriptionInfo(auth, options);
        return built;
      };
      const RecordAccess access = canAccess(ctx, entry.slot, info, requestKey, checks);
      if (access == RecordAccess::kTimedOut) ++checks.ranOut;
      if (access != RecordAccess::kAllowed) continue;

      std::optional<std::string> data;
      if (ctx.memo && ctx.sharePayloads) {
        if (auto known = ctx.memo->payload(requestKey)) {
          data = *known;
        } else {
          data = buildPayload(ctx, info(), options, sub);
          ctx.memo->setPayload(requestKey, data);
        }
      } else {
        data = buildPayload(ctx, info(), options, sub);
      }
      if (!data) continue;
      messages.push_back(subscriptions::Message{sub, std::move(*data)});
    }
  }
  if (checks.ranOut > 0) {
    ++ctx.budget->clientsRanOut;
    ctx.budget->subscriptionsRanOut += checks.ranOut;
    messages.clear();
    if (ctx.dryCache) {
      client->Set(missedDryKey(ctx.dryKey), Any(true));
    } else {
      missed.push_back(client);
    }
  }
  if (checks.ranOutRunning) {
    if (!ranOutBefore) client->Set(kRealtimeFilterRanOutKey, Any(true));
  } else if (checks.completed && ranOutBefore) {
    client->Unset(kRealtimeFilterRanOutKey);
  }
  if (messages.empty()) return;
  if (!ctx.dryCache) {
    for (auto& m : messages) handOver(registry, client, std::move(m), toDeliver);
    return;
  }
  std::vector<subscriptions::Message> all = dryMessagesOf(*client, ctx.dryKey);
  for (auto& m : messages) all.push_back(std::move(m));
  client->Set(ctx.dryKey, Any(Any::Object(std::make_shared<const DryMessages>(std::move(all)))));
}

void broadcastToChunk(const BroadcastContext& ctx, ConnectionRegistry& registry,
                      const subscriptions::Broker::Chunk& chunk, std::vector<std::shared_ptr<Connection>>& toDeliver,
                      std::vector<std::shared_ptr<subscriptions::Client>>& missed) {
  // Clients whose filter ran out on an earlier change go last: what is
  // left of the budget is spent on the others first. Order between
  // clients is free; each client's own events keep theirs.
  std::vector<std::pair<std::shared_ptr<subscriptions::Client>, subscriptions::SubscriptionMap>> last;
  for (const auto& client : chunk) {
    // One look at the client for every prefix: most clients match none.
    subscriptions::SubscriptionMap matched = client->Subscriptions(ctx.prefixTexts);
    if (matched.empty()) continue;
    if (ranOutLastTime(*client)) {
      last.emplace_back(client, std::move(matched));
      continue;
    }
    broadcastToClient(ctx, registry, client, matched, false, toDeliver, missed);
  }
  for (const auto& [client, matched] : last) {
    broadcastToClient(ctx, registry, client, matched, true, toDeliver, missed);
  }
}

namespace {

// The chunks of one walk, shared by the caller and the helpers it asked
// for. A helper that starts after the caller finished (the pool was busy)
// finds the walk closed and leaves without touching `fn`, which lives on
// the caller's stack.
struct ChunkWalk {
  const std::vector<subscriptions::Broker::Chunk>* chunks = nullptr;
  const std::function<void(const subscriptions::Broker::Chunk&)>* fn = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;            // guarded by mu
  bool closed = false;       // guarded by mu
  std::optional<Error> err;  // guarded by mu; the first failure

  void work() {
    for (size_t i = next++; i < chunks->size(); i = next++) {
      // A failing chunk must neither end the process nor stop the others.
      std::optional<Error> failed;
      try {
        (*fn)((*chunks)[i]);
      } catch (const std::exception& ex) {
        failed = Error(std::string("realtime broadcast task failed: ") + ex.what());
      } catch (...) {
        failed = Error("realtime broadcast task failed");
      }
      if (failed) {
        std::lock_guard lock(mu);
        if (!err) err = std::move(failed);
      }
    }
  }

  // A helper's turn: joins the walk unless the caller is already done.
  void help() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      ++active;
    }
    work();
    std::lock_guard lock(mu);
    if (--active == 0) idle.notify_all();
  }
};

}  // namespace

Status forEachChunk(const std::vector<subscriptions::Broker::Chunk>& chunks,
                    const std::function<void(const subscriptions::Broker::Chunk&)>& fn) {
  if (chunks.empty()) return ok();
  auto walk = std::make_shared<ChunkWalk>();
  walk->chunks = &chunks;
  walk->fn = &fn;
  // Helpers come from the shared task pool, never threads of their own, so
  // concurrent writes cannot multiply threads; the caller walks too, so the
  // walk finishes even when every pool thread is busy.
  const size_t hw = static_cast<size_t>(std::max(2, osutils::UsableCores()));
  const size_t helpers = std::min(chunks.size(), hw) - 1;
  for (size_t i = 0; i < helpers; ++i) routine::FireAndForget([walk] { walk->help(); });
  walk->work();
  std::unique_lock lock(walk->mu);
  walk->closed = true;
  walk->idle.wait(lock, [&] { return walk->active == 0; });
  if (walk->err) return fail(*walk->err);
  return ok();
}

namespace {

// The writes of one broadcast, taken a batch at a time by its deliverers.
struct Deliveries : std::enable_shared_from_this<Deliveries> {
  std::vector<std::vector<std::shared_ptr<Connection>>> batches;
  std::atomic<size_t> next{0};
  size_t helpers = 0;

  void work(bool first) {
    for (size_t i = next++; i < batches.size(); i = next++) {
      for (const auto& connection : batches[i]) connection->deliver();
      if (first) {
        first = false;
        for (size_t h = 0; h < helpers; ++h) {
          routine::FireAndForget([self = shared_from_this()] { self->work(false); });
        }
      }
    }
  }
};

void deliverBatches(std::vector<std::vector<std::shared_ptr<Connection>>> batches) {
  if (batches.empty()) return;
  // A connection's writes go straight into its socket, which costs the
  // kernel's whole loopback or network path per client. One deliverer
  // starts at once; the others join once it has written its first batch,
  // which leaves the request that caused the broadcast the moment it
  // needs to be answered before every core is writing.
  auto deliveries = std::make_shared<Deliveries>();
  deliveries->helpers = std::min(batches.size(), static_cast<size_t>(osutils::UsableCores())) - 1;
  deliveries->batches = std::move(batches);
  routine::FireAndForget([deliveries] { deliveries->work(true); });
}

}  // namespace

bool recordEnrichHasHandlers(core::App& app) { return app.OnRecordEnrich().Length() > 0; }

Status runBroadcast(const BroadcastContext& given) {
  BroadcastContext ctx = given;
  ChangeCheckBudget own{.deadline = std::chrono::steady_clock::now() + kRealtimeChangeCheckBudget};
  if (!ctx.budget) ctx.budget = &own;
  const auto chunks = ctx.app->SubscriptionsBroker().ChunkedClients(kRealtimeClientsChunkSize);
  auto registry = connectionRegistry(*ctx.app);
  // The save waits for the rule checks and for the events to be queued in
  // every client's FIFO (so their order holds), not for the writes: those
  // start on the pool once the walk is done, so that they do not take the
  // cores the walk runs on, and go on while the save is answered.
  std::mutex batchesMu;
  std::vector<std::vector<std::shared_ptr<Connection>>> batches;
  std::vector<std::shared_ptr<subscriptions::Client>> missed;  // guarded by batchesMu
  Status walked = forEachChunk(chunks, [&](const subscriptions::Broker::Chunk& chunk) {
    std::vector<std::shared_ptr<Connection>> toDeliver;
    std::vector<std::shared_ptr<subscriptions::Client>> chunkMissed;
    broadcastToChunk(ctx, *registry, chunk, toDeliver, chunkMissed);
    if (toDeliver.empty() && chunkMissed.empty()) return;
    std::lock_guard lock(batchesMu);
    if (!toDeliver.empty()) batches.push_back(std::move(toDeliver));
    for (auto& client : chunkMissed) missed.push_back(std::move(client));
  });
  deliverBatches(std::move(batches));
  endMissedClients(*ctx.app, missed);
  logRanOutChecks(ctx);
  return walked;
}

}  // namespace realtime_detail

std::string realtimeDryCacheKey(std::string_view action, const core::Model& model) {
  std::string key(action);
  key += '/';
  key += model.TableName();
  key += '/';
  key += model.PK();
  return key;
}

bool realtimeCanAccessRecord(core::App& app, const core::RecordPtr& record, const core::RequestInfo& info,
                             const std::optional<std::string>& rule) {
  const realtime_detail::CheckLimits limits{.deadline = std::chrono::steady_clock::now() +
                                                        realtime_detail::kRealtimeClientCheckBudget};
  return realtime_detail::checkRecordAccess(app, record, info, rule, limits) ==
         realtime_detail::RecordAccess::kAllowed;
}

Status realtimeBroadcastRecord(const core::AppPtr& app, std::string_view action, const core::RecordPtr& record,
                               bool dryCache, const core::AppPtr& accessApp) {
  return realtime_detail::broadcastRecordUntil(app, action, record, dryCache, accessApp, std::nullopt);
}

Status realtime_detail::broadcastRecordUntil(const core::AppPtr& app, std::string_view action,
                                             const core::RecordPtr& record, bool dryCache,
                                             const core::AppPtr& accessApp,
                                             std::optional<std::chrono::steady_clock::time_point> checksUntil) {
  if (!record || !record->Collection()) return fail("[broadcastRecord] Record collection not set");
  if (app->SubscriptionsBroker().TotalClients() == 0) return ok();

  realtime_detail::BroadcastContext ctx;
  ctx.app = app;
  ctx.accessApp = accessApp ? accessApp : app;
  ctx.record = record;
  ctx.action = std::string(action);
  ctx.dryCache = dryCache;
  ctx.dryKey = realtimeDryCacheKey(action, *record);
  ctx.setPrefixes(realtime_detail::recordPrefixes(*record));
  // Clients that share the auth record and the subscription options get
  // the same rule answers and the same payload: each is worked out once
  // per change. Enrich hook handlers might answer differently per client,
  // so the payloads are shared only while there are none.
  realtime_detail::BroadcastMemo memo;
  ctx.memo = &memo;
  ctx.sharePayloads = !realtime_detail::recordEnrichHasHandlers(*app);

  realtime_detail::ChangeCheckBudget budget{.deadline = std::chrono::steady_clock::now() +
                                                        realtime_detail::kRealtimeChangeCheckBudget};
  if (checksUntil) budget.deadline = std::min(budget.deadline, *checksUntil);
  ctx.budget = &budget;
  return realtime_detail::runBroadcast(ctx);
}

Status realtimeBroadcastDryCacheKey(core::App& app, std::string_view key) {
  const auto chunks = app.SubscriptionsBroker().ChunkedClients(kRealtimeClientsChunkSize);
  const std::string k(key);
  const std::string missedKey = realtime_detail::missedDryKey(key);
  auto registry = realtime_detail::connectionRegistry(app);
  std::mutex missedMu;
  std::vector<std::shared_ptr<subscriptions::Client>> missed;  // guarded by missedMu
  Status walked = realtime_detail::forEachChunk(chunks, [&](const subscriptions::Broker::Chunk& chunk) {
    for (const auto& client : chunk) {
      if (!client->Get(missedKey).isNull()) {
        client->Unset(missedKey);
        client->Unset(k);
        std::lock_guard lock(missedMu);
        missed.push_back(client);
        continue;
      }
      auto messages = realtime_detail::dryMessagesOf(*client, k);
      if (client->Get(k).isNull()) continue;
      client->Unset(k);
      if (messages.empty()) continue;
      // Sent in the order they were built: one client's FIFO keeps it, as
      // does one task for a client served elsewhere.
      if (auto connection = registry->find(*client)) {
        for (auto& m : messages) connection->offer(std::move(m));
        continue;
      }
      routine::FireAndForget([client, messages = std::move(messages)]() mutable {
        for (auto& m : messages) client->Send(std::move(m));
      });
    }
  });
  realtime_detail::endMissedClients(app, missed);
  return walked;
}

Status realtimeUnsetDryCacheKey(core::App& app, std::string_view key) {
  const auto chunks = app.SubscriptionsBroker().ChunkedClients(kRealtimeClientsChunkSize);
  const std::string k(key);
  const std::string missedKey = realtime_detail::missedDryKey(key);
  return realtime_detail::forEachChunk(chunks, [&](const subscriptions::Broker::Chunk& chunk) {
    for (const auto& client : chunk) {
      if (!client->Get(k).isNull()) client->Unset(k);
      // The change did not happen: nothing was missed.
      if (!client->Get(missedKey).isNull()) client->Unset(missedKey);
    }
  });
}

}  // namespace qs::apis
