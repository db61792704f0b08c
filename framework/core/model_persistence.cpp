// The create, update, delete and validate chains of every model.

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

// An empty result stands for "no key", which is how insertModel recognises a missing one; the
// integer 0 becomes "0" and so counts as a key.
std::string pkText(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null: return "";
    case Any::Kind::String: return v.asString();
    case Any::Kind::Int: return std::to_string(v.asInt());
    default: return textfmt::formatValue(v);
  }
}

std::vector<std::string> ModelEvent::Tags() const {
  if (!Model) return {};
  // A model's own tags replace the table name entirely, so handlers bound to the table name are
  // reached only if HookTags includes it.
  if (const auto* tagger = dynamic_cast<const HookTagger*>(Model.get())) return tagger->HookTags();
  return {Model->TableName()};
}

namespace {

// Passes on only the limits the context has; with neither a deadline nor a stoppable token the
// query stays as it was. Returns the same query for chaining.
sqldb::Query& withContext(sqldb::Query& q, const Context& ctx) {
  if (ctx.deadline) q.WithDeadline(*ctx.deadline);
  if (ctx.stop.stop_possible()) q.WithStopToken(ctx.stop);
  return q;
}

sqldb::Params toParams(const Any::Map& columns) {
  sqldb::Params params;
  for (const auto& [k, v] : columns) params.emplace(k, sqldb::fromAny(v));
  return params;
}

// The columns a write stores: the exported map of a DBExporter (for an
// update only the columns it changed), else the model's own mapping.
Result<Any::Map> exportColumns(App& app, Model& m, bool update) {
  // The exporter is looked for first, so a model with both interfaces never has its plain columns
  // written here. A model with a ColumnMapper alone writes every column on an update too.
  if (auto* exporter = dynamic_cast<DBExporter*>(&m)) {
    return update ? exporter->DBExportChanges(app) : exporter->DBExport(app);
  }
  if (auto* mapper = dynamic_cast<ColumnMapper*>(&m)) return mapper->Columns();
  return fail("the model " + m.TableName() + " has no column mapping");
}

Status insertModel(ModelEvent& e, sqldb::Builder& writer) {
  QS_ASSIGN_OR_RETURN(Any::Map columns, exportColumns(*e.App, *e.Model, false));
  auto id = columns.find("id");
  // An export without "id" gets the model's current key, while an exported id wins over PK().
  if (id == columns.end()) id = columns.emplace("id", Any(e.Model->PK())).first;
  if (pkText(id->second).empty()) {
    return fail("empty primary key is not allowed when using the DBExporter interface");
  }
  auto q = writer.Insert(e.Model->TableName(), toParams(columns));
  QS_TRY(withContext(q, e.Ctx).Execute());
  return ok();
}

Status updateModel(ModelEvent& e, sqldb::Builder& writer) {
  QS_ASSIGN_OR_RETURN(Any::Map columns, exportColumns(*e.App, *e.Model, true));
  const std::string lastPK = e.Model->LastSavedPK();
  auto id = columns.find("id");
  // The id must be present, be text and equal the key the row was last stored under. A model read
  // as "abc" whose Id was then set to "xyz" is refused here, before any SQL runs.
  if (id == columns.end() || !id->second.isString() || id->second.asString() != lastPK) {
    return fail("primary key change is not allowed");
  }
  auto q = writer.Update(e.Model->TableName(), toParams(columns), sqldb::HashExp({{"id", lastPK}}));
  QS_TRY(withContext(q, e.Ctx).Execute());
  return ok();
}

}  // namespace

namespace {

// A select of every column of the model's table on `db`, keeping the
// builder alive, with the lock-retried, deadline-bound execution of model
// queries.
sqldb::SelectQuery modelQueryOn(const BuilderPtr& db, const Model& m, std::chrono::milliseconds timeout) {
  const std::string table = m.TableName();
  // The star is qualified with the table name so that a join added later does not mix other
  // tables' columns into the model's row.
  auto select = db->Select({"{{" + table + "}}.*"});
  select.From(table).KeepAlive(db).WithBuildHook(
      [timeout](sqldb::Query& q) { q.WithExecHook(execLockRetry(timeout, kLockRetries)); });
  return select;
}

}  // namespace

// Reads go through the concurrent connection, leaving the single writer to the save and delete
// chains. On an app bound to a transaction, the accessor gives the transaction's own builder.
Result<sqldb::SelectQuery> BaseApp::ModelQuery(const Model& m) {
  QS_ASSIGN_OR_RETURN(auto db, ConcurrentDB());
  return modelQueryOn(db, m, shared_->config.QueryTimeout);
}

Result<sqldb::SelectQuery> BaseApp::AuxModelQuery(const Model& m) {
  QS_ASSIGN_OR_RETURN(auto db, AuxConcurrentDB());
  return modelQueryOn(db, m, shared_->config.QueryTimeout);
}

