// Whether an inbound endpoint declaration may be served, and loading one
// from its row.

#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/endpoint.h"

#include <array>

#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "internal/appwebhook/patterns.h"
#include "internal/appwebhook/secrets.h"

namespace tavix::appwebhook {

namespace {

// Matching is exact and case-sensitive, and the same names serve as verification types.
constexpr std::array<std::string_view, 11> kProviders = {
    "hmac", "hmac-sha256", "github", "stripe", "slack", "square", "twilio", "shopify", "mailgun",
    "standard-webhooks", "bearer"};
constexpr size_t kMaxPointerBytes = 512;
constexpr size_t kMaxEvents = 100;
constexpr size_t kMaxActions = 10;
constexpr size_t kMaxResponses = 5;
constexpr size_t kMaxFixedValueBytes = 200;

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

// An absent path differs from an empty one, which is a valid pointer to the whole document, so
// absence matches nothing.
bool pathIs(const Source& s, std::string_view p) { return s.Path && *s.Path == p; }

// Pins where certain providers' event id and type are read from. hmac, hmac-sha256, twilio and
// bearer have no branch here; validateEndpoint limits the sources of the first three further on.
qs::Status providerRules(const Endpoint& e) {
  const auto& c = e.Config;
  const std::string& p = e.Provider;
  // Slack signs the timestamp and the body, so an identity taken from some other header would not
  // be covered by the signature.
  if (p == "slack" && (!c.EventID.Header.empty() || !c.EventType.Header.empty())) {
    return qs::fail("Slack event identity/type must come from the signed body or a fixed event type");
  }
  if (p == "github") {
    if (c.EventID.Header != "X-GitHub-Delivery" || c.EventType.Header != "X-GitHub-Event") {
      return qs::fail("GitHub event identity/type sources are fixed");
    }
    // GitHub's signature covers the body but not the event header. With a single declared event,
    // that header cannot choose between several types.
    if (c.Events.size() != 1) return qs::fail("GitHub endpoints must declare exactly one action-bearing event");
  }
  if (p == "square" && (!pathIs(c.EventID, "/event_id") || !pathIs(c.EventType, "/type"))) {
    return qs::fail("Square event identity/type sources are fixed");
  }
  if (p == "stripe" && (!pathIs(c.EventID, "/id") || !pathIs(c.EventType, "/type"))) {
    return qs::fail("Stripe event identity/type sources are fixed");
  }
  // The token may sit under "signature" or at the top level, and either place is accepted.
  if (p == "mailgun" && !pathIs(c.EventID, "/signature/token") && !pathIs(c.EventID, "/token")) {
    return qs::fail("Mailgun event identity must be the signed token");
  }
  if (p == "shopify") {
    if (c.EventID.Header != "X-Shopify-Webhook-Id" || c.EventType.Header != "X-Shopify-Topic") {
      return qs::fail("Shopify event identity/type sources are fixed");
    }
    if (c.Events.size() != 1) return qs::fail("Shopify endpoints must declare exactly one action-bearing event");
  }
  // The webhook-id header is part of the signed content in this scheme, so it may carry the
  // identity; a header for the type would not be signed.
  if (p == "standard-webhooks" && (c.EventID.Header != "webhook-id" || !c.EventType.Header.empty())) {
    return qs::fail("Standard Webhooks event identity is fixed and event type must be signed or fixed");
  }
  return qs::ok();
}

qs::Status actionRules(const ActionSpec& a) {
  // A function action carries nothing but its function id: a leftover collection, match or value
  // is an error and is not silently ignored.
  if (a.Type == "function") {
    if (!validWebhookID(a.FunctionID) || !a.Collection.empty() || a.Match || !a.Values.empty()) {
      return qs::fail("invalid function action");
    }
    return qs::ok();
  }
  if (!isOneOf(a.Type, {"insert", "update", "upsert"})) {
    return qs::fail(fmt::format("unsupported action {}", qs::textfmt::quote(a.Type)));
  }
  if (!allowedCollection(a.Collection)) {
    return qs::fail(fmt::format("disallowed target collection {}", qs::textfmt::quote(a.Collection)));
  }
  if (a.Values.empty()) return qs::fail("action has no values");
  for (const auto& v : a.Values) {
    // The comparison is true when both or neither of From and Value are given, so exactly one must
    // be set. Value holds JSON text, so a fixed empty string is written as two quotes and does not
    // count as missing.
    if (!validFieldName(v.Field) || v.From.has_value() == !v.Value.empty()) {
      return qs::fail(fmt::format("invalid value mapping for {}", qs::textfmt::quote(v.Field)));
    }
    if (v.From && !validPointer(*v.From)) {
      return qs::fail(fmt::format("invalid JSON Pointer for {}", qs::textfmt::quote(v.Field)));
    }
    // A fixed value is refused here, at deploy time, rather than failing
    // every event that reaches the action.
    if (!v.Value.empty() && !qs::json::valid(v.Value)) {
      return qs::fail(fmt::format("invalid fixed JSON value for {}", qs::textfmt::quote(v.Field)));
    }
  }
  // Update and upsert need a match to find their row; insert has no row to look for, so a match
  // there is refused.
  if (a.Type == "insert") {
    if (a.Match) return qs::fail("insert cannot declare match");
  } else if (!a.Match || !validFieldName(a.Match->Field) || !validPointer(a.Match->From)) {
    return qs::fail(fmt::format("{} requires a valid match mapping", a.Type));
  }
  return qs::ok();
}

qs::Status responseRules(const ResponseSpec& r) {
  // An empty WhenPath passes as a pointer to the whole document, but WhenEquals must hold JSON
  // text, for example null or 5.
  if (!validPointer(r.WhenPath) || r.WhenEquals.empty()) return qs::fail("response condition is invalid");
  auto equals = qs::json::parse(r.WhenEquals);
  if (!equals) return qs::fail("response condition value is invalid JSON");
  // Strings, numbers, booleans and null remain as values to compare with.
  if (equals->is_object() || equals->is_array()) return qs::fail("response condition value must be scalar");
  if (r.Status < 200 || r.Status > 299) return qs::fail("response status must be 2xx");
  if (r.ContentType != "application/json" && r.ContentType != "text/plain") {
    return qs::fail("response contentType is invalid");
  }
  // The same either-or test as for action values: both or neither is an error.
  if (r.BodyFrom.has_value() == !r.BodyValue.empty()) {
    return qs::fail("response body must declare exactly one of from or value");
  }
  if (r.BodyFrom && !validPointer(*r.BodyFrom)) return qs::fail("response body pointer is invalid");
  if (!r.BodyValue.empty() && !qs::json::valid(r.BodyValue)) return qs::fail("response body value is invalid JSON");
  return qs::ok();
}

}  // namespace

bool knownProvider(std::string_view provider) {
  for (auto p : kProviders) {
    if (p == provider) return true;
  }
  return false;
}

// Checks syntax only, not whether the pointer finds anything. In a JSON Pointer "~" must be
// followed by 0 or 1, so "/a~1b" passes while "/a~2" and a trailing "~" fail.
bool validPointer(std::string_view pointer) {
  if (pointer.empty()) return true;
  if (pointer.size() > kMaxPointerBytes || pointer.front() != '/') return false;
  for (size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] != '~') continue;
    if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
  }
  return true;
}

