// The write side of the record API: create (with the create-rule probe on
// the values that would be saved), update and delete.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/realtime_delete_events.h"
#include "framework/apis/record_crud.h"
#include "framework/apis/record_crud_detail.h"
#include "framework/apis/record_enrich.h"
#include "framework/apis/record_write_stage.h"
#include "framework/apis/request_transaction.h"
#include "framework/apis/response_helpers.h"
#include "framework/apis/token_key_check.h"
#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/field_password.h"
#include "framework/core/field_relation.h"
#include "framework/core/record_field_resolver.h"
#include "framework/core/request_events.h"
#include "framework/forms/record_upsert.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/subscriptions/broker.h"

namespace qs::apis {

namespace records_detail {

namespace {

constexpr size_t kGeneratedPasswordLength = 30;
constexpr std::string_view kProbePrefix = "__qs_create__";

// The record that a create would save, as a one-row table of its own: a
// statement prefix "WITH {{name}} as (SELECT {:p} AS [[column]], ...)"
// with its parameters, and a copy of the collection under the table's
// name, over which the create and manage rules are compiled.
struct CreateProbe {
  core::CollectionConstPtr collection;
  std::string with;
  sqldb::Params params;
};

Result<CreateProbe> newCreateProbe(core::RequestEvent& e, const core::Collection& collection,
                                   const core::Record& record) {
  std::string suffix(kProbePrefix);
  suffix += security::PseudorandomString(6);

  auto copy = record.Clone();
  if (copy->Id.empty()) copy->Id = "__temp_id__" + suffix;
  if (collection.IsAuth()) copy->SetVerified(false);
  auto exported = copy->DBExport(*e.App);
  if (!exported) {
    return fail(e.BadRequestError("Failed to create record", Error::wrap("dummy DBExport error", exported.error())));
  }

  CreateProbe probe;
  std::string columns;
  for (const auto& [column, value] : *exported) {
    std::string param(kProbePrefix);
    param += inflector::Columnify(column);
    if (!columns.empty()) columns.push_back(',');
    columns += "{:" + param + "} AS [[" + column + "]]";
    probe.params.insert_or_assign(std::move(param), sqldb::fromAny(value));
  }

  auto probeCollection = std::make_shared<core::Collection>(collection);
  probeCollection->Id += suffix;
  probeCollection->Name += inflector::Columnify(suffix);
  probe.with = fmt::format("WITH {{{{{}}}}} as (SELECT {})", probeCollection->Name, columns);
  probe.collection = std::move(probeCollection);
  return probe;
}

// SELECT (1) FROM the probe table, with the probe's WITH prefix when the
// query runs.
Result<sqldb::SelectQuery> probeQuery(core::App& app, const CreateProbe& probe) {
  QS_ASSIGN_OR_RETURN(auto db, app.ConcurrentDB());
  auto query = db->Select({"(1)"});
  query.From(probe.collection->Name).KeepAlive(db);
  return query;
}

// Whether the create rule admits the values that would be saved: 400
// "Failed to create record" when it does not, or when it cannot be
// checked. Checked within the client budget, as it is for non-superusers
// only. `joined`: the stored tables the answer read (a rule that joins
// other records), whose writes may change it.
Status checkCreateRule(core::RequestEvent& e, core::App& app, const core::RequestInfo& info, const CreateProbe& probe,
                       const std::string& rule, std::chrono::milliseconds budget, JoinedTables* joined) {
  auto refused = [&e](std::string_view what, const Error& err) {
    return fail(e.BadRequestError("Failed to create record", Error::wrap(what, err)));
  };
  QS_ASSIGN_OR_RETURN(auto query, probeQuery(app, probe));
  withClientQueryBudget(query, budget);
  auto resolver = core::NewRecordFieldResolver(app, probe.collection, &info, true);
  auto expr = search::FilterData(rule).BuildExprWithLimit(resolver, kRuleMaxExpressions);
  if (!expr) return refused("create rule build expression failure", expr.error());
  query.AndWhere(std::move(*expr));
  if (auto st = resolver.UpdateQuery(query); !st) return refused("create rule update query failure", st.error());
  // Without joins the rule reads only the probe's own values.
  *joined = resolver.joinedTables();
  query.Limit(1);
  auto allowed = query.BuildWithPrefix(probe.with, probe.params).Scalar();
  if (!allowed) {
    if (ranOutOfBudget(allowed.error())) return fail(ruleTooExpensiveError(e, allowed.error()));
    return refused("create rule failure", allowed.error());
  }
  if (allowed->toInt() == 0) return refused("create rule failure", Error("the rule refused the record"));
  return ok();
}

// Whether the manage rule of an auth collection could grant the requester
// anything at all (before any query).
bool mayManage(const core::Collection& collection, const core::RequestInfo& info) {
  return collection.IsAuth() && collection.ManageRule && !collection.ManageRule->empty() && info.Auth;
}

// Whether the manage rule admits the requester for the one record `query`
// selects (behind `prefix` when given). The query runs within `budget`: a
// requester without manage access is never a superuser. 400 when it ran
// out of it.
Result<bool> manageRuleAdmits(core::RequestEvent& e, core::App& app, const core::RequestInfo& info,
                              const core::CollectionConstPtr& collection, sqldb::SelectQuery query,
                              std::chrono::milliseconds budget, std::string_view prefix = "",
                              const sqldb::Params& prefixParams = {}) {
  if (!mayManage(*collection, info)) return false;
  withClientQueryBudget(query, budget);
  auto granted = authManageAccessWithPrefix(app, info, collection, std::move(query), prefix, prefixParams);
  if (!granted) return fail(ruleTooExpensiveError(e, granted.error()));
  return *granted;
}

// The failure of a rule-filtered lookup of an update or delete: a record
// missing or hidden by the rule is answered like a missing one, a rule
// that ran out of the client budget with 400.
Error lookupFailure(core::RequestEvent& e, const Error& err, bool budgeted) {
  if (budgeted && ranOutOfBudget(err)) return ruleTooExpensiveError(e, err);
  return e.NotFoundError("", err);
}

// The answer to submitted data or uploads that cannot be read.
Error unreadableDataError(core::RequestEvent& e, const Error& err) {
  return firstApiError({err, e.BadRequestError("Failed to read the submitted data.", err)});
}

// The request's uploads, stored ahead under `recordId` (no storage is
// touched when there are none); `refused` is the answer's text when a file
// cannot be written.
Result<StoredUploads> storeRequestUploads(core::RequestEvent& e, const core::CollectionConstPtr& collection,
                                          std::string_view recordId, UploadedFiles& uploads,
                                          std::string_view refused) {
  auto written = storeUploadsAhead(*e.App, collection, recordId, uploads);
  if (!written) {
    return fail(firstApiError({written.error(), e.BadRequestError(std::string(refused), written.error())}));
  }
  return written;
}

// The id a new record's uploads are stored under before its save: a new
// one, made as the id field makes it, which the record takes when its
// final step finds it still without one. None when the client chose the
// id (it is checked only by the save, so it names no directory before)
// or the id field makes none; the save then writes the files itself.
std::optional<std::string> idForUploadsAhead(const core::CollectionConstPtr& collection,
                                             const core::RequestInfo& info) {
  if (auto it = info.Body.find("id"); it != info.Body.end() && !cast::ToString(it->second).empty()) {
    return std::nullopt;
  }
  auto scratch = core::NewRecord(collection);
  scratch->Set("id:autogenerate", Any(std::string()));
  if (scratch->Id.empty()) return std::nullopt;
  return scratch->Id;
}

// The bcrypt work of an auth record's update, done before its write
// transaction begins, for `PasswordWorkReuse` to find done inside: the new
// password's hash, and the old password checked against the stored hash
// (still valid inside when that hash did not change meanwhile).
void warmPasswordWork(core::App& app, const RecordRequest& req) {
  if (!req.collection->IsAuth()) return;
  const Any::Map& body = req.info->Body;
  if (auto password = body.find("password"); password != body.end()) {
    core::NewRecord(req.collection)->Set("password", password->second);
  }
  if (auto old = body.find("oldPassword"); old != body.end()) {
    if (auto stored = app.FindRecordById(req.collection, req.id)) {
      (void)(*stored)->Original()->ValidatePassword(cast::ToString(old->second));
    }
  }
}

// Whether the request writes in a transaction that is not its own: one
// its app is bound to, or a batch's still to come.
bool inEnclosingTransaction(const core::RequestEvent& e) { return e.App->IsTransactional() || writeStageOf(e); }

// Runs `body` in the request's write transaction (inRequestTransaction).
// When the transaction is the request's own, nothing is written for a
// session that ended since its token was checked (a request's body may
// arrive long after its headers).
Status inWriteTransaction(core::RequestEvent& e, const std::function<Status(core::App& tx)>& body) {
  const bool ownTx = !e.App->IsTransactional();
  return inRequestTransaction(e, [&](core::App& tx) -> Status {
    if (ownTx) QS_TRY(requireAuthStillSignedIn(e, tx));
    return body(tx);
  });
}

// How often a write's checks on a read connection are made again when
// something was written before the write could use them.
constexpr int kCheckAttempts = 3;
// Checks that took longer on a read connection are not made again while
// the writer is held (but on a read connection again, up to the last
// attempt).
constexpr std::chrono::milliseconds kCheapCheck{10};

// What a write's checks read, for telling inside its write transaction
// whether their answer still holds.
struct CheckedReads {
  enum class Kind {
    kNothing,  // no stored row: the answer cannot change
    kOwnRow,   // only the row of the record written: it holds while that row is as it was
    kRows,     // other rows too: it holds only while none of `tables` was written (and the own row, when
               // given, is as it was)
  };
  Kind kind = Kind::kRows;
  core::CollectionConstPtr collection;  // kOwnRow (and kRows when set): the record's collection, id and row as read
  std::string id;
  sqldb::Row row;
  JoinedTables tables;  // kRows: the tables read besides; none: any write counts

