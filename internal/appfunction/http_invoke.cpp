// The public HTTP call of a function, which runs at once outside the queue
// and leaves one history row, and the owner's run-now, replay, cancel and
// runtime projection.

#include <algorithm>

#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/execution.h"
#include "internal/appfunction/fence.h"
#include "internal/appfunction/history.h"
#include "internal/appfunction/http_invoke.h"
#include "internal/appfunction/management.h"
#include "internal/appfunction/routes.h"
#include "internal/appfunction/triggers.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// One limit for three things: the request body as read, the payload envelope built from it, and
// the encoded result kept in history.
constexpr size_t kMaxBodyBytes = 1048576;
constexpr size_t kMaxHeaderValueBytes = 4096;

// The content type plays no part: an empty body becomes null, text that parses as JSON becomes
// that value, and anything else, such as a bare hello, is passed on as a string.
qs::Any inputOf(const std::string& body) {
  if (body.empty()) return qs::Any();
  auto parsed = qs::json::parseAny(body);
  return parsed ? *parsed : qs::Any(body);
}

// Credentials and cookies are left out so that function code does not receive them through the
// headers. Only the first value of a repeated header is kept, cut to the value limit.
qs::Any::Map requestHeaders(const qs::router::Header& headers) {
  qs::Any::Map out;
  for (const auto& [name, values] : headers.All()) {
    const std::string lower = qs::textfmt::toLowerAscii(name);
    if (values.empty() || lower == "authorization" || lower == "cookie" || lower == "set-cookie") continue;
    out.emplace(qs::router::CanonicalHeaderKey(name), qs::Any(std::string(truncate(values.front(), kMaxHeaderValueBytes))));
  }
  return out;
}

// On a public trigger the function gets no caller identity, even if the request was signed in.
std::optional<qs::Any::Map> authObject(const core::RecordPtr& auth, const Trigger& trigger) {
  if (!auth || trigger.Auth == "public") return std::nullopt;
  qs::Any exported = safeRecordExport(auth.get());
  qs::Any::Map out = exported.isMap() ? exported.asMap() : qs::Any::Map{};
  out.erase("tokenKey");
  // Overwrites a field of the record that happens to be called "collection", so the function can
  // rely on this key naming the auth collection.
  out.insert_or_assign("collection", qs::Any(auth->Collection()->Name));
  return out;
}

// Codes without a case of their own end as 500, including "timeout" and "malformed-output" from
// the frame exchange.
int failureStatus(std::string_view code) {
  if (code == "runtime-unavailable" || code == "sandbox-start-failed") return 503;
  if (code == "admission-rejected") return 429;
  return 500;
}

qs::Status answerOutcome(core::RequestEvent& e, const ExecutionResult& outcome) {
  auto& headers = e.Response->ResponseHeader();
  if (!outcome.OK) {
    const int status = failureStatus(outcome.Code);
    if (status == 429) headers.Set("Retry-After", "1");
    return functionError(e, status, outcome.Code, outcome.Message);
  }
  int status = 200;
  qs::Any body = outcome.Response;
  if (outcome.Response.isMap()) {
    const auto& answer = outcome.Response.asMap();
    // A map is read as a response description, not as the body itself. {"status":201,"body":"ok"}
    // answers 201 with the text ok, while {"ok":true} has no "body" key and answers 200 with null.
    // Any other kind of value is the body as it stands.
    body = qs::Any();
    if (auto it = answer.find("status"); it != answer.end() && (it->second.isInt() || it->second.isDouble())) {
      const double s = it->second.numberAsDouble();
      // The range is tested first so that the cast to int is always defined. 404.0 is accepted as
      // 404; 204.5 and 700 are ignored and the status stays 200.
      if (s >= 200 && s <= 599 && s == static_cast<double>(static_cast<int>(s))) status = static_cast<int>(s);
    }
    if (auto it = answer.find("headers"); it != answer.end() && it->second.isMap()) {
      for (const auto& [name, value] : it->second.asMap()) {
        if (!value.isString() || !safeResponseHeader(name)) continue;
        headers.Set(qs::router::CanonicalHeaderKey(qs::textfmt::trimSpace(name)),
                    std::string(truncate(value.asString(), kMaxHeaderValueBytes)));
      }
    }
    if (auto it = answer.find("body"); it != answer.end()) body = it->second;
  }
  if (body.isString()) {
    // A content type set by the function's own headers above wins over this default.
    if (headers.Get("Content-Type").empty()) headers.Set("Content-Type", "text/plain; charset=utf-8");
    return e.String(status, body.asString());
  }
  return e.JSON(status, body);
}

}  // namespace

