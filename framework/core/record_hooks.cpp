// The record system hooks: every model event of a record is re-fired as
// the record event, each record step is wrapped by the fields'
// interceptors, and the record steps themselves (field validation, the
// auth-record write checks, delete refusal and cascade).

#include <algorithm>
#include <type_traits>

#include "framework/core/base_app.h"
#include "framework/core/hook_bridge.h"
#include "framework/core/record_hooks.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/sqldb/wal_sync.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

constexpr const char* kRecordHookId = "__qsRecordSystemHook__";

// Finds the record behind a model, which is either the record itself or a proxy that holds one.
// Other models, and a null pointer, give null, which recordBridge takes as the sign to stay out of
// the way.
RecordPtr recordOfModel(const ModelPtr& m) {
  if (auto r = std::dynamic_pointer_cast<Record>(m)) return r;
  if (auto* proxy = dynamic_cast<RecordProxy*>(m.get())) return proxy->ProxyRecord();
  return nullptr;
}

template <class ModelEv, class RecordEv>
hook::HandlerFunc<ModelEv> recordBridge(std::function<hook::TaggedHook<RecordEv>(App&)> getHook) {
  // The getter is captured instead of a hook, and it is asked with the event's own app each time.
  // A model event fired on a transaction's app thus reaches the record hook through that same app.
  return [getHook](ModelEv& me) -> Status {
    RecordPtr record = recordOfModel(me.Model);
    if (!record) return me.Next();
    RecordEv re;
    re.Record = record;
    auto noop = [](auto&, auto&) {};
    return detail::bridgeEvent(me, re, getHook(*me.App), noop, noop);
  };
}

// Runs `innermost` wrapped by the interceptors of the record's fields, the
// last interceptor field outermost.
template <class Ev>
Status runIntercepted(Ev& e, std::string_view action, const std::function<Status(Ev&)>& innermost) {
  // These are copies because the innermost step may change the event: onRecordDeleteExecute swaps
  // e.App for the transaction's app while it runs. The interceptors around it keep the app they
  // started with. The lambdas below may hold ctx, e and innermost by reference, since the finished
  // chain runs before this function returns.
  const Context ctx = e.Ctx;
  const AppPtr app = e.App;
  const RecordPtr record = e.Record;
  InterceptAction step = [&e, &innermost] { return innermost(e); };
  // Each round moves the chain so far into a new outer call. With interceptor fields A and then B
  // the result is B(A(innermost)), so B acts first on the way in and last on the way out. An
  // interceptor that does not call next stops the step; with no interceptor fields, innermost runs
  // alone.
  for (const auto& f : record->Collection()->Fields) {
    const RecordInterceptor* interceptor = f->AsRecordInterceptor();
    if (!interceptor) continue;
    step = [interceptor, &ctx, app, record, action, next = std::move(step)] {
      return interceptor->Intercept(ctx, *app, *record, action, next);
    };
  }
  return step();
}

// Makes the handler for one record step. The action text is passed on to the interceptors, which
// can tell the steps apart by it, and an event without a record goes straight to the next handler.
template <class Ev>
hook::Handler<Ev> interceptorHandler(std::string action, int priority, std::function<Status(Ev&)> innermost) {
  return hook::Handler<Ev>{[action = std::move(action), innermost = std::move(innermost)](Ev& e) -> Status {
                             if (!e.Record) return e.Next();
                             if constexpr (std::is_same_v<Ev, RecordErrorEvent>) {
                               // A save whose commit was made but not synced
                               // failed after its row was written: nothing of
                               // it is undone (its new files stay, its
                               // replaced ones too), for the row may well be
                               // there and name them.
                               if (is(e.Err, sqldb::ErrNotDurable)) return innermost(e);
                             }
                             return runIntercepted<Ev>(e, action, innermost);
                           },
                           kRecordHookId, priority};
}

// The innermost step for events that have no work of their own here: the interceptors then wrap
// the rest of the hook chain and see its result.
template <class Ev>
Status continueChain(Ev& e) {
  return e.Next();
}

}  // namespace

// Checks the whole record before giving up, so the caller gets the failures of all fields at once,
// keyed by field name. The chain goes on only when there are none.
Status onRecordValidate(RecordEvent& e) {
  validation::Errors errs;
  for (const auto& f : e.Record->Collection()->Fields) {
    if (auto st = f->ValidateValue(e.Ctx, *e.App, *e.Record); !st) errs.set(f->GetName(), st.error());
  }
  if (!errs.empty()) return fail(*errs.toError());
  return e.Next();
}

// Serves both create and update; IsNew tells them apart. The auth checks come before e.Next(), so
// a refused record is not written by the rest of the chain.
Status onRecordSaveExecute(RecordEvent& e) {
  Record& record = *e.Record;
  const auto& collection = record.Collection();
  if (collection->IsAuth()) {
    if (!record.IsNew()) {
      // The stored row is needed to see what changed, so an update whose row cannot be read ends
      // here. A new record has no such row and no issued tokens to revoke.
      QS_ASSIGN_OR_RETURN(auto stored, e.App->FindRecordById(collection, record.Id));
      // A new password or e-mail invalidates every issued token, unless the
      // token key is being changed explicitly anyway.
      if (stored->TokenKey() == record.TokenKey() &&
          (stored->GetString("password") != record.GetString("password") || stored->Email() != record.Email())) {
        record.RefreshTokenKey();
      }
    }

    auto authCollections = e.App->FindAllCollections({std::string(kCollectionTypeAuth)});
    if (!authCollections) {
      return fail(Error::wrap("unable to fetch the auth collections for cross-id unique check", authCollections.error()));
    }
    for (const auto& other : *authCollections) {
      // The record's own collection is left out, because an update would find the record itself
      // there and refuse it.
      if (other->Id == collection->Id) continue;
      if (e.App->FindRecordById(CollectionConstPtr(other), record.Id)) {
        validation::Errors errs;
        errs.set("id", validation::newError("validation_invalid_auth_id", "Invalid or duplicated auth record id."));
        return fail(*errs.toError());
      }
    }
  }

  Status written = e.Next();
  if (!written) {
    return fail(validators::NormalizeUniqueIndexError(written.error(), collection->Name, collection->Fields.FieldNames()));
  }
  return ok();
}

