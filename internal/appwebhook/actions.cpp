/*
 * Turns an inbound event into record writes and queued function runs, and answers requests with
 * declared replies. runActions walks the endpoint's actions in order: function actions go to the
 * installed enqueue function, the others to applyAction, which checks the target, resolves values
 * and saves a single record. The first error ends the walk, and nothing here undoes earlier
 * writes, so atomicity depends on the caller passing a transaction. Replies take two calls:
 * matchEndpointResponse picks a response, then writeEndpointResponse renders it. The two installed
 * functions are process-wide state behind a lock.
 */
#include "internal/eventlineage/eventlineage.h"
#include "internal/appwebhook/actions.h"

#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::appwebhook {

namespace {

namespace bj = boost::json;

// An empty function is a valid state for both members: enqueueWebhook then returns an error, while
// lineageContext hands its context back unchanged.
struct Seams {
  std::shared_mutex mu;
  EnqueueWebhookFunc enqueue;      // guarded by mu
  LineageContextFunc withLineage;  // guarded by mu
};

// The local static is built on first use, so a setter may run during another unit's static
// initialization.
Seams& seams() {
  static Seams s;
  return s;
}

// Relies on formList being set only for an array whose items are all strings, since each item is
// read as one.
qs::Any anyOf(const PointedValue& v) {
  if (v.formList) {
    qs::Any::List list;
    for (const auto& item : v.value->as_array()) list.emplace_back(std::string(item.as_string()));
    return qs::Any(std::move(list));
  }
  return qs::json::toAny(*v.value);
}

// A payload pointer wins over the fixed value, and a pointer that fails is an error, not a null.
// The fixed value is JSON text, so the four characters null give a null and "x" in quotes gives
// the string x.
qs::Result<qs::Any> resolveValue(const ValueSpec& v, const Payload& payload) {
  if (v.From) {
    QS_ASSIGN_OR_RETURN(auto pointed, pointerValue(payload, *v.From));
    return anyOf(pointed);
  }
  return qs::json::parseAny(v.Value);
}

// Stops at the first value that fails, which leaves the record half filled in memory; callers must
// save only after an ok status.
qs::Status applyValues(qs::core::Record& record, const std::vector<ValueSpec>& values, const Payload& payload) {
  for (const auto& v : values) {
    auto value = resolveValue(v, payload);
    if (!value) return qs::fail(qs::Error::wrap(fmt::format("resolve {}", v.Field), value.error()));
    record.Set(v.Field, *value);
  }
  return qs::ok();
}

// Returns the number of records saved, 0 or 1. Types other than insert look the record up first
// and need a.Match to be set. Of these, update leaves a missing record alone, and the rest create
// it.
qs::Result<int64_t> applyAction(qs::core::App& tx, const qs::core::Context& ctx, const ActionSpec& a,
                                const Payload& payload) {
  auto found = tx.FindCollectionByNameOrId(a.Collection);
  if (!found) {
    return qs::fail(qs::Error::wrap(fmt::format("target collection {}", qs::textfmt::quote(a.Collection)),
                                    found.error()));
  }
  qs::core::CollectionConstPtr collection = *found;
  // Checked on each event against the collection just looked up, before any record is built, so a
  // schema change since the deploy is noticed here.
  QS_TRY(validateActionTargetCollection(*collection, a));
  if (a.Type == "insert") {
    auto record = qs::core::NewRecord(collection);
    QS_TRY(applyValues(*record, a.Values, payload));
    if (auto st = tx.SaveWithContext(ctx, record); !st) {
      return qs::fail(qs::Error::wrap(fmt::format("insert {}", qs::textfmt::quote(a.Collection)), st.error()));
    }
    return 1;
  }
  auto pointed = pointerValue(payload, a.Match->From);
  if (!pointed) return qs::fail(qs::Error::wrap("resolve match", pointed.error()));
  const bj::value& m = *pointed->value;
  // Null, objects, arrays and form lists end here, which is why the last branch below can take the
  // value for a number.
  if (pointed->formList || !(m.is_string() || m.is_number() || m.is_bool())) {
    return qs::fail("match value must be a string, number, or boolean");
  }
  // The same value in two forms: one bound as the query parameter, one set on a new record.
  qs::sqldb::Value matchParam;
  qs::Any matchAny;
  if (m.is_string()) {
    matchParam = std::string(m.as_string());
    matchAny = qs::Any(std::string(m.as_string()));
  } else if (m.is_bool()) {
    matchParam = m.as_bool();
    matchAny = qs::Any(m.as_bool());
  } else {
    matchParam = numberOf(m);
    matchAny = qs::Any(numberOf(m));
  }
  // The field name passed the name pattern, so it is safe in the filter.
  auto records = tx.FindRecordsByFilter(collection, a.Match->Field + " = {:match}", "id", 2, 0,
                                        {qs::sqldb::Params{{"match", matchParam}}});
  if (!records) {
    return qs::fail(qs::Error::wrap(fmt::format("find {} match", qs::textfmt::quote(a.Collection)), records.error()));
  }
  // The query asks for two rows at most, enough to tell a single match from several without
  // loading them all.
  if (records->size() > 1) return qs::fail(fmt::format("match {}.{} is not unique", a.Collection, a.Match->Field));
  // An update that finds nothing is a success with a count of 0, so the event's remaining actions
  // still run.
  if (records->empty() && a.Type == "update") return 0;
  const bool isNew = records->empty();
  qs::core::RecordPtr record = isNew ? qs::core::NewRecord(collection) : records->front();
  if (isNew) record->Set(a.Match->Field, matchAny);
  QS_TRY(applyValues(*record, a.Values, payload));
  // Set again because a.Values may name the match field too. With match value A1 and a fixed value
  // B2 for the same field, the new record is still saved under A1, where the next event carrying
  // A1 finds it.
  if (isNew) record->Set(a.Match->Field, matchAny);
  if (auto st = tx.SaveWithContext(ctx, record); !st) {
    return qs::fail(qs::Error::wrap(fmt::format("{} {}", a.Type, qs::textfmt::quote(a.Collection)), st.error()));
  }
  return 1;
}

}  // namespace