  static CheckedReads of(Kind kind) {
    CheckedReads reads;
    reads.kind = kind;
    return reads;
  }
};

using WriteCheck = std::function<Result<CheckedReads>(core::App& app, std::chrono::milliseconds budget)>;

// Whether the transaction of `tx` changed rows of one of `tables` so far
// (true when that cannot be told).
bool changedInTransaction(core::App& tx, const std::vector<std::string>& tables) {
  auto builder = tx.NonconcurrentDB();
  const auto sqlTx = builder ? std::dynamic_pointer_cast<sqldb::Tx>(*builder) : nullptr;
  return !sqlTx || sqlTx->changedAnyOf(tables);
}

// Whether what `reads` saw may have changed since it was read, as seen
// from the write transaction `tx`; `writesBefore`: the count of the
// writer's writes when the check began; `txWroteBefore`: the transaction
// itself wrote before (a batch's earlier requests), which the count does
// not show until it ends and which names no table yet.
Result<bool> checkedReadsMoved(core::App& tx, const CheckedReads& reads, const sqldb::DB& writer,
                               int64_t writesBefore, bool txWroteBefore = false) {
  if (reads.kind == CheckedReads::Kind::kNothing) return false;
  if (!txWroteBefore && writer.writesEnded() == writesBefore) return false;
  if (reads.kind == CheckedReads::Kind::kRows) {
    // Writes of other tables than those read leave the answer standing.
    if (!reads.tables || writer.lastChangeOf(*reads.tables) > writesBefore) return true;
    if (txWroteBefore && changedInTransaction(tx, *reads.tables)) return true;
    if (!reads.collection) return false;
  }
  auto now = storedRecordRow(tx, reads.collection, reads.id);
  if (!now) {
    if (is(now.error(), sqldb::ErrNoRows)) return true;
    return fail(now.error());
  }
  return now->columns() != reads.row.columns() || now->values() != reads.row.values();
}

// The write's answer when the app's writer is not a pool (it always is
// in a served app).
Result<std::shared_ptr<sqldb::DB>> writerPool(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto writerBuilder, e.App->NonconcurrentDB());
  auto writer = std::dynamic_pointer_cast<sqldb::DB>(writerBuilder);
  if (!writer) return fail(e.InternalServerError("", Error("the app's writer is not a database pool")));
  return writer;
}

// checkThenWrite for a request whose write waits for a transaction still
// to come (a batch's, record_write_stage.h): `check` runs now on a read
// connection within the client budget, the write at the request's turn
// in the transaction, which makes the check again (within the writer
// budget) when what it read may have changed since: by others' writes,
// or by the transaction's own before it (they were not there to see). A
// check that failed outside is made again inside, whose answer stands.
Status stagedCheckThenWrite(core::RequestEvent& e, WriteStage& stage, const WriteCheck& check,
                            const std::function<Status(core::App& tx)>& write) {
  QS_ASSIGN_OR_RETURN(auto writer, writerPool(e));
  const int64_t writesBefore = writer->writesEnded();
  Result<CheckedReads> reads = CheckedReads::of(CheckedReads::Kind::kNothing);
  if (check) reads = check(*e.App, kClientQueryBudget);
  return stage.hold([&, writesBefore](core::App& tx, bool writtenBefore) -> Status {
    struct Restore {
      core::RequestEvent& e;
      core::AppPtr outer;
      ~Restore() { e.App = std::move(outer); }
    };
    const Restore restore{e, e.App};
    e.App = core::sharedApp(tx);
    return inWriteTransaction(e, [&](core::App& inner) -> Status {
      bool moved = !reads;
      if (!moved) {
        QS_ASSIGN_OR_RETURN(moved, checkedReadsMoved(inner, *reads, *writer, writesBefore, writtenBefore));
      }
      if (moved) {
        if (auto rechecked = check(inner, kWriterCheckBudget); !rechecked) {
          // The check fitted the client's budget outside and only others'
          // writes since kept it from standing: the server is busy, the
          // request is not too expensive.
          if (reads && !writtenBefore && ranOutOfBudget(rechecked.error())) {
            return fail(e.TooManyRequestsError("Too many writes at once to check this one in time, please try again "
                                               "later.",
                                               rechecked.error()));
          }
          return fail(rechecked.error());
        }
      }
      return write(inner);
    });
  });
}

// Runs a write whose checks (rules over the client's data, modifiers over
// the stored row) cost what the client's data decides, without holding the
// app's only writer for them: `check` runs first on a read connection
// within the client budget, then `save` in the write transaction, which
// goes ahead on those checks while what they read is as it was (`check`
// tells what that is: nothing stored for a create rule on the new record's
// own values; the record's own row, compared as it is now, for an update
// whose modifiers and rule read that row alone; otherwise every row: the
// count of the writer's writes did not move). Otherwise `check` runs
// again inside the transaction when it was cheap (within the writer
// budget), or on a read connection for a further attempt. Inside an
// enclosing transaction (a batch) the checks run in it, within the writer
// budget: they must see what it wrote. The uploads (when given) are
// handed over to the transaction that saves. Without a `check` there is
// nothing to compare: the save only runs in the transaction.
Status checkThenWrite(core::RequestEvent& e, HeldUploads* uploads, const WriteCheck& check,
                      const std::function<Status(core::App& tx)>& save) {
  auto withUploads = [&](core::App& tx) -> Status {
    if (uploads) uploads->handOver(tx);
    return save(tx);
  };
  if (WriteStage* stage = writeStageOf(e)) return stagedCheckThenWrite(e, *stage, check, withUploads);
  if (e.App->IsTransactional()) {
    return inWriteTransaction(e, [&](core::App& tx) -> Status {
      if (check) {
        if (auto checked = check(tx, kWriterCheckBudget); !checked) return fail(checked.error());
      }
      return withUploads(tx);
    });
  }
  QS_ASSIGN_OR_RETURN(auto writer, writerPool(e));

  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kCheckAttempts;
    const int64_t writesBefore = writer->writesEnded();
    const auto started = std::chrono::steady_clock::now();
    auto reads = CheckedReads::of(CheckedReads::Kind::kNothing);
    if (check) {
      QS_ASSIGN_OR_RETURN(reads, check(*e.App, kClientQueryBudget));
    }
    const bool cheap = std::chrono::steady_clock::now() - started < kCheapCheck;
    bool again = false;
    Status st = inWriteTransaction(e, [&](core::App& tx) -> Status {
      QS_ASSIGN_OR_RETURN(const bool moved, checkedReadsMoved(tx, reads, *writer, writesBefore));
      if (moved) {
        if (!cheap && !last) {
          again = true;
          return fail(Error("the checked rows may have changed"));
        }
        if (auto rechecked = check(tx, kWriterCheckBudget); !rechecked) {
          again = !last && ranOutOfBudget(rechecked.error());
          // The check fitted the client's budget outside; only the writes
          // of others kept it from standing: the server is busy, the
          // request is not too expensive.
          if (last && ranOutOfBudget(rechecked.error())) {
            return fail(e.TooManyRequestsError("Too many writes at once to check this one in time, please try again "
                                               "later.",
                                               rechecked.error()));
          }
          return fail(rechecked.error());
        }
      }
      return withUploads(tx);
    });
    if (again) continue;
    return st;
  }
}


// Whether saving a record of the collection checks it against other stored
// records: that a relation's targets exist, or, in an auth collection,
// that no other auth collection has the id.
bool saveChecksReadStoredRecords(const core::Collection& collection) {
  if (collection.IsAuth()) return true;
  for (const auto& field : collection.Fields) {
    if (field->Type() == core::kFieldTypeRelation) return true;
  }
  return false;
}

// The read snapshot the realtime checks of a delete run on once it
// committed (it still sees the rows the delete removes), taken before the
// write transaction so that the delete does not wait for a read connection
// while it holds the writer. Only while subscribers are connected; offered
// to the transaction only when nothing was written since it was taken.
class DeleteSnapshot {
 public:
  void take(core::App& app) {
    snapshot_.reset();
    if (app.SubscriptionsBroker().TotalClients() == 0) return;
    auto* base = dynamic_cast<core::BaseApp*>(&app);
    auto writer = app.NonconcurrentDB();
    if (!base || !writer) return;
    writer_ = std::dynamic_pointer_cast<sqldb::DB>(*writer);
    if (!writer_) return;
    writes_ = writer_->writesEnded();
    auto taken = base->DataReadSnapshot(std::chrono::steady_clock::now() + kClientQueryBudget);
    if (taken) snapshot_ = std::move(*taken);
  }
  void offer(core::App& tx) {
    if (!snapshot_) return;
    if (writer_->writesEnded() != writes_) {
      // Not what the transaction starts from: given back, for the
      // transaction to take its own.
      snapshot_.reset();
      return;
    }
    realtime_detail::txDeleteEvents().offer(tx.TxInfo(), snapshot_);
  }

