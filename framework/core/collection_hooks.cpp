// The collection system hooks: model events of collections re-fired as
// collection events, defaults completed before a write, the row written in
// one transaction with the record table (or view), delete guards, and the
// collections cache kept in step.

#include "framework/core/collection_hooks.h"

#include "framework/core/base_app.h"
#include "framework/core/collection_validator.h"
#include "framework/core/notify_watcher.h"
#include "framework/core/hook_bridge.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/security/random.h"

namespace qs::core {

namespace {

// No hook here receives more than one handler under this id: the bridges sit on the model hooks,
// the other handlers on the collection hooks and on bootstrap.
constexpr const char* kCollectionHookId = "__qsCollectionSystemHook__";

// The returned handler calls getHook with the event's own App each time it fires, so the
// collection hook is looked up on that App and not on the one present at binding.
template <class ModelEv, class CollectionEv>
hook::HandlerFunc<ModelEv> collectionBridge(std::function<hook::TaggedHook<CollectionEv>(App&)> getHook) {
  return [getHook](ModelEv& me) -> Status {
    auto collection = std::dynamic_pointer_cast<Collection>(me.Model);
    // Models of other types go down the model chain untouched, and no collection hook fires for
    // them.
    if (!collection) return me.Next();
    CollectionEv ce;
    ce.Collection = collection;
    auto toModel = [](const CollectionEv& from, ModelEv& to) { to.Model = from.Collection; };
    auto fromModel = [](const ModelEv& from, CollectionEv& to) {
      // If a handler put a model of another type into the event, the collection event keeps the
      // collection it had.
      if (auto c = std::dynamic_pointer_cast<Collection>(from.Model)) to.Collection = c;
    };
    return detail::bridgeEvent(me, ce, getHook(*me.App), toModel, fromModel);
  };
}

// A failed reload is logged and not returned, so it cannot turn a finished save or delete into an
// error. The message pointer is kept by the callback below and must outlive the transaction; the
// callers pass string literals.
void reloadCacheLogged(App& app, const char* message) {
  if (auto st = app.ReloadCachedCollections(); !st) app.Logger().Warn(message, {{"error", st.error()}});
  // Inside a transaction that reload saw its uncommitted state: load the
  // cache again once the transaction has ended, so that a rollback leaves
  // no collection behind that the database does not have.
  if (auto tx = app.TxInfo()) {
    // Held weakly, so the pending callback does not keep the parent application alive; if it is
    // gone by then, nothing is reloaded.
    std::weak_ptr<BaseApp> parent = tx->parent();
    // The outcome argument goes unused because commit and rollback both call for the same reload.
    tx->OnComplete([parent, message](const std::optional<Error>&) -> Status {
      if (auto root = parent.lock()) {
        if (auto st = root->ReloadCachedCollections(); !st) root->Logger().Warn(message, {{"error", st.error()}});
      }
      return ok();
    });
  }
}

std::string ruleText(const std::optional<std::string>& rule) { return rule.value_or(""); }

}  // namespace

// Completes the collection in place before passing it on with e.Next(), so the handlers further
// down the chain see the ids, dates, fields and indexes set here.
Status onCollectionSave(CollectionEvent& e) {
  Collection& c = *e.Collection;
  if (c.Type.empty()) c.Type = std::string(kCollectionTypeBase);
  const auto now = types::NowDateTime();
  // Only a new collection gets an id and a creation date. Both dates come from the same clock
  // reading, so they are equal on a first save.
  if (c.IsNew()) {
    c.initDefaultId();
    c.Created = now;
  }
  c.Updated = now;

  // Re-adding gives ids to fields that came without one.
  FieldsList rebuilt;
  for (const auto& f : c.Fields) rebuilt.Add(f);
  c.Fields = std::move(rebuilt);

  // This and the two steps below work on the collection itself, so they have to follow the
  // assignment of the rebuilt field list.
  c.initDefaultFields();
  if (c.IsAuth()) c.unsetMissingOAuth2MappedFields();
  c.updateGeneratedIdIfExists(*e.App);

  // A renamed collection keeps its indexes on its table.
  for (auto& text : c.Indexes) {
    auto index = dbutils::ParseIndex(text);
    if (index.TableName == c.Name) continue;
    // After a rename from "posts" to "articles", an index on posts (title) is built again as one
    // on articles (title).
    index.TableName = c.Name;
    // An empty result from Build leaves the index text as it was instead of erasing it.
    if (std::string built = index.Build(); !built.empty()) text = std::move(built);
  }
  return e.Next();
}

Status onCollectionSaveExecute(CollectionEvent& e) {
  // The destructor runs on every return below, failed ones included. It holds the event and not
  // the App, so it reloads through whatever e.App is at exit, which is the outer App again once
  // the transaction is over.
  struct ReloadOnExit {
    CollectionEvent& e;
    ~ReloadOnExit() { reloadCacheLogged(*e.App, "Failed to reload collections cache"); }
  } reload{e};

  Collection& c = *e.Collection;
  CollectionConstPtr old;
  // For a new collection old stays null, and the steps below take that to mean there is no former
  // view or table.
  if (!c.IsNew()) {
    QS_ASSIGN_OR_RETURN(old, e.App->FindCachedCollectionByNameOrId(c.Id));
    // Tokens issued under the former auth rule must not outlive it.
    if (ruleText(old->AuthRule) != ruleText(c.AuthRule)) {
      // Set before e.Next(), so the new secret is part of the row being written.
      c.AuthToken.Secret = security::RandomString(50);
    }
  }

  // e.App is switched to the transaction's App so that the handlers reached through e.Next() work
  // inside the same transaction.
  const AppPtr previous = e.App;
  Status tx = previous->RunInTransaction([&](App& txApp) -> Status {
    e.App = sharedApp(txApp);
    if (c.IsView()) {
      // Fields are derived before the old view is dropped, so a query that fails here ends the
      // save early.
      auto derived = txApp.CreateViewFields(c.ViewQuery);
      if (derived.error) return fail(*derived.error);
      // The view is dropped under its former name, since this save may be renaming it.
      if (old) QS_TRY(txApp.DeleteView(old->Name));
      auto query = normalizeViewQueryId(txApp, c.ViewQuery);
      if (!query) return fail(Error::wrap("failed to normalize view query id", query.error()));
      // The database view is made from the normalized query, while c.ViewQuery keeps the text it
      // was given.
      QS_TRY(txApp.SaveView(c.Name, *query));
      // The derived fields replace those the collection came with, and must be in place before
      // e.Next() writes the row.
      c.Fields = std::move(derived.fields);
    }
    QS_TRY(e.Next());
    // Runs after the row is written; an error here still fails the transaction, so the row does
    // not stay without its table.
    if (!c.IsView()) QS_TRY(txApp.SyncRecordTableSchema(c, old.get()));
    return ok();
  });
  // Restored before the result is looked at, so the event does not keep the transaction's App
  // after a failure either.
  e.App = previous;
  // Other views are saved again only after success, and an error from that does not fail this
  // save.
  if (!tx) return tx;

  (void)resaveViewsWithChangedFields(*e.App, {c.Id});
  return ok();
}

Status onCollectionDeleteExecute(CollectionEvent& e) {
  Collection& c = *e.Collection;
  // Refused before the guard below exists, so this path causes no cache reload.
  if (c.System) return fail("[" + c.Name + "] system collections cannot be deleted");

  struct ReloadOnExit {
    CollectionEvent& e;
    ~ReloadOnExit() { reloadCacheLogged(*e.App, "Failed to reload collections cache"); }
  } reload{e};

  // Disabling the integrity checks skips both this reference check and the view check inside the
  // transaction.
  if (!c.integrityChecksDisabled()) {
    auto refs = e.App->FindCollectionReferences(c, {c.Id});
    if (!refs) return fail(Error::wrap("[" + c.Name + "] failed to check collection references", refs.error()));
    if (!refs->empty()) {
      std::string names;
      // Collects all the referring collections into one message, such as "posts, comments".
      for (const auto& [ref, fields] : *refs) {
        if (!names.empty()) names += ", ";
        names += ref->Name;
      }
      return fail("[" + c.Name + "] failed to delete due to existing relation references: " + names);
    }
  }

  const AppPtr previous = e.App;
  Status tx = previous->RunInTransaction([&](App& txApp) -> Status {
    e.App = sharedApp(txApp);
    if (c.IsView()) {
      QS_TRY(txApp.DeleteView(c.Name));
    } else {
      QS_TRY(txApp.DeleteTable(c.Name));
    }
    if (!c.integrityChecksDisabled()) {
      // Done after the drop and inside the transaction: a view that can no longer be saved rolls
      // the whole delete back. The collection's own id is skipped because its view, if it is one,
      // has just been dropped.
      if (auto st = resaveViewsWithChangedFields(txApp, {c.Id}); !st) {
        return fail(Error::wrap("[" + c.Name + "] failed to delete due to existing view dependency", st.error()));
      }
    }
    return e.Next();
  });
  e.App = previous;
  return tx;
}

// normalizeViewQueryId and resaveViewsWithChangedFields live in view_fields.cpp.

void registerCollectionHooks(App& app) {
// The getter lambda captures nothing and asks the App it is handed for the hook. The two event
// types must match the two hooks, which is why the error hooks below name the error pair.
#define QS_COLLECTION_BRIDGE(ModelGetter, CollectionGetter, ModelEv, CollectionEv)                 \
  app.ModelGetter().Bind(hook::Handler<ModelEv>{                                                     \
      collectionBridge<ModelEv, CollectionEv>([](App& a) { return a.CollectionGetter(); }), kCollectionHookId, -99});

  QS_COLLECTION_BRIDGE(OnModelValidate, OnCollectionValidate, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelCreate, OnCollectionCreate, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelCreateExecute, OnCollectionCreateExecute, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelAfterCreateSuccess, OnCollectionAfterCreateSuccess, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelAfterCreateError, OnCollectionAfterCreateError, ModelErrorEvent, CollectionErrorEvent)
  QS_COLLECTION_BRIDGE(OnModelUpdate, OnCollectionUpdate, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelUpdateExecute, OnCollectionUpdateExecute, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelAfterUpdateSuccess, OnCollectionAfterUpdateSuccess, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelAfterUpdateError, OnCollectionAfterUpdateError, ModelErrorEvent, CollectionErrorEvent)
  QS_COLLECTION_BRIDGE(OnModelDelete, OnCollectionDelete, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelDeleteExecute, OnCollectionDeleteExecute, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelAfterDeleteSuccess, OnCollectionAfterDeleteSuccess, ModelEvent, CollectionEvent)
  QS_COLLECTION_BRIDGE(OnModelAfterDeleteError, OnCollectionAfterDeleteError, ModelErrorEvent, CollectionErrorEvent)
#undef QS_COLLECTION_BRIDGE

  using CE = CollectionEvent;
  using CEE = CollectionErrorEvent;
  app.OnCollectionValidate().Bind(hook::Handler<CE>{
      [](CE& e) -> Status {
        // A validation error returns before e.Next(), so the rest of the chain does not run.
        QS_TRY(onCollectionValidate(e.Ctx, *e.App, *e.Collection));
        return e.Next();
      },
      kCollectionHookId, 99});
  // Create and update share their handlers, which tell the two cases apart with IsNew().
  app.OnCollectionCreate().Bind(hook::Handler<CE>{onCollectionSave, kCollectionHookId, -99});
  app.OnCollectionUpdate().Bind(hook::Handler<CE>{onCollectionSave, kCollectionHookId, -99});
  app.OnCollectionCreateExecute().Bind(hook::Handler<CE>{onCollectionSaveExecute, kCollectionHookId, 99});
  app.OnCollectionUpdateExecute().Bind(hook::Handler<CE>{onCollectionSaveExecute, kCollectionHookId, 99});
  app.OnCollectionDeleteExecute().Bind(hook::Handler<CE>{onCollectionDeleteExecute, kCollectionHookId, 99});

  auto reloadAfterError = [](CEE& e) -> Status {
    reloadCacheLogged(*e.App, "Failed to reload collections cache after collection change error");
    return e.Next();
  };
  app.OnCollectionAfterCreateError().Bind(hook::Handler<CEE>{reloadAfterError, kCollectionHookId, -99});
  app.OnCollectionAfterUpdateError().Bind(hook::Handler<CEE>{reloadAfterError, kCollectionHookId, -99});
  app.OnCollectionAfterDeleteError().Bind(hook::Handler<CEE>{reloadAfterError, kCollectionHookId, -99});

  // Other processes on the data directory reload their caches after a
  // change made here, and this one after theirs.
  auto touchMarker = [](CE& e) -> Status {
    // The marker is touched only once the rest of the chain has succeeded.
    QS_TRY(e.Next());
    touchCollectionsMarker(*e.App);
    return ok();
  };
  app.OnCollectionAfterCreateSuccess().Bind(hook::Handler<CE>{touchMarker, kCollectionHookId, 999});
  app.OnCollectionAfterUpdateSuccess().Bind(hook::Handler<CE>{touchMarker, kCollectionHookId, 999});
  app.OnCollectionAfterDeleteSuccess().Bind(hook::Handler<CE>{touchMarker, kCollectionHookId, 999});
  setCollectionsReloadHook(app, [](App& a) { return a.ReloadCachedCollections(); });

  app.OnBootstrap().Bind(hook::Handler<BootstrapEvent>{
      [](BootstrapEvent& e) -> Status {
        QS_TRY(e.Next());
        // A bare core without the system migrations has no collections.
        if (!e.App->HasTable(std::string(kCollectionsTableName))) return ok();
        // Unlike the reloads after a change, a failure here is returned and makes the bootstrap
        // fail.
        if (auto st = e.App->ReloadCachedCollections(); !st) {
          return fail(Error::wrap("failed to load collections cache", st.error()));
        }
        return ok();
      },
      kCollectionHookId, 99});
}

}  // namespace qs::core