// In these wrappers the last two flags of save are validate and aux, and the last flag of remove
// is aux. The forms without a context use the background one.
Status BaseApp::Save(const ModelPtr& m) { return save(Context::background(), m, true, false); }
Status BaseApp::SaveWithContext(const Context& ctx, const ModelPtr& m) { return save(ctx, m, true, false); }
Status BaseApp::SaveNoValidate(const ModelPtr& m) { return save(Context::background(), m, false, false); }
Status BaseApp::SaveNoValidateWithContext(const Context& ctx, const ModelPtr& m) { return save(ctx, m, false, false); }
Status BaseApp::AuxSave(const ModelPtr& m) { return save(Context::background(), m, true, true); }
Status BaseApp::AuxSaveWithContext(const Context& ctx, const ModelPtr& m) { return save(ctx, m, true, true); }
Status BaseApp::AuxSaveNoValidate(const ModelPtr& m) { return save(Context::background(), m, false, true); }
Status BaseApp::AuxSaveNoValidateWithContext(const Context& ctx, const ModelPtr& m) { return save(ctx, m, false, true); }
Status BaseApp::Delete(const ModelPtr& m) { return remove(Context::background(), m, false); }
Status BaseApp::DeleteWithContext(const Context& ctx, const ModelPtr& m) { return remove(ctx, m, false); }
Status BaseApp::AuxDelete(const ModelPtr& m) { return remove(Context::background(), m, true); }
Status BaseApp::AuxDeleteWithContext(const Context& ctx, const ModelPtr& m) { return remove(ctx, m, true); }
Status BaseApp::Validate(const ModelPtr& m) { return ValidateWithContext(Context::background(), m); }

// IsNew alone picks the path. For a BaseModel that means no last saved key, so a model whose Id
// was set by hand is still inserted.
Status BaseApp::save(const Context& ctx, const ModelPtr& m, bool validate, bool aux) {
  if (!m) return fail("cannot save an absent model");
  return m->IsNew() ? create(ctx, m, validate, aux) : update(ctx, m, validate, aux);
}

namespace {

std::shared_ptr<ModelEvent> newModelEvent(AppPtr app, const Context& ctx, const ModelPtr& m, const char* type) {
  auto e = std::make_shared<ModelEvent>();
  e->App = std::move(app);
  e->Model = m;
  e->Ctx = ctx;
  e->Type = type;
  return e;
}

// The write of an execute step: on the event app's single writer of the
// database, retried while the database is locked.
hook::HandlerFunc<ModelEvent> writeStep(bool aux, Status (*write)(ModelEvent&, sqldb::Builder&), bool markNotNew) {
  return [aux, write, markNotNew](ModelEvent& e) -> Status {
    // The writer is taken from the event's app when the step runs, so a save made on a
    // transaction's app writes inside that transaction.
    QS_ASSIGN_OR_RETURN(BuilderPtr writer, aux ? e.App->AuxNonconcurrentDB() : e.App->NonconcurrentDB());
    // Each attempt calls the whole write function again, including the export of the columns, so
    // an exporter has to bear being called more than once per save.
    QS_TRY(baseLockRetry([&](int) { return write(e, *writer); }, kLockRetries));
    // Reached only after a successful write: from here the model counts as stored under its
    // current key, and its next save is an update.
    if (markNotNew) e.Model->MarkAsNotNew();
    return ok();
  };
}

}  // namespace

// The steps are nested: the create hook surrounds validation and the execute hook, which surrounds
// the insert. Handlers of the outer hook can thus change the model before it is validated, and an
// error at any level skips what lies further in.
Status BaseApp::create(const Context& ctx, const ModelPtr& m, bool validate, bool aux) {
  auto event = newModelEvent(shared_from_this(), ctx, m, kModelEventTypeCreate);
  Status chain = OnModelCreate().Trigger(*event, [validate, aux](ModelEvent& e) -> Status {
    if (validate) QS_TRY(e.App->ValidateWithContext(e.Ctx, e.Model));
    return e.App->OnModelCreateExecute().Trigger(e, writeStep(aux, insertModel, true));
  });
  // The insert may have marked the model as stored before a later handler or the transaction
  // failed. The final true makes it new again, so that another save inserts instead of updating a
  // row that is not there.
  return finishModelChain(*event, std::move(chain), OnModelAfterCreateSuccess(), OnModelAfterCreateError(), true);
}

// Nested like create, but a failure does not mark the model as new, since the row it was read from
// is still stored.
Status BaseApp::update(const Context& ctx, const ModelPtr& m, bool validate, bool aux) {
  auto event = newModelEvent(shared_from_this(), ctx, m, kModelEventTypeUpdate);
  Status chain = OnModelUpdate().Trigger(*event, [validate, aux](ModelEvent& e) -> Status {
    if (validate) QS_TRY(e.App->ValidateWithContext(e.Ctx, e.Model));
    return e.App->OnModelUpdateExecute().Trigger(e, writeStep(aux, updateModel, true));
  });
  return finishModelChain(*event, std::move(chain), OnModelAfterUpdateSuccess(), OnModelAfterUpdateError(), false);
}