 private:
  core::AppPtr snapshot_;
  std::shared_ptr<sqldb::DB> writer_;
  int64_t writes_ = 0;
};

// A finalizer's failure as the handler answers it.
Error finalizerError(core::RequestEvent& e, const Error& err, std::string_view context) {
  std::optional<Error> raw = err;
  if (!context.empty()) raw = Error::wrap(context, err);
  return firstApiError({err, e.InternalServerError("", raw)});
}

// Calls the finalizer after a request hook chain that ended without error
// but without reaching the final step.
Status finalizeSkipped(core::RequestEvent& e, const RecordFinalizer& optFinalizer, bool called,
                       const core::RecordPtr& record, std::string_view context) {
  if (!optFinalizer || called) return ok();
  if (auto st = optFinalizer(record); !st) return fail(finalizerError(e, st.error(), context));
  return ok();
}

// The final step of a create or update through its request hook: the form
// submitted (`refused` is the answer's text when it fails), the record
// enriched and answered once the transaction ends, then the finalizer
// (`context` names its failures). The request's own record, when it is
// still without an id, takes the one its uploads were stored under.
Status saveThroughRequestHook(core::RequestEvent& e, hook::TaggedHook<core::RecordRequestEvent> requestHook,
                              const core::CollectionPtr& collection, const core::RecordPtr& record,
                              forms::RecordUpsert& form, const StoredUploads& stored, bool waitForTx,
                              const RecordFinalizer& optFinalizer, std::string_view refused,
                              std::string_view context) {
  core::RecordRequestEvent event;
  event.Req = &e;
  event.Collection = collection;
  event.Record = record;

  bool finalizerCalled = false;
  QS_TRY(requestHook.Trigger(event, [&](core::RecordRequestEvent& ev) -> Status {
    core::RequestEvent& re = *ev.Req;
    if (ev.Record == record && record->Id.empty() && !stored.names.empty()) record->Set("id", Any(stored.recordId));
    form.SetApp(re.App);
    form.SetRecord(ev.Record);
    if (auto st = form.Submit(); !st) {
      return fail(firstApiError({st.error(), re.BadRequestError(std::string(refused), st.error())}));
    }
    if (ev.Record) stored.noteSaved(*ev.Record);
    // Enriched once the save is final (after the after-success hooks, as
    // without a transaction), outside the write: the record stays saved
    // when its enrichment fails.
    QS_TRY(execAfterSuccessTx(waitForTx, re, [&re, saved = ev.Record]() -> Status {
      if (auto st = EnrichRecord(re, saved); !st) {
        return fail(firstApiError({st.error(), re.InternalServerError("Failed to enrich record", st.error())}));
      }
      return re.JSON(200, core::recordToAny(saved));
    }));
    if (optFinalizer) {
      finalizerCalled = true;
      if (auto st = optFinalizer(ev.Record); !st) return fail(finalizerError(re, st.error(), context));
    }
    return ok();
  }));
  return finalizeSkipped(e, optFinalizer, finalizerCalled, event.Record, context);
}

}  // namespace

}  // namespace records_detail