void setEnqueueWebhook(EnqueueWebhookFunc fn) {
  std::unique_lock lock(seams().mu);
  seams().enqueue = std::move(fn);
}

void setLineageContext(LineageContextFunc fn) {
  std::unique_lock lock(seams().mu);
  seams().withLineage = std::move(fn);
}

qs::Result<std::string> enqueueWebhook(qs::core::App& tx, const WebhookFunctionRun& run) {
  EnqueueWebhookFunc fn;
  {
    // Only the copy is made under the lock. The call happens after its release, so a slow queue
    // insert does not hold up setEnqueueWebhook.
    std::shared_lock lock(seams().mu);
    fn = seams().enqueue;
  }
  if (!fn) {
    return qs::fail(qs::Error::wrap(fmt::format("webhook function {} is not deployed", qs::textfmt::quote(run.functionID)),
                                    qs::Error("app functions are not available in this process")));
  }
  return fn(tx, run);
}

qs::core::Context lineageContext(const qs::core::Context& ctx, const std::vector<std::string>& lineage) {
  LineageContextFunc fn;
  {
    std::shared_lock lock(seams().mu);
    fn = seams().withLineage;
  }
  return fn ? fn(ctx, lineage) : ctx;
}

// Refuses system, view and auth collections as a whole, then checks each field the action names.
// An unknown field is an error, so a misspelt name is not dropped silently.
qs::Status validateActionTargetCollection(const qs::core::Collection& c, const ActionSpec& a) {
  if (c.System || c.IsView()) {
    return qs::fail(fmt::format("target collection {} is not writable", qs::textfmt::quote(c.Name)));
  }
  if (c.IsAuth()) {
    return qs::fail(fmt::format("auth collection {} cannot be mutated by inbound webhooks", qs::textfmt::quote(c.Name)));
  }
  std::vector<std::string> names;
  for (const auto& v : a.Values) names.push_back(v.Field);
  // The match field obeys the same rules, as applyAction writes it when it creates the record.
  if (a.Match) names.push_back(a.Match->Field);
  for (const auto& name : names) {
    auto field = c.Fields.GetByName(name);
    if (!field) return qs::fail(fmt::format("target field {}.{} does not exist", c.Name, name));
    if (field->GetSystem() || field->GetHidden() || field->Type() == "password") {
      return qs::fail(fmt::format("target field {}.{} is hidden or system-managed", c.Name, name));
    }
    // Refused by name even when the field carries neither the system nor the hidden flag.
    if (name == "id" || name == "password" || name == "tokenKey") {
      return qs::fail(fmt::format("target field {}.{} is system-managed", c.Name, name));
    }
  }
  return qs::ok();
}

