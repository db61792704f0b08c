/*
 * Connects an app's model and collection events to its realtime clients. Changes to auth records
 * and auth collections refresh or end the auth that clients hold, and creates and updates are
 * broadcast once saved. A delete takes two steps: it is prepared while its row exists, then sent
 * by the success hook or dropped by the error hook, which find it again by the model's address or
 * by a cache key. Broadcast failures are logged, not returned, so they do not fail the operation
 * that caused them.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "framework/apis/realtime.h"
#include "framework/apis/realtime_broadcast_detail.h"
#include "framework/apis/realtime_connection.h"
#include "framework/apis/realtime_delete_events.h"
#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/events.h"
#include "framework/tools/hook/hook.h"
#include "framework/tools/subscriptions/broker.h"

namespace qs::apis {

namespace realtime_detail {

constexpr std::string_view kEventsBoundStoreKey = "__qsRealtimeEventsBound__";
constexpr int64_t kRealtimeHookPriority = -99;
constexpr int64_t kRealtimeDryRunPriority = 99;

// Runs `fn` for every client holding an auth record, in chunks of 150 on
// parallel tasks.
void forEachAuthClient(core::App& app,
                       const std::function<void(subscriptions::Client&, const core::RecordPtr&)>& fn) {
  const auto chunks = app.SubscriptionsBroker().ChunkedClients(kRealtimeClientsChunkSize);
  Status st = forEachChunk(chunks, [&fn](const subscriptions::Broker::Chunk& chunk) {
    for (const auto& client : chunk) {
      // A guest has no auth record under this key, so the walk passes it by.
      const core::RecordPtr auth = core::recordFromAny(client->Get(kRealtimeClientAuthKey));
      if (auth) fn(*client, auth);
    }
  });
  // A chunk that fails is only logged: the save or delete that started the walk goes on.
  if (!st) app.Logger().Warn("Failed to update the auth of realtime client(s)", {{"error", st.error()}});
}

// A missing record or collection gives an empty name, so callers can compare or log without
// checking first.
std::string collectionNameOf(const core::RecordPtr& record) {
  return record && record->Collection() ? record->Collection()->Name : std::string();
}

void dropAuthOfCollection(core::App& app, const std::string& name) {
  forEachAuthClient(app, [&app, &name](subscriptions::Client& client, const core::RecordPtr& auth) {
    if (collectionNameOf(auth) == name) endClientAuth(app, client, kAuthDroppedReason);
  });
}

// `record` may be null, as when a deleted model is not itself a record; the id and the name are
// then logged empty.
void logBroadcastFailure(core::App& app, std::string_view message, const core::RecordPtr& record,
                         const Error& err) {
  app.Logger().Debug(message, {{"id", Any(record ? record->Id : std::string())},
                               {"collectionName", Any(collectionNameOf(record))},
                               {"error", err}});
}

// The framework's own handler ids ("__qs…__"): the log store tells them from
// an app's handlers, which its rows must pass through.
hook::Handler<core::ModelEvent> modelHandler(std::string id, int64_t priority,
                                             std::function<Status(core::ModelEvent&)> fn) {
  return hook::Handler<core::ModelEvent>{std::move(fn), std::move(id), priority};
}

}  // namespace realtime_detail

// Tries the cheap ways first: the model is a record, or a proxy that holds one. Otherwise it looks
// the row up by table name and primary key. Null means that the model stands for no record, or for
// none of the wanted type; callers take it as nothing to do.
core::RecordPtr realtimeResolveRecord(core::App& app, const core::ModelPtr& model, std::string_view collectionType) {
  if (!model) return nullptr;
  core::RecordPtr record = std::dynamic_pointer_cast<core::Record>(model);
  if (!record) {
    if (auto proxy = std::dynamic_pointer_cast<core::RecordProxy>(model)) record = proxy->ProxyRecord();
  }
  if (record) {
    // An empty `collectionType` accepts every type; with one given, a record without a collection
    // is turned down too.
    if (!collectionType.empty() && (!record->Collection() || record->Collection()->Type != collectionType)) {
      return nullptr;
    }
    return record;
  }
  const std::string table = model->TableName();
  // Rows of the log table leave here, before the collection lookup.
  if (table == "_logs") return nullptr;
  auto collection = app.FindCachedCollectionByNameOrId(table);
  if (!collection || !*collection) return nullptr;
  if (!collectionType.empty() && (*collection)->Type != collectionType) return nullptr;
  const std::string pk = model->PK();
  if (pk.empty()) return nullptr;
  // This reads through the given app, so the app decides what is seen: after a delete, a snapshot
  // from before it still finds the row and the live database does not.
  auto found = app.FindRecordById(*collection, pk);
  return found ? *found : nullptr;
}

// Unlike realtimeResolveRecord this never reads the row, so it still answers for a model whose row
// is already deleted.
core::CollectionConstPtr realtimeResolveRecordCollection(core::App& app, const core::ModelPtr& model) {
  if (!model) return nullptr;
  core::RecordPtr record = std::dynamic_pointer_cast<core::Record>(model);
  if (!record) {
    if (auto proxy = std::dynamic_pointer_cast<core::RecordProxy>(model)) record = proxy->ProxyRecord();
  }
  if (record) return record->Collection();
  auto collection = app.FindCachedCollectionByNameOrId(model->TableName());
  return collection ? *collection : nullptr;
}

void bindRealtimeEvents(const core::AppPtr& app) {
  // One set of handlers per app, however often the router is built.
  bool first = false;
  (void)app->Store().GetOrSet(realtime_detail::kEventsBoundStoreKey, [&first] {
    first = true;
    return Any(true);
  });
  if (!first) return;

  using realtime_detail::kRealtimeDryRunPriority;
  using realtime_detail::kRealtimeHookPriority;
  // The delete handler below is kept by the app's own hook; a shared pointer in it would make the
  // app keep itself alive.
  std::weak_ptr<core::App> weakApp = app;

  // 1. A changed token secret of an auth collection signs its clients out.
  app->OnCollectionUpdate().Bind(hook::Handler<core::CollectionEvent>{
      [](core::CollectionEvent& e) -> Status {
        if (!e.Collection || !e.Collection->IsAuth() || !e.App) return e.Next();
        // Copied before e.Next(), since the save may replace the cached collection and the old
        // secret could not be compared afterwards. With nothing cached it stays unset and nobody
        // is signed out.
        std::optional<std::string> oldSecret;
        if (auto cached = e.App->FindCachedCollectionByNameOrId(e.Collection->Id); cached && *cached) {
          oldSecret = (*cached)->AuthToken.Secret;
        }
        // A failed save returns here, so the clients keep their auth when the secret did not
        // change after all.
        QS_TRY(e.Next());
        if (oldSecret && *oldSecret != e.Collection->AuthToken.Secret) {
          realtime_detail::dropAuthOfCollection(*e.App, e.Collection->Name);
        }
        return ok();
      },
      "__qsRealtimeAuthCollectionUpdate__", kRealtimeHookPriority});

  // 2. A deleted auth collection signs its clients out.
  app->OnCollectionAfterDeleteSuccess().Bind(hook::Handler<core::CollectionEvent>{
      [](core::CollectionEvent& e) -> Status {
        if (e.Collection && e.Collection->IsAuth() && e.App) {
          realtime_detail::dropAuthOfCollection(*e.App, e.Collection->Name);
        }
        return e.Next();
      },
      "__qsRealtimeAuthCollectionDelete__", kRealtimeHookPriority});

  // 3. An updated auth record: the clients keep the new values, or lose
  // the auth when its token key changed.
  app->OnModelAfterUpdateSuccess().Bind(realtime_detail::modelHandler("__qsRealtimeAuthRecordUpdate__", kRealtimeHookPriority, [](core::ModelEvent& e) {
    if (e.App) {
      // Asking for the auth type makes this null for records of other collections, which saves
      // walking the clients for them.
      auto record = realtimeResolveRecord(*e.App, e.Model, core::kCollectionTypeAuth);
      if (record) {
        const std::string name = realtime_detail::collectionNameOf(record);
        // The clients keep a copy: the saved record stays its caller's.
        const core::RecordPtr copy = record->Clone();
        realtime_detail::forEachAuthClient(
            *e.App, [&](subscriptions::Client& client, const core::RecordPtr& auth) {
              // An id is unique only within its collection, so the collection name must match as
              // well; otherwise a record with the same id in another auth collection would be
              // touched.
              if (auth->Id != record->Id || realtime_detail::collectionNameOf(auth) != name) return;
              // The same token key means that tokens issued earlier still hold, so only the stored
              // values are replaced. A password change renews the key and ends the client's auth.
              if (auth->TokenKey() == record->TokenKey()) {
                client.Set(kRealtimeClientAuthKey, core::recordToAny(copy));
              } else {
                realtime_detail::endClientAuth(*e.App, client, realtime_detail::kAuthDroppedReason);
              }
            });
      }
    }
    return e.Next();
  }));

  // 4. A deleted auth record signs its clients out.
  app->OnModelAfterDeleteSuccess().Bind(realtime_detail::modelHandler("__qsRealtimeAuthRecordDelete__", kRealtimeHookPriority, [](core::ModelEvent& e) {
    if (e.App && e.Model) {
      // The row is gone by now, so only its collection is resolved; id and table come from the
      // model itself.
      auto collection = realtimeResolveRecordCollection(*e.App, e.Model);
      if (collection && collection->IsAuth()) {
        const std::string pk = e.Model->PK();
        const std::string table = e.Model->TableName();
        realtime_detail::forEachAuthClient(*e.App, [&](subscriptions::Client& client, const core::RecordPtr& auth) {
          if (auth->Id == pk && realtime_detail::collectionNameOf(auth) == table) {
            realtime_detail::endClientAuth(*e.App, client, realtime_detail::kAuthDroppedReason);
          }
        });
      }
    }
    return e.Next();
  }));

  // 5, 6. Creates and updates go out once saved (after the commit).
  for (auto [hookOf, id, action, failure] :
       {std::tuple{&core::App::OnModelAfterCreateSuccess, "__qsRealtimeRecordCreate__", "create",
                   "Failed to broadcast record create"},
        std::tuple{&core::App::OnModelAfterUpdateSuccess, "__qsRealtimeRecordUpdate__", "update",
                   "Failed to broadcast record update"}}) {
    ((*app).*hookOf)({}).Bind(realtime_detail::modelHandler(
        id, kRealtimeHookPriority, [action = std::string(action), failure = std::string(failure)](core::ModelEvent& e) {
          if (e.App) {
            if (auto record = realtimeResolveRecord(*e.App, e.Model)) {
              // False sends at once instead of caching: the row is saved, so there is no later
              // step to wait for.
              if (auto st = realtimeBroadcastRecord(e.App, action, record, false); !st) {
                realtime_detail::logBroadcastFailure(*e.App, failure, record, st.error());
              }
            }
          }
          return e.Next();
        }));
  }

  // 7. A delete is prepared while the row still exists. Inside a write
  // transaction (every delete of a request, every cascade) no subscriber is
  // checked while the writer is held: a read snapshot that still sees the
  // row is kept for the checks once the transaction committed. A delete
  // outside one holds no writer yet here; its dry run caches the events.
  app->OnModelDelete().Bind(realtime_detail::modelHandler("__qsRealtimeRecordDeletePrepare__", kRealtimeDryRunPriority, [weakApp](core::ModelEvent& e) {
    // Without connected clients nobody can receive the event, so neither a snapshot nor a dry run
    // is paid for.
    if (e.App && e.App->SubscriptionsBroker().TotalClients() > 0) {
      if (auto record = realtimeResolveRecord(*e.App, e.Model)) {
        auto accessApp = weakApp.lock();
        // If the app is already gone, the cast of a null pointer gives null and the dry run branch
        // is taken.
        auto* root = dynamic_cast<core::BaseApp*>(accessApp.get());
        // The snapshot must come from the app outside the transaction. Where that is not at hand,
        // the checks run right here and their messages are cached.
        if (e.App->IsTransactional() && root && !root->IsTransactional()) {
          // Called only when the transaction has no live snapshot, so the 20 ms wait is counted
          // from that moment. The raw `root` is valid because `accessApp` owns it until `note` has
          // returned.
          const bool noted = realtime_detail::txDeleteEvents().note(e.App->TxInfo(), e.Model.get(), [root] {
            return root->DataReadSnapshot(std::chrono::steady_clock::now() + kDeleteSnapshotWaitInWriter);
          });
          // The delete itself goes on; only its events are lost.
          if (!noted) {
            e.App->Logger().Warn("No read connection for the checks of a record delete; its events were not sent",
                                 {{"id", Any(record->Id)}, {"collectionName", Any(realtime_detail::collectionNameOf(record))}});
          }
        } else if (auto st = realtimeBroadcastRecord(e.App, "delete", record, true, accessApp); !st) {
          realtime_detail::logBroadcastFailure(*e.App, "Failed to dry cache record delete", record, st.error());
        }
      }
    }
    return e.Next();
  }));

  // 8. ... and sent once the delete succeeded (checked now, on the
  // snapshot, in the order the deletes' after hooks run),
  app->OnModelAfterDeleteSuccess().Bind(realtime_detail::modelHandler("__qsRealtimeRecordDelete__", kRealtimeHookPriority, [](core::ModelEvent& e) {
    if (!e.App || !e.Model) return e.Next();
    // The lookup is by address, so the hook must carry the very model object that the prepare step
    // noted.
    if (auto pending = realtime_detail::txDeleteEvents().take(e.Model.get())) {
      // Resolved on the snapshot, where a model that is no record itself can still be read as it
      // was before the delete.
      if (auto record = realtimeResolveRecord(*pending->snapshot, e.Model)) {
        // The snapshot serves as both the app and the access app, so rules and filters see the
        // rows the transaction removed. The deadline is shared with its other deletes.
        if (auto st = realtime_detail::broadcastRecordUntil(pending->snapshot, "delete", record, false,
                                                           pending->snapshot, pending->checksUntil);
            !st) {
          realtime_detail::logBroadcastFailure(*e.App, "Failed to broadcast record delete", record, st.error());
        }
      }
    }
    // Sends what a dry run cached, under a key such as delete/posts/ followed by the id. The
    // collection check keeps out models that are no records, without needing the deleted row.
    if (realtimeResolveRecordCollection(*e.App, e.Model)) {
      if (auto st = realtimeBroadcastDryCacheKey(*e.App, realtimeDryCacheKey("delete", *e.Model)); !st) {
        realtime_detail::logBroadcastFailure(*e.App, "Failed to broadcast record delete",
                                             std::dynamic_pointer_cast<core::Record>(e.Model), st.error());
      }
    }
    return e.Next();
  }));

  // 9. ... or forgotten when it failed.
  app->OnModelAfterDeleteError().Bind(hook::Handler<core::ModelErrorEvent>{
      [](core::ModelErrorEvent& e) -> Status {
        // Taken only to be thrown away: this frees the snapshot reference and keeps a later delete
        // of the same object from finding a stale entry.
        if (e.Model) (void)realtime_detail::txDeleteEvents().take(e.Model.get());
        if (e.App && e.Model) {
          // The delete failed, so the row can still be read and yields the key under which the dry
          // run cached its messages.
          if (auto record = realtimeResolveRecord(*e.App, e.Model)) {
            if (auto st = realtimeUnsetDryCacheKey(*e.App, realtimeDryCacheKey("delete", *record)); !st) {
              realtime_detail::logBroadcastFailure(*e.App, "Failed to cleanup after broadcast record delete failure",
                                                   record, st.error());
            }
          }
        }
        return e.Next();
      },
      "__qsRealtimeRecordDeleteFailed__", kRealtimeHookPriority});
}

}  // namespace qs::apis