RouteAction recordCreate(bool waitForTx, RecordFinalizer optFinalizer) {
  return [waitForTx, optFinalizer = std::move(optFinalizer)](core::RequestEvent& e) -> Status {
    using namespace records_detail;  // NOLINT(google-build-using-namespace): function scope
    QS_ASSIGN_OR_RETURN(RecordRequest req, openRecordRequest(e, RecordAction::Create));

    // New files are written before the write transaction begins, as for an
    // update, under the id the record is to get.
    auto uploads = extractUploadedFiles(e, *req.collection);
    if (!uploads) return fail(unreadableDataError(e, uploads.error()));
    StoredUploads stored;
    if (!uploads->empty()) {
      if (auto id = idForUploadsAhead(req.collection, *req.info)) {
        QS_ASSIGN_OR_RETURN(stored, storeRequestUploads(e, req.collection, *id, *uploads, "Failed to create record"));
      }
    }
    HeldUploads held(*e.App, std::move(stored));

    auto record = core::NewRecord(req.collection);
    auto data = recordDataFromRequest(e, *record, *uploads);
    if (!data) return fail(unreadableDataError(e, data.error()));

    // An OAuth2 sign-up without a password gets a random one that the
    // client never sees and that no password rule checks.
    bool generatedPassword = false;
    if (req.info->Context == core::kRequestInfoContextOAuth2 && !data->contains("password")) {
      const std::string password = security::RandomString(kGeneratedPasswordLength);
      data->insert_or_assign("password", Any(password));
      data->insert_or_assign("passwordConfirm", Any(password));
      generatedPassword = true;
    }

    // Rules and later hooks see the resolved values as @request.body.
    req.info->Body = std::move(*data);

    auto form = forms::NewRecordUpsert(e.App, record);
    if (req.superuser) form.GrantSuperuserAccess();
    form.Load(req.info->Body);

    if (generatedPassword) {
      if (auto password = core::passwordValueFromAny(record->GetRaw("password"))) password->Plain.clear();
    }

    // The probe is built only when a rule will read it.
    std::optional<CreateProbe> probe;
    // Absent only for superusers (the opening steps refuse everyone else).
    const std::string rule = req.collection->CreateRule.value_or("");
    if (!req.superuser && (!rule.empty() || mayManage(*req.collection, *req.info))) {
      QS_ASSIGN_OR_RETURN(probe, newCreateProbe(e, *req.collection, *record));
    }

    // The rules are checked on the values to be saved and over the rows
    // they read as the insert would see them (checkThenWrite). A
    // transaction of its own answers once it committed, whatever the
    // caller asked.
    const bool wait = waitForTx || !inEnclosingTransaction(e);
    bool managed = false;
    WriteCheck check;
    if (probe) {
      check = [&](core::App& app, std::chrono::milliseconds budget) -> Result<CheckedReads> {
        managed = false;
        JoinedTables joined = std::vector<std::string>{};
        if (!rule.empty()) QS_TRY(checkCreateRule(e, app, *req.info, *probe, rule, budget, &joined));
        if (!form.HasManageAccess() && mayManage(*req.collection, *req.info)) {
          QS_ASSIGN_OR_RETURN(auto query, probeQuery(app, *probe));
          QS_ASSIGN_OR_RETURN(managed, manageRuleAdmits(e, app, *req.info, probe->collection, std::move(query),
                                                        budget, probe->with, probe->params));
          joined.reset();  // the manage rule's reads are not told by tables
        }
        if (joined && joined->empty()) return CheckedReads::of(CheckedReads::Kind::kNothing);
        auto reads = CheckedReads::of(CheckedReads::Kind::kRows);
        reads.tables = std::move(joined);
        return reads;
      };
    }
    auto save = [&](core::App& tx) -> Status {
      if (managed) form.GrantManagerAccess();
      return saveThroughRequestHook(e, tx.OnRecordCreateRequest(), hookCollection(req.collection), record, form,
                                    held.stored(), wait, optFinalizer, "Failed to create record", "");
    };
    // A create that reads nothing to decide it (no rule, no session to
    // find still signed in, no uploads to hand over, no field check that
    // reads other records) guards nothing: it commits through its own
    // statements, and its hooks and field checks run without holding the
    // writer for every other write.
    if (!probe && !e.Auth && held.stored().names.empty() && !inEnclosingTransaction(e) &&
        !saveChecksReadStoredRecords(*req.collection)) {
      return save(*e.App);
    }
    return checkThenWrite(e, &held, check, save);
  };
}