namespace {

// Functions get the body as it arrived only when the endpoint keeps it raw.
std::optional<std::string> functionActionRawBody(const Endpoint& e, std::string_view rawBody) {
  if (e.Config.BodyMode != "raw") return std::nullopt;
  return std::string(rawBody);
}

// A form list is refused here for both content types, before the body reaches the writer.
qs::Result<bj::value> resolveResponseBody(const ResponseSpec& r, const Payload& payload) {
  if (!r.BodyFrom) return qs::json::parse(r.BodyValue);
  QS_ASSIGN_OR_RETURN(auto pointed, pointerValue(payload, *r.BodyFrom));
  if (pointed.formList) return qs::fail("text response body must be scalar");
  return *pointed.value;
}

}  // namespace

// Needs in.endpoint and in.payload to be set. A queued function counts as 1: one function, one
// insert and one update without a match give 1 + 1 + 0 = 2.
qs::Result<int64_t> runActions(qs::core::App& tx, const EventInput& in) {
  const Endpoint& e = *in.endpoint;
  const qs::core::Context ctx = lineageContext(qs::core::Context::background(), in.lineage);
  // The record writes below carry the chain on to their own outbound
  // deliveries.
  const eventlineage::WebhookLineageScope lineageInForce(in.lineage);
  const std::optional<std::string> rawBody = functionActionRawBody(e, in.rawBody);
  int64_t affected = 0;
  for (const auto& a : e.Config.Actions) {
    if (a.Type == "function") {
      WebhookFunctionRun run{a.FunctionID, e.ID, in.eventID, in.eventType,
                             qs::json::toAny(in.payload->value), rawBody, in.lineage};
      QS_TRY(enqueueWebhook(tx, run));
      ++affected;
      continue;
    }
    QS_ASSIGN_OR_RETURN(auto n, applyAction(tx, ctx, a, *in.payload));
    affected += n;
  }
  return affected;
}

// The result points into responses and is valid only as long as that vector is. No match is a
// successful nullptr; an error means that a declared equals value did not parse.
qs::Result<const ResponseSpec*> matchEndpointResponse(const std::vector<ResponseSpec>& responses,
                                                      const Payload& payload) {
  for (const auto& r : responses) {
    auto selected = pointerValue(payload, r.WhenPath);
    // A path that does not resolve counts as not matching, so a missing member never equals a
    // declared null.
    if (!selected || selected->formList) continue;
    QS_ASSIGN_OR_RETURN(auto equals, qs::json::parse(r.WhenEquals));
    if (jsonEqual(*selected->value, equals)) return &r;
  }
  return nullptr;
}

// For text/plain, a null becomes an empty body and a string loses its quotes; objects and arrays
// are an error. Any other content type is sent as JSON.
qs::Status writeEndpointResponse(qs::core::RequestEvent& e, const ResponseSpec& r, const Payload& payload) {
  QS_ASSIGN_OR_RETURN(const bj::value body, resolveResponseBody(r, payload));
  const int status = static_cast<int>(r.Status);
  if (r.ContentType == "text/plain") {
    if (body.is_null()) return e.String(status, "");
    if (body.is_string()) return e.String(status, std::string(body.as_string()));
    if (body.is_number()) return e.String(status, plainNumber(numberOf(body)));
    if (body.is_bool()) return e.String(status, body.as_bool() ? "true" : "false");
    return qs::fail("text response body must be scalar");
  }
  QS_ASSIGN_OR_RETURN(auto text, qs::json::marshal(body));
  // The newline is part of the body, so a JSON null reply is five bytes long.
  text.push_back('\n');
  return e.Blob(status, "application/json", text);
}

}  // namespace tavix::appwebhook