Status BaseApp::remove(const Context& ctx, const ModelPtr& m, bool aux) {
  if (!m) return fail("cannot delete an absent model");
  auto event = newModelEvent(shared_from_this(), ctx, m, kModelEventTypeDelete);
  Status chain = OnModelDelete().Trigger(*event, [aux](ModelEvent& e) -> Status {
    // Checked inside the chain, so handlers of the delete hook run even for a model that was never
    // saved; the execute hook does not.
    if (e.Model->LastSavedPK().empty()) {
      return fail("the model can be deleted only if it is existing and has a non-empty primary key");
    }
    return e.App->OnModelDeleteExecute().Trigger(
        e, writeStep(aux,
                     [](ModelEvent& ev, sqldb::Builder& writer) -> Status {
                       // Deletes by the last saved key, not the current Id: a model read as "abc"
                       // and changed to "xyz" removes the row "abc". The model keeps that key
                       // afterwards, so the success handlers can still read it.
                       auto q = writer.Delete(ev.Model->TableName(), sqldb::HashExp({{"id", ev.Model->LastSavedPK()}}));
                       QS_TRY(withContext(q, ev.Ctx).Execute());
                       return ok();
                     },
                     false));
  });
  return finishModelChain(*event, std::move(chain), OnModelAfterDeleteSuccess(), OnModelAfterDeleteError(), false);
}

// Runs the after hooks of a finished chain. A failed chain triggers the error hook at once, even
// inside a transaction; a successful one triggers the success hook now or, in a transaction, once
// the outcome is known.
Status BaseApp::finishModelChain(ModelEvent& event, Status chain, hook::TaggedHook<ModelEvent> successHook,
                                 hook::TaggedHook<ModelErrorEvent> errorHook, bool markNewOnError) {
  // Takes the app separately because the deferred path may report on the parent app and not on the
  // one that ran the chain.
  auto errorEvent = [](const ModelEvent& from, AppPtr app, Error err) {
    ModelErrorEvent ee;
    ee.App = std::move(app);
    ee.Model = from.Model;
    ee.Ctx = from.Ctx;
    ee.Type = from.Type;
    ee.Err = std::move(err);
    return ee;
  };

  if (!chain) {
    if (markNewOnError) event.Model->MarkAsNew();
    ModelErrorEvent ee = errorEvent(event, shared_from_this(), chain.error());
    // If the error hook fails as well, the caller gets both errors joined, so the original cause
    // is not lost.
    if (Status st = errorHook.Trigger(ee); !st) return fail(*Error::join({chain.error(), st.error()}));
    return chain;
  }

  if (txInfo_) {
    // After hooks wait for the end of the transaction and then run on the
    // parent app, so what they save lands outside the finished transaction.
    auto deferred = std::make_shared<ModelEvent>();
    // Copied because the chain's event belongs to the caller and is gone by the time the
    // transaction ends.
    deferred->App = event.App;
    deferred->Model = event.Model;
    deferred->Ctx = event.Ctx;
    deferred->Type = event.Type;
    // The callback is stored in this very object, so a strong pointer would make it keep itself
    // alive.
    std::weak_ptr<TxAppInfo> info = txInfo_;
    txInfo_->OnComplete([deferred, info, successHook, errorHook, markNewOnError,
                         errorEvent](const std::optional<Error>& txErr) mutable -> Status {
      if (auto i = info.lock()) {
        if (auto parent = i->parent()) deferred->App = parent;
      }
      // The write had succeeded but the transaction did not, so the model is reported through the
      // error hook with the transaction's error, and a created one becomes new again.
      if (txErr) {
        if (markNewOnError) deferred->Model->MarkAsNew();
        ModelErrorEvent ee = errorEvent(*deferred, deferred->App, *txErr);
        return errorHook.Trigger(ee);
      }
      return successHook.Trigger(*deferred);
    });
    return ok();
  }

  return successHook.Trigger(event);
}

Status BaseApp::ValidateWithContext(const Context& ctx, const ModelPtr& m) {
  if (!m) return fail("cannot validate an absent model");
  // Runs before the event is made, so a refusal here reaches no validation handler.
  if (auto* pre = dynamic_cast<PreValidator*>(m.get())) QS_TRY(pre->PreValidate(ctx, *this));
  auto event = newModelEvent(shared_from_this(), ctx, m, kModelEventTypeValidate);
  return OnModelValidate().Trigger(*event, [](ModelEvent& e) -> Status {
    // The post check sits in the innermost step, so it sees the model as the validation handlers
    // left it on their way in.
    if (auto* post = dynamic_cast<PostValidator*>(e.Model.get())) QS_TRY(post->PostValidate(e.Ctx, *e.App));
    return e.Next();
  });
}

}  // namespace qs::core