RouteAction recordUpdate(bool waitForTx, RecordFinalizer optFinalizer) {
  return [waitForTx, optFinalizer = std::move(optFinalizer)](core::RequestEvent& e) -> Status {
    using namespace records_detail;  // NOLINT(google-build-using-namespace): function scope
    QS_ASSIGN_OR_RETURN(RecordRequest req, openRecordRequest(e, RecordAction::Update));
    // No password is hashed or checked while the write transaction holds
    // the database: done before, reused inside.
    const core::PasswordWorkReuse passwordWork;
    warmPasswordWork(*e.App, req);

    // New files are written before the write transaction begins, for a
    // record that exists, so that no file is written while it holds the
    // database.
    auto uploads = extractUploadedFiles(e, *req.collection);
    if (!uploads) return fail(unreadableDataError(e, uploads.error()));
    StoredUploads stored;
    if (!uploads->empty()) {
      // A staged request's record may be one its batch writes before it:
      // its check in the transaction tells.
      if (auto exists = e.App->FindRecordById(req.collection, req.id); !exists && !writeStageOf(e)) {
        return fail(e.NotFoundError("", exists.error()));
      }
      QS_ASSIGN_OR_RETURN(stored, storeRequestUploads(e, req.collection, req.id, *uploads, "Failed to update record."));
    }

    HeldUploads held(*e.App, std::move(stored));

    // The row is read, its modifiers resolved and the rule checked on a
    // read connection, and the record saved in the write transaction on
    // those values only when nothing was written meanwhile; otherwise
    // they are worked out again (checkThenWrite): updates of one record
    // follow one another, each on the values the one before saved. A
    // transaction of its own answers once it committed, whatever the
    // caller asked.
    const bool wait = waitForTx || !inEnclosingTransaction(e);
    const Any::Map submitted = req.info->Body;
    const auto& rule = req.collection->UpdateRule;
    core::RecordPtr record;
    bool managed = false;
    auto check = [&](core::App& app, std::chrono::milliseconds budget) -> Result<CheckedReads> {
      managed = false;
      auto stored = storedRecordRow(app, req.collection, req.id);
      if (!stored) return fail(e.NotFoundError("", stored.error()));
      auto found = core::newRecordFromRow(req.collection, *stored);
      if (!found) return fail(e.NotFoundError("", found.error()));
      record = std::move(*found);
      // The modifiers and a rule that joins nothing read this row alone.
      auto reads = CheckedReads::of(CheckedReads::Kind::kOwnRow);
      reads.collection = req.collection;
      reads.id = req.id;
      reads.row = std::move(*stored);

      // Modifiers resolve against the stored values.
      req.info->Body = submitted;
      auto data = recordDataFromRequest(e, *record, *uploads);
      if (!data) return fail(unreadableDataError(e, data.error()));
      req.info->Body = std::move(*data);

      // The rule sees the resolved body; a record it hides is answered like
      // a missing one. Without a rule to apply the record just read stands.
      if (!req.superuser && rule && !rule->empty()) {
        LookedUpRow ruled;
        auto allowed = findRecordByIdWithRule(app, req.collection, req.id, *req.info, rule, budget, &ruled);
        if (!allowed) return fail(lookupFailure(e, allowed.error(), true));
        record = std::move(*allowed);
        // The row the rule passed is the one saved on: unless it is the one
        // the modifiers were resolved against, only nothing written since
        // lets the answers stand.
        if (ruled.row.values() != reads.row.values()) {
          reads.kind = CheckedReads::Kind::kRows;
          reads.collection = nullptr;
        } else if (!ruled.joined || !ruled.joined->empty()) {
          // The own row as compared, and the tables the rule joined.
          reads.kind = CheckedReads::Kind::kRows;
          reads.tables = std::move(ruled.joined);
        }
      }

      if (!req.superuser && mayManage(*req.collection, *req.info)) {
        QS_ASSIGN_OR_RETURN(auto db, app.ConcurrentDB());
        auto query = db->Select({"(1)"});
        query.From(req.collection->Name)
            .AndWhere(sqldb::HashExp({{req.collection->Name + ".id", record->Id}}))
            .KeepAlive(db);
        QS_ASSIGN_OR_RETURN(managed, manageRuleAdmits(e, app, *req.info, req.collection, std::move(query), budget));
        reads.kind = CheckedReads::Kind::kRows;
        reads.tables.reset();
      }
      return reads;
    };
    return checkThenWrite(e, &held, check, [&](core::App& tx) -> Status {
      auto form = forms::NewRecordUpsert(e.App, record);
      if (req.superuser) form.GrantSuperuserAccess();
      form.Load(req.info->Body);
      if (managed) form.GrantManagerAccess();
      return saveThroughRequestHook(e, tx.OnRecordUpdateRequest(), hookCollection(req.collection), record, form,
                                    held.stored(), wait, optFinalizer, "Failed to update record.",
                                    "update optFinalizer error");
    });
  };
}