// Keeps function code from setting cookies, the server name or the headers that frame the message.
// The name is trimmed before the comparison because answerOutcome also sets it trimmed; otherwise
// a padded " Set-Cookie" would get past the list.
bool safeResponseHeader(std::string_view name) {
  const std::string lower = qs::textfmt::toLowerAscii(qs::textfmt::trimSpace(name));
  if (lower.empty() || lower.find_first_of("\r\n") != std::string::npos) return false;
  return lower != "server" && lower != "connection" && lower != "set-cookie" && lower != "content-length" &&
         lower != "transfer-encoding";
}

namespace {

core::RecordPtr httpHistoryRow(const core::CollectionConstPtr& collection, const HTTPHistoryEntry& entry) {
  const Invocation& inv = *entry.inv;
  const ExecutionResult& outcome = *entry.outcome;
  auto row = core::NewRecord(collection);
  const std::string now = qs::types::NowDateTime().String();
  row->Set("invocationId", qs::Any(inv.InvocationID));
  row->Set("functionId", qs::Any(inv.FunctionID));
  row->Set("trigger", qs::Any("http"));
  row->Set("bundleHash", qs::Any(inv.BundleHash));
  row->Set("capturedCapabilities", qs::Any(capabilitiesJSON(inv.CapturedCapabilities)));
  // A fixed placeholder stands in for the request, so its body, headers and auth are not copied
  // into the payload column. The row never passed through the queue, hence zero payload bytes.
  row->Set("payload", qs::Any("{\"event\":{\"type\":\"http\"}}"));
  row->Set("payloadBytes", qs::Any(0));
  row->Set("status", qs::Any(outcome.OK ? "succeeded" : "dead"));
  row->Set("attempt", qs::Any(1));
  row->Set("lineage", qs::Any(lineageJSON(InvocationLineage{{inv.FunctionID}, 1, 0})));
  row->Set("durationMs", qs::Any(static_cast<int64_t>(outcome.Duration.count())));
  row->Set("logs", qs::Any(inv.Logs->String()));
  row->Set("lastErrorCode", qs::Any(outcome.Code));
  row->Set("lastError", qs::Any(std::string(truncate(outcome.Message, 1000))));
  // Both times are the moment the row is built; the length of the run is in durationMs.
  row->Set("startedAt", qs::Any(now));
  row->Set("finishedAt", qs::Any(now));
  row->Set("resultBytes", qs::Any(0));
  if (outcome.OK) {
    auto encoded = qs::json::marshal(outcome.Response);
    // A result that cannot be encoded or is too large is left out, with resultBytes still 0, and
    // the row remains "succeeded".
    if (encoded && encoded->size() <= kMaxBodyBytes) {
      row->Set("resultBytes", qs::Any(static_cast<int64_t>(encoded->size())));
      row->Set("result", qs::Any(*encoded));
    }
  }
  return row;
}

}  // namespace

// Writes the batch in one transaction with a single counter record. The counter is raised in
// memory after each row, so that makeHistoryRoom counts the earlier rows of the batch when it
// judges the next one, and is written once at the end.
qs::Status persistHTTPHistoryRows(core::App& app, const std::vector<const HTTPHistoryEntry*>& entries) {
  auto st = app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kInvocationsCollection));
    QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
    for (const auto* entry : entries) {
      auto row = httpHistoryRow(collection, *entry);
      const int64_t size = historyRecordBytes(row.get());
      QS_TRY(makeHistoryRoom(tx, *counter, 1, size));
      QS_TRY(tx.Save(row));
      counter->Set("historyRows", qs::Any(counter->GetInt("historyRows") + 1));
      counter->Set("historyBytes", qs::Any(counter->GetInt("historyBytes") + size));
    }
    return writeCounterCounts(tx, *counter);
  });
  if (st || entries.size() < 2) return st;
  // One row that cannot be written must not take the others with it.
  qs::Status first = qs::ok();
  // The retry relies on the failed transaction having left no rows behind. Each call passes a
  // single entry, which returns above, so the recursion goes one level deep. The remaining entries
  // are still tried after a failure, and the first error is what the group commit hands to every
  // waiting call.
  for (const auto* entry : entries) {
    if (auto one = persistHTTPHistoryRows(app, {entry}); !one && first) first = one;
  }
  return first;
}