bool allowedCollection(std::string_view name) {
  // The empty test has to come first, as front() on an empty view is undefined.
  if (name.empty() || !validFieldName(name) || name.front() == '_') return false;
  // SQLite ignores case in table names, so the prefixes are compared in lower case: "QS_webhooks"
  // is refused just like "qs_webhooks".
  const std::string lower = qs::textfmt::toLowerAscii(name);
  return !lower.starts_with("qsc_") && !lower.starts_with("qs_");
}

bool bodyModeConfigurable(std::string_view t) { return t == "hmac" || t == "hmac-sha256" || t == "bearer"; }

// Accepts exactly one source out of path, header, body hash and fixed value. The two flags say
// whether the last two are allowed for the field being checked.
bool validSource(const Source& s, bool bodyHashAdmitted, bool fixedValueAdmitted) {
  int count = 0;
  // A path that is present but empty still counts as a source.
  if (s.Path) {
    if (!validPointer(*s.Path)) return false;
    ++count;
  }
  if (!s.Header.empty()) {
    if (!safeHeaderName(s.Header)) return false;
    ++count;
  }
  if (s.BodySHA256) {
    if (!bodyHashAdmitted) return false;
    ++count;
  }
  // Without a fixed value exactly one other source must be set. With one, none of the others may
  // be, and a value that is present but empty is refused, not treated as absent.
  if (!s.Value) return count == 1;
  return fixedValueAdmitted && !s.Value->empty() && s.Value->size() <= kMaxFixedValueBytes && count == 0;
}