RouteAction recordDelete(bool waitForTx, RecordFinalizer optFinalizer) {
  return [waitForTx, optFinalizer = std::move(optFinalizer)](core::RequestEvent& e) -> Status {
    using namespace records_detail;  // NOLINT(google-build-using-namespace): function scope
    QS_ASSIGN_OR_RETURN(RecordRequest req, openRecordRequest(e, RecordAction::Delete));

    // The rule is checked on the row the delete removes as an update
    // checks its rule (checkThenWrite); a transaction of its own answers
    // once it committed.
    const bool wait = waitForTx || !inEnclosingTransaction(e);
    bool finalizerCalled = false;
    auto finalStep = [&](core::RecordRequestEvent& ev) -> Status {
      core::RequestEvent& re = *ev.Req;
      if (!ev.Record) return fail(re.NotFoundError(""));
      if (auto st = re.App->Delete(ev.Record); !st) {
        return fail(firstApiError(
            {st.error(), re.BadRequestError("Failed to delete record. Make sure that the record is not part of a "
                                            "required relation reference.",
                                            st.error())}));
      }
      QS_TRY(execAfterSuccessTx(wait, *re.App, [&re]() -> Status { return re.NoContent(204); }));
      if (optFinalizer) {
        finalizerCalled = true;
        if (auto st = optFinalizer(ev.Record); !st) {
          return fail(finalizerError(re, st.error(), "delete optFinalizer error"));
        }
      }
      return ok();
    };

    core::RecordRequestEvent event;
    core::RecordPtr record;
    DeleteSnapshot snapshot;
    auto check = [&](core::App& app, std::chrono::milliseconds budget) -> Result<CheckedReads> {
      if (!app.IsTransactional() && !writeStageOf(e)) snapshot.take(app);
      std::optional<std::chrono::milliseconds> budgeted;
      if (!req.superuser) budgeted = budget;
      auto found = findRecordByIdWithRule(app, req.collection, req.id, *req.info, req.collection->DeleteRule, budgeted);
      if (!found) return fail(lookupFailure(e, found.error(), !req.superuser));
      record = std::move(*found);
      return CheckedReads{};
    };
    // The finalizer runs in the write transaction, as for create and
    // update: inside a batch's, it runs the batch's later requests.
    return checkThenWrite(e, nullptr, check, [&](core::App& tx) -> Status {
      snapshot.offer(tx);
      event.Req = &e;
      event.Collection = hookCollection(req.collection);
      event.Record = record;
      QS_TRY(tx.OnRecordDeleteRequest().Trigger(event, finalStep));
      return finalizeSkipped(e, optFinalizer, finalizerCalled, event.Record, "delete optFinalizer error");
    });
  };
}

}  // namespace qs::apis