qs::Status persistHTTPHistory(core::App& app, const Invocation& inv, const ExecutionResult& outcome) {
  const HTTPHistoryEntry entry{&inv, &outcome};
  return persistHTTPHistoryRows(app, {&entry});
}

// Refusals that need no body come first: the fence, the definition, the method and the auth rule.
// The execution slot is taken only after the body has been read, so a slow upload does not occupy
// one.
qs::Status handleHTTPInvocation(Registrar& r, core::RequestEvent& e, std::string_view method) {
  if (migrationFenced(r.app())) return functionError(e, 503, "functions-paused", "Functions are temporarily paused.");
  auto def = r.definition(e.Request->PathValue("id"));
  if (!def || !def->Enabled) return functionError(e, 404, "not-found", "No such enabled function.");
  const Trigger* matched = nullptr;
  for (const auto& t : triggersOf(*def)) {
    // The loop does not stop at a match, so if several HTTP triggers list the method, the last one
    // decides the auth rule.
    if (t.Type == "http" && std::find(t.Methods.begin(), t.Methods.end(), method) != t.Methods.end()) matched = &t;
  }
  if (!matched) return functionError(e, 405, "method-not-allowed", "Method is not enabled for this function.");
  if (matched->Auth == "required" && !e.Auth) {
    return functionError(e, 401, "authentication-required", "Authentication is required.");
  }
  auto body = qs::router::ReadAll(*e.Request->Body, kMaxBodyBytes);
  if (!body) return functionError(e, 413, "body-too-large", "Function request exceeds 1 MiB.");
  const qs::Any input = inputOf(*body);

  if (!r.tryAcquireExecution()) {
    e.Response->ResponseHeader().Set("Retry-After", "1");
    return functionError(e, 429, "concurrency-limit", "This app's function concurrency is in use.");
  }
  // Gives the slot back on every return below. It is declared right after the acquisition, and the
  // slot stays taken until the history is written and the answer is made.
  struct SlotRelease {
    Registrar& r;
    ~SlotRelease() { r.releaseExecution(); }
  } release{r};

  EnqueueRequest envelope;
  envelope.Event = qs::Any(qs::Any::Map{{"type", qs::Any("http")}, {"input", input}});
  envelope.Request = qs::Any::Map{{"method", qs::Any(std::string(method))},
                                  {"url", qs::Any(e.Request->RequestURI)},
                                  {"headers", qs::Any(requestHeaders(e.Request->Headers))},
                                  {"body", input}};
  envelope.Auth = authObject(e.Auth, *matched);
  auto payload = payloadJSON(envelope);
  // The body rides in the payload twice (as the input and as the request
  // body); it counts once against the envelope's limit.
  const auto inputText = qs::json::marshal(input);
  // With a payload of 1,500,000 bytes and an input of 700,000, 800,000 are counted and the call
  // passes. Without the subtraction, bodies of little more than half the limit would be refused.
  // The min keeps the unsigned difference from wrapping below zero.
  const size_t counted = payload && inputText ? payload->size() - std::min(payload->size(), inputText->size()) : 0;
  if (!payload || counted > kMaxBodyBytes) {
    return functionError(e, 413, "body-too-large", "Function request envelope exceeds 1 MiB.");
  }
  auto id = randomID("fn_");
  if (!id) return functionError(e, 503, "runtime-unavailable", "Function runtime is unavailable.");

  Invocation inv;
  inv.InvocationID = *id;
  inv.FunctionID = def->ID;
  inv.Trigger = "http";
  inv.BundleHash = def->BundleHash;
  inv.CapturedCapabilities = def->Caps;
  inv.Payload = InvocationPayload{envelope.Event, envelope.Request, envelope.Auth, {}};
  inv.PayloadBytes = static_cast<int64_t>(payload->size());
  inv.Attempt = 1;
  inv.Lineage = InvocationLineage{{def->ID}, 1, 0};
  inv.CurrentDefinition = *def;
  // The request's own Done serves as the stop signal, since the call runs while the client waits.
  // Definitions are looked up through the registrar.
  const ExecutionResult outcome = executeInvocation(ExecContext{.stop = e.Request->Done}, *e.App, inv, true,
                                                     [&r](std::string_view id) { return r.definition(id); });
  // Holds pointers to locals of this call. That works because the group commit returns only after
  // the batch containing the entry has been written, even when another call does the writing.
  const HTTPHistoryEntry entry{&inv, &outcome};
  core::App& app = *e.App;
  // Inside a transaction the row is written directly. Waiting in the group there could block for
  // good, as the call doing the writing may itself need the writer that this transaction holds.
  auto st = app.IsTransactional() ? persistHTTPHistory(app, inv, outcome)
                                  : r.httpHistory.write(entry, [&app](const std::vector<const HTTPHistoryEntry*>& batch) {
                                      return persistHTTPHistoryRows(app, batch);
                                    });
  // The function has already run, so a failed history write is only logged and the caller still
  // gets the real outcome.
  if (!st) {
    e.App->Logger().Warn("appfunction: write HTTP history failed", {{"err", st.error().message()}});
  }
  return answerOutcome(e, outcome);
}