qs::Status validateBodyMode(const EndpointConfig& c) {
  // An unset mode leaves the body shape to the provider, and none of the limits below apply.
  if (c.BodyMode.empty()) return qs::ok();
  if (!bodyModeConfigurable(c.Verification.Type)) {
    return qs::fail(fmt::format(
        "{} determines its own body shape; bodyMode is only configurable on hmac, hmac-sha256, and bearer",
        c.Verification.Type));
  }
  if (c.BodyMode == "json" || c.BodyMode == "form") return qs::ok();
  if (c.BodyMode != "raw") return qs::fail("bodyMode must be json, form, or raw");
  // From here on the mode is raw, so there is no parsed document for a pointer to read. Responses
  // go entirely because their condition is itself a pointer.
  if (!c.Responses.empty()) return qs::fail("raw endpoints cannot declare responses");
  if (c.EventID.Path || c.EventType.Path) {
    return qs::fail("raw endpoints cannot read event identity or type from a JSON Pointer");
  }
  // What remains for raw bodies is function actions and inserts with fixed values, since update
  // and upsert cannot do without a match.
  for (const auto& a : c.Actions) {
    if (a.Match) return qs::fail("raw endpoints cannot match on a JSON Pointer");
    for (const auto& v : a.Values) {
      if (v.From) return qs::fail("raw endpoints cannot map values from a JSON Pointer");
    }
  }
  return qs::ok();
}

// Stops at the first broken rule and returns its message. The secret is not looked at here;
// loadEndpoint checks it separately.
qs::Status validateEndpoint(const Endpoint& e) {
  const auto& c = e.Config;
  if (!validWebhookID(e.ID)) return qs::fail("invalid endpoint id");
  if (!knownProvider(e.Provider)) return qs::fail(fmt::format("unsupported provider {}", qs::textfmt::quote(e.Provider)));
  // Some later rules go by the provider and validateBodyMode goes by the verification type, so the
  // two must agree before either is used.
  if (c.Verification.Type != e.Provider) return qs::fail("provider/verification mismatch");
  QS_TRY(validateVerification(e.ID, c.Verification));
  QS_TRY(providerRules(e));
  // A fixed value is refused as an id because it would give all events the same identity. This
  // check also rejects a second source set beside one that providerRules requires.
  if (!validSource(c.EventID, e.Provider != "stripe" && e.Provider != "mailgun", false)) {
    return qs::fail("invalid event id source");
  }
  // The reverse of the id: a fixed type is fine, but a body hash says nothing about the kind of
  // event.
  if (!validSource(c.EventType, false, true)) return qs::fail("invalid event type source");
  if (isOneOf(e.Provider, {"hmac", "hmac-sha256", "square", "twilio", "mailgun"}) && !c.EventType.Header.empty()) {
    return qs::fail(fmt::format("{} event type must come from the signed body or a fixed value", e.Provider));
  }
  // With headers ruled out, a path or the body hash is left as the id source.
  if (e.Provider == "twilio" && !c.EventID.Header.empty()) {
    return qs::fail("Twilio event identity must come from the signed request or its body hash");
  }
  QS_TRY(validateBodyMode(c));
  // The message spells out the limit, so it has to change together with kMaxEvents.
  if (c.Events.empty() || c.Events.size() > kMaxEvents) return qs::fail("event allowlist must contain 1-100 entries");
  for (const auto& t : c.Events) {
    // Blanks alone count as empty, while the length is measured on the untrimmed text.
    if (qs::textfmt::trimSpace(t).empty() || t.size() > kMaxEventTypeBytes) {
      return qs::fail("event allowlist contains an invalid type");
    }
  }
  if (c.Actions.empty() || c.Actions.size() > kMaxActions) {
    return qs::fail(fmt::format("actions must contain 1-{} entries", kMaxActions));
  }
  for (const auto& a : c.Actions) QS_TRY(actionRules(a));
  if (c.Responses.size() > kMaxResponses) return qs::fail("responses must contain at most 5 entries");
  for (const auto& r : c.Responses) QS_TRY(responseRules(r));
  return qs::ok();
}

