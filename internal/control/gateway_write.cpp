// The writing half of the records gateway. Every write goes through the
// record form with superuser access, so validation and the model hooks
// run, and updates and deletes fire the request hooks, so the control
// plane's own handlers (audit, invite mail) see the fleet's changes. The
// checks and the write share one transaction: a racing write cannot slip
// between the test of a stored record and the save over it.

#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>

#include "framework/apis/request_transaction.h"
#include "framework/core/app.h"
#include "framework/core/request_events.h"
#include "framework/forms/record_upsert.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/boxmeta/boxmeta.h"
#include "internal/control/dedicated_allocations.h"
#include "internal/control/gateway.h"
#include "internal/control/product_reply.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control {

namespace gateway_detail {

constexpr size_t kBodyLimit = 65536;

// A refusal decided inside the transaction, written after it rolled back.
struct Refusal {
  int status = 0;
  std::string code, message;
};

inline constexpr qs::Sentinel ErrRefused{"gateway write refused"};

// The body object. Members written as integers that fit 64 bits are also
// kept exactly: a box's capacity insists on an integer lexeme, and taking
// it from the double of the dynamic value could not tell 2^63 from
// 2^63 - 1, nor convert the first without undefined behaviour.
struct TavixdBody {
  qs::Any::Map values;
  std::map<std::string, int64_t, std::less<>> integers;
};

qs::Result<TavixdBody> decodeTavixdBody(qs::core::RequestEvent& e, const std::set<std::string>& allowed) {
  auto text = qs::router::ReadAll(*e.Request->Body, kBodyLimit);
  if (!text) return qs::fail("request body is too large");
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const size_t used = parser.write_some(text->data(), text->size(), ec);
  if (ec || !parser.done()) return qs::fail("could not read request");
  const boost::json::value value = parser.release();
  if (!value.is_object() && !value.is_null()) return qs::fail("could not read request");
  if (value.is_null() || value.get_object().empty()) return qs::fail("request body must not be empty");
  if (!qs::textfmt::trimSpace(std::string_view(*text).substr(used)).empty()) {
    return qs::fail("request body must contain one JSON object");
  }
  TavixdBody body;
  for (const auto& member : value.get_object()) {
    const std::string key(member.key());
    if (!allowed.contains(key)) return qs::fail(fmt::format("field {} is not allowed", qs::textfmt::quote(key)));
    if (member.value().is_int64()) body.integers[key] = member.value().get_int64();
    body.values[key] = qs::json::toAny(member.value());
  }
  return body;
}

const qs::Any* find(const qs::Any::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

bool isText(const qs::Any::Map& m, std::string_view key, std::string_view want) {
  const qs::Any* v = find(m, key);
  return v && v->isString() && v->asString() == want;
}

bool nonBlankText(const qs::Any::Map& m, std::string_view key) {
  const qs::Any* v = find(m, key);
  return v && v->isString() && !qs::textfmt::trimSpace(v->asString()).empty();
}

qs::Status validateTavixdMutation(std::string_view collection, std::string_view method, const qs::Any::Map& body) {
  if (collection == "audit" && method == "POST") {
    if (!isText(body, "source", "tavixd")) return qs::fail("audit source must be tavixd");
    if (!nonBlankText(body, "action")) return qs::fail("audit action is required");
  }
  if (collection == "users" && method == "POST") {
    const qs::Any* password = find(body, "password");
    const qs::Any* confirm = find(body, "passwordConfirm");
    const qs::Any* verified = find(body, "verified");
    if (!isText(body, "role", "customer") || !nonBlankText(body, "email") || !password || !password->isString() ||
        !confirm || !confirm->isString() || password->asString() != confirm->asString() || !verified ||
        !verified->isBool() || !verified->asBool()) {
      return qs::fail("customer role, email, matching passwords, and verified=true are required");
    }
  }
  if (collection == "placements" && method == "PATCH") {
    // A status of another kind would be stored as its text form ("" for
    // null), which no transition and no slot route leaves again.
    const qs::Any* status = find(body, "status");
    if (status && (!status->isString() || (status->asString() != "active" && status->asString() != "migrating" &&
                                           status->asString() != "retired"))) {
      return qs::fail("placement status is invalid");
    }
  }
  return qs::ok();
}

qs::Status validateTavixdPlacementUpdate(const qs::core::Record& stored, const qs::Any::Map& body) {
  const std::string current = stored.GetString("status");
  if (current == "retired") return qs::fail("retired app origins are immutable");
  if (isText(body, "status", "retired")) {
    if (current != "active" || body.size() != 1) {
      return qs::fail("retirement requires an active placement and may only change status");
    }
    return qs::ok();
  }
  if (current == "active") {
    // The commit of a move repeated after it succeeded (its answer lost to
    // a restart, or a second router finishing the same move) names the box
    // the placement is already on: it answers as the success it was.
    const qs::Any* box = find(body, "boxId");
    const bool repeatedCommit = body.size() == 2 && isText(body, "status", "active") && box && box->isString() &&
                                qs::textfmt::trimSpace(box->asString()) ==
                                    qs::textfmt::trimSpace(stored.GetString("boxId"));
    if (box && !repeatedCommit) return qs::fail("an active placement cannot change boxes before entering migration");
    return qs::ok();
  }
  if (current == "migrating") {
    const bool stay = body.size() == 1 && isText(body, "status", "migrating");
    const bool commit = body.size() == 2 && isText(body, "status", "active") && body.contains("boxId");
    if (!stay && !commit) return qs::fail("a migrating placement may only commit an active box target");
    return qs::ok();
  }
  return qs::fail("placement has unknown current status");
}

qs::Status validateTavixdBox(const qs::core::Record* stored, const TavixdBody& body) {
  boxmeta::Box box;
  if (stored) {
    box.name = stored->GetString("name");
    box.apiURL = stored->GetString("apiURL");
    box.publicIP = stored->GetString("publicIP");
    box.originHost = stored->GetString("originHost");
    box.token = stored->GetString("token");
    box.capacityUnits = stored->GetInt("capacityUnits");
    box.status = stored->GetString("status");
  }
  const std::pair<const char*, std::string*> texts[] = {{"name", &box.name},         {"token", &box.token},
                                                         {"apiURL", &box.apiURL},     {"status", &box.status},
                                                         {"publicIP", &box.publicIP}, {"originHost", &box.originHost}};
  for (const auto& [key, target] : texts) {
    const qs::Any* v = find(body.values, key);
    if (!v) continue;
    if (!v->isString()) return qs::fail(fmt::format("box {} must be a string", key));
    *target = v->asString();
  }
  if (find(body.values, "capacityUnits")) {
    // A fraction, an exponent, a text or an integer beyond 64 bits.
    auto exact = body.integers.find("capacityUnits");
    if (exact == body.integers.end()) return qs::fail("box capacityUnits must be an integer");
    box.capacityUnits = exact->second;
  }
  return boxmeta::defaultValidator().Validate(box);
}

// Runs `body` in a transaction with the request's app bound to it, and
// writes the refusal it decided or the answer it left.
qs::Status inTransaction(qs::core::RequestEvent& e, Refusal& refusal, const std::function<qs::Status()>& body) {
  qs::Status st = qs::apis::inRequestTransaction(e, [&](qs::core::App&) { return body(); });
  if (refusal.status != 0) return writeProductError(e, refusal.status, refusal.code, refusal.message);
  return st;
}

qs::Status refuse(Refusal& refusal, int status, std::string code, std::string message) {
  refusal = Refusal{status, std::move(code), std::move(message)};
  return qs::fail(ErrRefused);
}

// The worker check inside a transaction: its refusal is kept for later.
qs::Status workerPlacement(qs::core::RequestEvent& e, Refusal& refusal, std::string_view slug, std::string_view owner) {
  if (!tavixdWorker(e) || tavixdWorkerBoundToApp(e, slug, owner)) return qs::ok();
  return refuse(refusal, 403, "box-scope-forbidden", "worker identity is not bound to this app");
}

std::string bodyText(const qs::Any::Map& m, std::string_view key) {
  const qs::Any* v = find(m, key);
  return v && v->isString() ? v->asString() : std::string();
}

// The common head of create and update: the policy, the operation allowed
// by it, the body decoded and the mutation rules. False when it answered.
bool openTavixdWrite(qs::core::RequestEvent& e, std::string_view method, TavixdTarget& target, TavixdBody& body,
                     qs::Status& written) {
  if (!tavixdPolicy(e, target, written)) return false;
  const bool create = method == "POST";
  const auto& allowed = create ? target.policy->createFields : target.policy->updateFields;
  if (allowed.empty()) {
    written = writeProductError(e, 403, "operation-forbidden", create ? "create is not allowed" : "update is not allowed");
    return false;
  }
  auto decoded = decodeTavixdBody(e, allowed);
  qs::Status valid = decoded ? validateTavixdMutation(target.name, method, decoded->values)
                             : qs::Status(qs::fail(decoded.error()));
  if (!valid) {
    written = writeProductError(e, 400, "invalid-body", valid.error().message());
    return false;
  }
  body = std::move(*decoded);
  // The slot routes find a placement by its trimmed box id; one stored with
  // blanks around it would be out of its box's reach.
  if (target.name == "placements") {
    if (auto box = body.values.find("boxId"); box != body.values.end() && box->second.isString()) {
      box->second = qs::Any(std::string(qs::textfmt::trimSpace(box->second.asString())));
    }
  }
  return true;
}

}  // namespace gateway_detail

qs::Status tavixdCreateRecord(qs::core::RequestEvent& e) {
  using namespace gateway_detail;  // NOLINT(google-build-using-namespace): function scope
  TavixdTarget target;
  TavixdBody parsed;
  qs::Status written;
  if (!openTavixdWrite(e, "POST", target, parsed, written)) return written;
  const TavixdBody* body = &parsed;
  if (tavixdWorker(e) && target.name == "custom_domains" &&
      (bodyText(body->values, "slug").empty() || bodyText(body->values, "owner").empty())) {
    return writeProductError(e, 400, "invalid-body", "worker domain writes require slug and owner");
  }
  if (target.name == "boxes") {
    if (auto st = validateTavixdBox(nullptr, *body); !st) {
      return writeProductError(e, 400, "invalid-body", st.error().message());
    }
  }
  Refusal refusal;
  qs::core::RecordPtr record;
  auto st = inTransaction(e, refusal, [&]() -> qs::Status {
    if (target.name == "custom_domains") {
      QS_TRY(workerPlacement(e, refusal, bodyText(body->values, "slug"), bodyText(body->values, "owner")));
    }
    record = qs::core::NewRecord(target.collection);
    auto form = qs::forms::NewRecordUpsert(e.App, record);
    form.GrantSuperuserAccess();
    form.Load(body->values);
    if (auto saved = form.Submit(); !saved) return refuse(refusal, 400, "save-failed", saved.error().message());
    return qs::ok();
  });
  if (refusal.status != 0 || !st) return st;
  return e.JSON(200, projectTavixdRecord(*record, tavixdProjectionFields(e, target.name, *target.policy)));
}

qs::Status tavixdUpdateRecord(qs::core::RequestEvent& e) {
  using namespace gateway_detail;  // NOLINT(google-build-using-namespace): function scope
  TavixdTarget target;
  TavixdBody parsed;
  qs::Status written;
  if (!openTavixdWrite(e, "PATCH", target, parsed, written)) return written;
  const TavixdBody* body = &parsed;
  const std::string id = e.Request->PathValue("id");
  Refusal refusal;
  qs::core::RecordPtr saved;
  auto st = inTransaction(e, refusal, [&]() -> qs::Status {
    auto found = e.App->FindRecordById(target.collection, id);
    if (!found) return refuse(refusal, 404, "record-not-found", "record not found");
    const qs::core::RecordPtr& record = *found;
    if (target.name == "users" && record->GetString("role") == "admin") {
      return refuse(refusal, 403, "operator-protected", "control admins cannot be changed by tavixd");
    }
    if (target.name == "placements") {
      if (auto checked = validateTavixdPlacementUpdate(*record, body->values); !checked) {
        return refuse(refusal, 409, "invalid-placement-transition", checked.error().message());
      }
    }
    if (target.name == "dedicated_allocations") {
      if (auto checked = validateDedicatedAllocationUpdate(record.get(), body->values, e.Auth->GetString("scope"));
          !checked) {
        return refuse(refusal, 409, "invalid-dedicated-transition", checked.error().message());
      }
    }
    if (target.name == "custom_domains") {
      QS_TRY(workerPlacement(e, refusal, record->GetString("slug"), record->GetString("owner")));
    }
    if (target.name == "boxes") {
      if (auto checked = validateTavixdBox(record.get(), *body); !checked) {
        return refuse(refusal, 400, "invalid-body", checked.error().message());
      }
    }
    record->IgnoreUnchangedFields(true);
    auto form = qs::forms::NewRecordUpsert(e.App, record);
    form.GrantSuperuserAccess();
    form.Load(body->values);
    qs::core::RecordRequestEvent event;
    event.Req = &e;
    event.Collection = std::const_pointer_cast<qs::core::Collection>(target.collection);
    event.Record = record;
    auto chain = e.App->OnRecordUpdateRequest().Trigger(event, [&](qs::core::RecordRequestEvent& ev) -> qs::Status {
      form.SetApp(ev.Req->App);
      form.SetRecord(ev.Record);
      ev.Record->IgnoreUnchangedFields(true);
      return form.Submit();
    });
    if (!chain) return refuse(refusal, 400, "save-failed", chain.error().message());
    saved = event.Record;
    return qs::ok();
  });
  if (refusal.status != 0 || !st) return st;
  return e.JSON(200, projectTavixdRecord(*saved, tavixdProjectionFields(e, target.name, *target.policy)));
}

qs::Status tavixdDeleteRecord(qs::core::RequestEvent& e) {
  using namespace gateway_detail;  // NOLINT(google-build-using-namespace): function scope
  TavixdTarget target;
  qs::Status written;
  if (!tavixdPolicy(e, target, written)) return written;
  if (!target.policy->canDelete) return writeProductError(e, 403, "operation-forbidden", "delete is not allowed");
  const std::string id = e.Request->PathValue("id");
  Refusal refusal;
  auto st = inTransaction(e, refusal, [&]() -> qs::Status {
    auto found = e.App->FindRecordById(target.collection, id);
    if (!found) return refuse(refusal, 404, "record-not-found", "record not found");
    if (target.name == "custom_domains") {
      QS_TRY(workerPlacement(e, refusal, (*found)->GetString("slug"), (*found)->GetString("owner")));
    }
    qs::core::RecordRequestEvent event;
    event.Req = &e;
    event.Collection = std::const_pointer_cast<qs::core::Collection>(target.collection);
    event.Record = *found;
    auto chain = e.App->OnRecordDeleteRequest().Trigger(event, [](qs::core::RecordRequestEvent& ev) -> qs::Status {
      if (!ev.Record) return qs::fail("record not found");
      return ev.Req->App->Delete(ev.Record);
    });
    if (!chain) return refuse(refusal, 400, "delete-failed", chain.error().message());
    return qs::ok();
  });
  if (refusal.status != 0 || !st) return st;
  return e.NoContent(204);
}

}  // namespace tavix::control