// Queues a new invocation from the stored payload but with the function's current definition, so a
// replay runs today's code and not the bundle recorded in the row. The old row stays as it is.
qs::Status replayInvocation(Registrar& r, core::RequestEvent& e) {
  auto row = e.App->FindRecordById(kInvocationsCollection, e.Request->PathValue("id"));
  if (!row) return functionError(e, 404, "not-found", "No such invocation.");
  auto def = r.definition((*row)->GetString("functionId"));
  if (!def || !def->Enabled) return functionError(e, 409, "function-unavailable", "Function is removed or disabled.");
  auto payload = parsePayload((*row)->GetString("payload"));
  if (!payload) return functionError(e, 409, "payload-unavailable", "Invocation payload is unavailable.");
  EnqueueRequest req;
  req.Trigger = (*row)->GetString("trigger");
  req.Event = payload->Event;
  req.Request = payload->Request;
  req.Auth = payload->Auth;
  req.WebhookLineage = payload->WebhookLineage;
  // The link uses the row's invocationId, not the record id that the path carries.
  req.ReplayOf = (*row)->GetString("invocationId");
  auto id = enqueueInvocation(*e.App, req, *def);
  if (!id) return functionError(e, 429, "queue-full", id.error().message());
  r.wake();
  return answerJSON(e, 202, "{\"invocationId\":" + qs::json::quoteString(*id) + "}");
}

// Cancelling a finished invocation also answers 204, so repeating the request is harmless.
qs::Status cancelInvocation(Registrar& r, core::RequestEvent& e) {
  auto row = e.App->FindRecordById(kInvocationsCollection, e.Request->PathValue("id"));
  if (!row) return functionError(e, 404, "not-found", "No such invocation.");
  const std::string status = (*row)->GetString("status");
  if (status == "pending" || status == "running") {
    // The active run is told to stop before the row is closed. If the run finishes in between,
    // terminalize finds a terminal row, leaves it alone and reports success.
    r.cancelActive((*row)->GetString("invocationId"));
    if (auto st = terminalize(*e.App, **row, "cancelled", "owner-cancelled", "Invocation was cancelled by the app owner.",
                              std::nullopt);
        !st) {
      return functionError(e, 503, "cancel-failed", "Invocation could not be cancelled.");
    }
    r.wake();
  }
  return e.NoContent(204);
}

}  // namespace tavix::appfunction