// Deletes the record and cleans up its references in one transaction.
Status onRecordDeleteExecute(RecordEvent& e) {
  const Record& record = *e.Record;
  // Read before the transaction opens, so a failure here ends the delete with nothing touched.
  QS_ASSIGN_OR_RETURN(auto refs, e.App->FindCachedCollectionReferences(*record.Collection()));
  const AppPtr previous = e.App;
  Status result = previous->RunInTransaction([&](App& tx) -> Status {
    // The later handlers work through e.App, so it has to be the transaction's app for their
    // writes to belong to the transaction. The record goes first and its references second; a
    // failure of either is returned to RunInTransaction.
    e.App = sharedApp(tx);
    QS_TRY(e.Next());
    return cascadeRecordDelete(tx, record, refs);
  });
  // Reached on success and on failure alike, since QS_TRY above returns just from the lambda.
  // Without it the event would leave here still holding the transaction's app.
  e.App = previous;
  return result;
}

void registerRecordHooks(App& app) {
// Binds one model hook to its record counterpart. The event types are parameters because the error
// hooks carry ModelErrorEvent and RecordErrorEvent.
#define QS_RECORD_BRIDGE(ModelGetter, RecordGetter, ModelEv, RecordEv)                              \
  app.ModelGetter().Bind(hook::Handler<ModelEv>{                                                     \
      recordBridge<ModelEv, RecordEv>([](App& a) { return a.RecordGetter(); }), kRecordHookId, -99});

  QS_RECORD_BRIDGE(OnModelValidate, OnRecordValidate, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelCreate, OnRecordCreate, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelCreateExecute, OnRecordCreateExecute, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelAfterCreateSuccess, OnRecordAfterCreateSuccess, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelAfterCreateError, OnRecordAfterCreateError, ModelErrorEvent, RecordErrorEvent)
  QS_RECORD_BRIDGE(OnModelUpdate, OnRecordUpdate, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelUpdateExecute, OnRecordUpdateExecute, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelAfterUpdateSuccess, OnRecordAfterUpdateSuccess, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelAfterUpdateError, OnRecordAfterUpdateError, ModelErrorEvent, RecordErrorEvent)
  QS_RECORD_BRIDGE(OnModelDelete, OnRecordDelete, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelDeleteExecute, OnRecordDeleteExecute, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelAfterDeleteSuccess, OnRecordAfterDeleteSuccess, ModelEvent, RecordEvent)
  QS_RECORD_BRIDGE(OnModelAfterDeleteError, OnRecordAfterDeleteError, ModelErrorEvent, RecordErrorEvent)
#undef QS_RECORD_BRIDGE

  using RE = RecordEvent;
  using REE = RecordErrorEvent;
  app.OnRecordValidate().Bind(interceptorHandler<RE>("validate", 99, onRecordValidate));
  app.OnRecordCreate().Bind(interceptorHandler<RE>("create", -99, continueChain<RE>));
  app.OnRecordCreateExecute().Bind(interceptorHandler<RE>("createExecute", 99, onRecordSaveExecute));
  app.OnRecordAfterCreateSuccess().Bind(interceptorHandler<RE>("afterCreate", -99, continueChain<RE>));
  app.OnRecordAfterCreateError().Bind(interceptorHandler<REE>("afterCreateFailure", -99, continueChain<REE>));
  app.OnRecordUpdate().Bind(interceptorHandler<RE>("update", -99, continueChain<RE>));
  app.OnRecordUpdateExecute().Bind(interceptorHandler<RE>("updateExecute", 99, onRecordSaveExecute));
  app.OnRecordAfterUpdateSuccess().Bind(interceptorHandler<RE>("afterUpdate", -99, continueChain<RE>));
  app.OnRecordAfterUpdateError().Bind(interceptorHandler<REE>("afterUpdateError", -99, continueChain<REE>));
  // The view check is the innermost step, so the field interceptors run around it and get its
  // refusal as the result of next.
  app.OnRecordDelete().Bind(interceptorHandler<RE>("delete", -99, [](RE& e) -> Status {
    if (e.Record->Collection()->IsView()) return fail("view records cannot be deleted");
    return e.Next();
  }));
  app.OnRecordDeleteExecute().Bind(interceptorHandler<RE>("deleteExecute", 99, onRecordDeleteExecute));
  app.OnRecordAfterDeleteSuccess().Bind(interceptorHandler<RE>("afterDelete", -99, continueChain<RE>));
  app.OnRecordAfterDeleteError().Bind(interceptorHandler<REE>("afterDeleteError", -99, continueChain<REE>));
}

}  // namespace qs::core
