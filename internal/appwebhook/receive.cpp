// POST /api/tavix/webhooks/{id}: an outside sender's delivery, from the
// first test to the reply.

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/core/app.h"
#include "framework/core/settings.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/actions.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/past_declarations.h"
#include "internal/appwebhook/patterns.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/routes.h"

namespace tavix::appwebhook {

namespace {

namespace bj = boost::json;

constexpr size_t kMaxBodyBytes = 1048576;
// The two users of this cap differ by one: the parser lets 8 hops through and refuses 9 as
// malformed (400), while validateInboundWebhookLineage refuses 8 as over the hop limit (409). So 7
// is the longest lineage that gets past both.
constexpr size_t kMaxLineage = 8;
constexpr size_t kMaxEventIDBytes = 500;

// Exact, case-sensitive: the allowlist names the provider's own types.
bool eventAllowed(const Endpoint& e, std::string_view eventType) {
  // An empty list matches nothing. A type that is not listed does not stop the delivery:
  // receiveWebhook carries the result on as the handled flag, into applyEvent and the reply.
  const auto& allow = e.Config.Events;
  return std::find(allow.begin(), allow.end(), eventType) != allow.end();
}

// A body mode of form or json overrides whatever Content-Type the sender gave; other modes fall
// back to the header. Raw endpoints skip payload parsing, so they do not come through here.
std::string effectiveContentType(const Endpoint& e, const qs::router::Header& headers) {
  if (e.Config.BodyMode == "form") return "application/x-www-form-urlencoded";
  if (e.Config.BodyMode == "json") return "application/json";
  return headers.Get("Content-Type");
}

// Absence and malformation are kept apart. A null or non-object payload, or a missing _tavix or
// webhookLineage key, gives an empty lineage, while a key that is present with the wrong shape is
// an error.
qs::Result<std::vector<std::string>> inboundWebhookLineage(const bj::value* payload) {
  std::vector<std::string> out;
  if (!payload || !payload->is_object()) return out;
  const auto* tavix = payload->as_object().if_contains("_tavix");
  if (!tavix) return out;
  if (!tavix->is_object()) return qs::fail("_tavix must be an object");
  const auto* lineage = tavix->as_object().if_contains("webhookLineage");
  if (!lineage) return out;
  if (!lineage->is_array() || lineage->as_array().size() > kMaxLineage) {
    return qs::fail("invalid webhook lineage");
  }
  for (const auto& hop : lineage->as_array()) {
    if (!hop.is_string()) return qs::fail("invalid webhook lineage hop");
    std::string id(hop.as_string());
    // Searching the hops gathered so far makes each id unique: a list holding a, b, a fails at its
    // third hop. The size check above keeps this linear search to a handful of entries.
    if (!validLineageHop(id) || std::find(out.begin(), out.end(), id) != out.end()) {
      return qs::fail("invalid webhook lineage hop");
    }
    out.push_back(std::move(id));
  }
  return out;
}

// Expects the list already parsed by inboundWebhookLineage. An empty appID turns off the cycle
// test but not the hop limit. Both messages are sent to the sender word for word in the 409 reply.
qs::Status validateInboundWebhookLineage(const std::vector<std::string>& lineage, const std::string& appID) {
  if (lineage.size() >= kMaxLineage) return qs::fail("Webhook delivery exceeded the managed hop limit.");
  if (!appID.empty() && std::find(lineage.begin(), lineage.end(), appID) != lineage.end()) {
    return qs::fail("Webhook delivery cycle detected.");
  }
  return qs::ok();
}

// The first setting present wins, in the order Path, Header, BodySHA256, Value; the others are
// then ignored. Empty strings can come back as successes, so callers test for them.
qs::Result<std::string> sourceString(const Source& s, const Payload* payload, std::string_view rawBody,
                                     const qs::router::Header& headers) {
  if (s.Path) {
    if (!payload) return qs::fail("source is not scalar");
    QS_ASSIGN_OR_RETURN(auto pointed, pointerValue(*payload, *s.Path));
    const bj::value& v = *pointed.value;
    // A form list has no single value to return, so it is refused even if the value it points at
    // is a string. JSON null, objects and arrays drop through to the same error below.
    if (pointed.formList) return qs::fail("source is not scalar");
    if (v.is_string()) return std::string(v.as_string());
    if (v.is_number()) return plainNumber(numberOf(v));
    if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
    return qs::fail("source is not scalar");
  }
  if (!s.Header.empty()) return headers.Get(s.Header);
  // Hashes the body bytes as received, not the parsed payload, so one changed space gives a
  // different result and an identical body gives the same one.
  if (s.BodySHA256) return sha256Hex(rawBody);
  if (s.Value) return *s.Value;
  return qs::fail("source is empty");
}

// Records the outcome on the endpoint's row. It returns nothing and only logs a failure, so a
// failed update cannot change the reply the sender gets.
void writeLast(qs::core::App& app, const Endpoint& e, std::string_view eventType, std::string_view status,
               const std::optional<qs::Error>& err) {
  auto writer = app.NonconcurrentDB();
  // st holds either the failure to get a writer or, further down, the failed update, so one log
  // call covers both.
  qs::Status st = writer ? qs::Status() : qs::Status(std::unexpected(writer.error()));
  if (writer) {
    const std::string now = qs::types::NowDateTime().String();
    auto res = (*writer)
                   ->NewQuery("UPDATE qs_webhooks SET lastReceivedAt = {:now}, updated = {:now}, lastEventType = "
                              "{:type}, lastStatus = {:status}, lastError = {:err} WHERE id = {:id}")
                   .Bind({{"now", now},
                          {"type", std::string(eventType)},
                          {"status", std::string(status)},
                          {"err", err ? cutDiagnostic(err->message()) : std::string()},
                          {"id", e.RecordID}})
                   .Execute();
    if (!res) st = std::unexpected(res.error());
  }
  if (!st) {
    app.Logger().Warn("appwebhook: last-delivery breadcrumb failed", {{"endpoint", e.ID}, {"err", st.error()}});
  }
}

std::string acceptedReply(bool handled, bool duplicate, int64_t affected) {
  qs::json::Writer w;
  w.beginObject();
  w.key("received");
  w.boolean(true);
  w.key("handled");
  w.boolean(handled);
  w.key("duplicate");
  w.boolean(duplicate);
  w.key("affected");
  w.integer(affected);
  w.endObject();
  return w.take();
}

}  // namespace

qs::Status receiveWebhook(qs::core::RequestEvent& e, Registrar& registrar) {
  // A malformed id, an unknown id and a disabled endpoint share this reply, so the sender cannot
  // tell them apart.
  auto notFound = [&] { return webhookErr(e, 404, "not-found", "No such webhook endpoint."); };
  auto fenced = [&] {
    return webhookErr(e, 503, "migration-in-progress", "Webhook delivery is temporarily unavailable; retry later.");
  };
  const std::string id = e.Request->PathValue("id");
  if (!validWebhookID(id)) return notFound();
  qs::core::App& app = *e.App;
  if (migrationFenced(app)) return fenced();
  auto hold = registrar.readConfig();
  // The fence is tested again because it may have gone up between the first test and the moment
  // readConfig returned. The hold stays in scope until the function returns, so the endpoint
  // lookup and applyEvent both run within it.
  if (migrationFenced(app)) return fenced();

  auto loaded = loadEndpoint(app, id);
  if (!loaded) {
    // Only a missing row means the endpoint does not exist. Other lookup errors answer 503, so a
    // database problem is not reported to the sender as a missing endpoint.
    if (qs::is(loaded.error(), qs::sqldb::ErrNoRows)) return notFound();
    app.Logger().Warn("appwebhook: endpoint lookup failed", {{"endpoint", id}, {"err", loaded.error()}});
    return webhookErr(e, 503, "endpoint-unavailable", "Webhook endpoint is temporarily unavailable.");
  }
  const Endpoint& endpoint = *loaded;
  if (!endpoint.Enabled) return notFound();
  if (endpoint.Secret.empty()) {
    return webhookErr(e, 503, "secret-not-configured", "Webhook verification secret is not configured.");
  }

  // Read after the endpoint checks, so a delivery to an unknown or disabled endpoint is turned
  // away before its body is read here.
  auto body = qs::router::ReadAll(*e.Request->Body, kMaxBodyBytes);
  if (!body) {
    if (qs::is(body.error(), qs::router::ErrBodyTooLarge)) {
      return webhookErr(e, 413, "body-too-large", "Webhook body exceeds 1 MiB.");
    }
    return webhookErr(e, 400, "read-failed", "Could not read webhook body.");
  }

  // One clock reading serves both verify and pastDeclarationKeys, so the two judge the delivery at
  // the same instant.
  const auto now = std::chrono::system_clock::now();
  // Built from the body bytes before any parsing, since re-encoded JSON could differ from what was
  // signed. The signed URL comes from the app's configured AppURL, not from the address the
  // request arrived at.
  InboundRequest request(*body, e.Request->Headers, e.Request->Query(),
                         canonicalSignedURL(app.Settings()->snapshot().Meta.AppURL,
                                            endpoint.Config.Verification.SignedURL, endpoint.ID));
  auto material = verify(endpoint.Config.Verification, endpoint.Secret, request, now);
  if (!material) {
    if (qs::is(material.error(), ErrNoCanonicalURL)) {
      app.Logger().Warn("appwebhook: canonical signing URL unavailable",
                        {{"endpoint", endpoint.ID}, {"err", material.error()}});
      return webhookErr(e, 503, "app-url-not-configured",
                        "This app has no canonical public URL, so a URL-signed webhook cannot be verified.");
    }
    if (qs::is(material.error(), ErrNothingToAuthenticate)) {
      app.Logger().Warn("appwebhook: delivery cannot be authenticated",
                        {{"endpoint", endpoint.ID}, {"err", material.error()}});
      return webhookErr(e, 400, "unsignable-request",
                        "This delivery does not carry the material the endpoint's signature scheme signs.");
    }
    // Every verification error other than the two above ends here.
    app.Logger().Warn("appwebhook: signature rejected", {{"endpoint", endpoint.ID}});
    return webhookErr(e, 400, "bad-signature", "Webhook signature verification failed.");
  }

  // In raw mode payload stays unset, so a type or id source that uses Path fails in sourceString
  // and the delivery gets a 400. Header, body hash and fixed value sources still work.
  const bool raw = endpoint.Config.BodyMode == "raw";
  std::optional<Payload> payload;
  if (!raw) {
    // A non-empty form body needs at least one equals sign: hello is refused here, while an empty
    // body goes on to the parser.
    if (endpoint.Config.BodyMode == "form" && !body->empty() && body->find('=') == std::string::npos) {
      return webhookErr(e, 400, "bad-payload", "Webhook body is not form-encoded.");
    }
    auto parsed = parseWebhookPayload(*body, effectiveContentType(endpoint, e.Request->Headers));
    if (!parsed) return webhookErr(e, 400, "bad-payload", "Webhook body must be valid JSON or form data.");
    payload = std::move(*parsed);
  }

  // This parse serves the lineage check alone. A raw body that yields no JSON value passes a null
  // pointer and counts as having no lineage.
  std::optional<bj::value> rawJSON;
  if (raw) rawJSON = bodyJSON(*body);
  auto lineage = inboundWebhookLineage(raw ? (rawJSON ? &*rawJSON : nullptr) : &payload->value);
  if (!lineage) return webhookErr(e, 400, "bad-lineage", "Webhook lineage is malformed.");
  if (auto st = validateInboundWebhookLineage(*lineage, runtimeAppID(app)); !st) {
    return webhookErr(e, 409, "webhook-cycle", st.error().message());
  }

  // Raw endpoints declare no responses, so they never get here with one.
  Payload empty;
  const Payload& p = payload ? *payload : empty;
  auto response = matchEndpointResponse(endpoint.Config.Responses, p);
  if (!response) {
    return webhookErr(e, 400, "bad-response", "Webhook verification response could not be produced.");
  }
  // A matched response ends the request here: no event type or id is read, applyEvent is not
  // called and the endpoint's last-delivery fields stay as they were.
  if (*response) return writeEndpointResponse(e, **response, p);

  auto type = sourceString(endpoint.Config.EventType, payload ? &*payload : nullptr, *body, e.Request->Headers);
  // A source error becomes an empty string, so a missing type and a blank one get the same reply.
  // The size limit applies after trimming; the event id below is not trimmed.
  std::string eventType = type ? std::string(qs::textfmt::trimSpace(*type)) : std::string();
  if (eventType.empty() || eventType.size() > kMaxEventTypeBytes) {
    return webhookErr(e, 400, "bad-event-type", "Webhook event type is missing or invalid.");
  }
  // Kept as a lambda taking the source because pastDeclarationKeys also receives it through
  // DeliveryView, so ids read there obey the same empty and length rules.
  auto readEventID = [&](const Source& source) -> qs::Result<std::string> {
    auto id = sourceString(source, payload ? &*payload : nullptr, *body, e.Request->Headers);
    if (!id || id->empty() || id->size() > kMaxEventIDBytes) return qs::fail("event id is missing or invalid");
    return id;
  };
  auto eventID = readEventID(endpoint.Config.EventID);
  if (!eventID) return webhookErr(e, 400, "bad-event-id", "Webhook event id is missing or invalid.");
  const bool handled = eventAllowed(endpoint, eventType);

  EventInput in;
  in.endpoint = &endpoint;
  in.eventID = *eventID;
  in.eventType = eventType;
  in.rawBody = *body;
  // material is moved from here, so the DeliveryView below must read in.signedMaterial. The
  // endpoint and payload fields are pointers to locals of this function, which outlive the
  // applyEvent call.
  in.signedMaterial = std::move(*material);
  in.handled = handled;
  in.payload = &p;
  in.lineage = std::move(*lineage);
  auto earlier = pastDeclarationKeys(app, endpoint, DeliveryView{*body, &request, in.signedMaterial, readEventID}, now);
  if (earlier) in.earlierKeys = std::move(*earlier);
  // If the earlier keys cannot be worked out, applyEvent is not called and that error takes the
  // same failure path, rather than applying the event without them.
  auto applied = earlier ? applyEvent(app, in) : qs::Result<AppliedEvent>(std::unexpected(earlier.error()));
  if (!applied) {
    std::vector<qs::logger::Attr> attrs{{"endpoint", endpoint.ID}, {"eventType", eventType}, {"err", applied.error()}};
    if (qs::is(applied.error(), ErrReceiptCapacityReached)) {
      // Receipts of schemes that sign no time never age out; they leave
      // with the secret that verified them.
      attrs.push_back({"remedy", "replace the endpoint's webhook secret: receipts of requests that its current "
                                 "secret verified are then released"});
    }
    app.Logger().Warn("appwebhook: event apply failed", std::move(attrs));
    writeLast(app, endpoint, eventType, "failed", applied.error());
    return webhookErr(e, 503, "apply-failed", "Webhook could not be applied; retry later.");
  }
  // Passing no error writes an empty lastError, which clears the text of a previous failure. A
  // duplicate is still answered with 200, marked by the duplicate flag in the reply.
  writeLast(app, endpoint, eventType, applied->duplicate ? "duplicate" : "succeeded", std::nullopt);
  return writeJSONText(e, 200, acceptedReply(handled, applied->duplicate, applied->affected));
}

}  // namespace tavix::appwebhook