// A value of another type becomes the JSON text "null", so the decoder still gets valid JSON to
// judge.
std::string storedConfigJSON(const qs::core::Record& record) {
  const qs::Any raw = record.GetRaw("config");
  const auto* v = qs::types::objectValue<qs::types::JSONRaw>(raw);
  return v ? v->String() : std::string("null");
}

// Rebuilds the endpoint from its row and applies the full rules again, so a stored row that breaks
// them yields an error and not an endpoint.
qs::Result<Endpoint> loadEndpoint(qs::core::App& app, std::string_view id) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId("qs_webhooks"));
  QS_ASSIGN_OR_RETURN(auto record, app.FindFirstRecordByData(collection, "endpointId", qs::Any(std::string(id))));
  Endpoint e;
  e.RecordID = record->Id;
  e.ID = record->GetString("endpointId");
  e.Name = record->GetString("name");
  // Only copied, not tested: a disabled endpoint loads as well, and the caller has to look at the
  // flag.
  e.Enabled = record->GetBool("enabled");
  e.Provider = record->GetString("provider");
  e.SpecHash = record->GetString("specHash");
  // Without the flag the secret stays empty, and validateWebhookSecret at the end decides whether
  // the provider accepts that.
  if (record->GetBool("secretConfigured")) {
    auto secret = openWebhookSecret(sealkey::keysOf(app), record->GetString("secret"));
    if (!secret) return qs::fail(qs::Error::wrap("secret", secret.error()));
    e.Secret = std::move(*secret);
  }
  // An outbound row gives the same error as a query without a result, so to the caller it is
  // simply not an inbound endpoint.
  if (record->GetString("direction") != "inbound") return qs::fail(qs::sqldb::ErrNoRows);
  auto config = decodeEndpointConfig(storedConfigJSON(*record));
  if (!config) return qs::fail(qs::Error::wrap("config", config.error()));
  e.Config = std::move(*config);
  QS_TRY(validateEndpoint(e));
  QS_TRY(validateWebhookSecret(e.Provider, e.Secret));
  return e;
}

// Tries a full load of each inbound endpoint, disabled ones included, which also opens each
// configured secret. The order by id keeps the report stable between runs.
qs::Result<std::vector<UnloadableEndpoint>> unloadableEndpoints(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(auto rows,
                      db->NewQuery("SELECT endpointId FROM qs_webhooks WHERE direction = 'inbound' ORDER BY endpointId")
                          .All());
  std::vector<UnloadableEndpoint> out;
  for (const auto& row : rows) {
    const std::string id = row["endpointId"].toText();
    // A failed load becomes an entry in the result and the loop goes on; only a failure to open
    // the database or list the rows fails the call itself.
    if (auto e = loadEndpoint(app, id); !e) out.push_back(UnloadableEndpoint{id, e.error()});
  }
  return out;
}

}  // namespace tavix::appwebhook
