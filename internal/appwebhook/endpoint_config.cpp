// Reading an endpoint configuration from its stored JSON.

#include <boost/json.hpp>

#include "framework/tools/json/typed_shape.h"
#include "internal/appwebhook/endpoint.h"

namespace tavix::appwebhook {

namespace {

namespace bj = boost::json;
using qs::json::Member;

// A raw JSON member: its text, JSON null included ("null"), which a
// condition may test for and a fixed value may write; only a member left
// out stays "" (and a null beside a pointer, below).
qs::Status readRaw(const bj::value& v, std::string& out) {
  // The text is compact JSON and keeps its type: the string ok is held with its quotes as "ok",
  // the number 1 as 1. HTML escaping is off, so characters such as < and & stay as written.
  QS_ASSIGN_OR_RETURN(out, qs::json::marshal(v, qs::json::WriteOptions{.escapeHTML = false}));
  return qs::ok();
}

// Serves both the items of signingString and the part inside timestamp; field is the caller's key,
// passed on to name the place in an error. Several members in one part are all read without
// complaint here.
qs::Status readSigningPart(const bj::value& v, std::string_view field, SigningPart& p) {
  return qs::json::readObject(
      v, field, "appwebhook.signingPart",
      {Member{"literal", [&](const bj::value& x) { return qs::json::readOptString(x, "literal", p.Literal); }},
       Member{"body", [&](const bj::value& x) { return qs::json::readBool(x, "body", p.Body); }},
       Member{"header", [&](const bj::value& x) { return qs::json::readString(x, "header", p.Header); }},
       Member{"query", [&](const bj::value& x) { return qs::json::readString(x, "query", p.Query); }},
       Member{"url", [&](const bj::value& x) { return qs::json::readBool(x, "url", p.URL); }},
       Member{"formParamsSorted",
              [&](const bj::value& x) { return qs::json::readBool(x, "formParamsSorted", p.FormParamsSorted); }}});
}

// Shared by the signing parts, actions, values and responses. Items keep their order in the JSON,
// and the first item that cannot be read ends the loop with its error, leaving the earlier items
// in out.
template <class T, class F>
qs::Status readList(const bj::value& v, std::string_view field, std::vector<T>& out, F readItem) {
  // A null list reads as an empty one, so "actions":null gives the same result as "actions":[].
  if (v.is_null()) {
    out.clear();
    return qs::ok();
  }
  // A lone object or string is not taken as a list of one; it is refused with an error that names
  // the field.
  if (!v.is_array()) return qs::fail(qs::json::cannotRead(v, field, "array"));
  out.clear();
  for (const auto& item : v.get_array()) {
    // A fresh item each time, so a member left out of one entry takes its default and not the
    // value of the entry before.
    T t;
    QS_TRY(readItem(item, t));
    out.push_back(std::move(t));
  }
  return qs::ok();
}

// Copies the members without checking that they suit the type. Whether a type fits the provider is
// a matter for validateEndpoint, which needs the whole endpoint to decide.
qs::Status readVerification(const bj::value& v, Verification& out) {
  return qs::json::readObject(
      v, "verification", "appwebhook.verification",
      {Member{"type", [&](const bj::value& x) { return qs::json::readString(x, "type", out.Type); }},
       Member{"header", [&](const bj::value& x) { return qs::json::readString(x, "header", out.Header); }},
       Member{"prefix", [&](const bj::value& x) { return qs::json::readString(x, "prefix", out.Prefix); }},
       Member{"encoding", [&](const bj::value& x) { return qs::json::readString(x, "encoding", out.Encoding); }},
       Member{"algorithm", [&](const bj::value& x) { return qs::json::readString(x, "algorithm", out.Algorithm); }},
       Member{"signingString",
              [&](const bj::value& x) {
                // The lambda supplies the field name, since readList calls its reader with just
                // the value and the item.
                return readList(x, "signingString", out.SigningString, [](const bj::value& i, SigningPart& p) {
                  return readSigningPart(i, "signingString", p);
                });
              }},
       Member{"timestamp",
              [&](const bj::value& x) -> qs::Status {
                // Null means no timestamp, the same as leaving the key out.
                if (x.is_null()) {
                  out.Timestamp.reset();
                  return qs::ok();
                }
                // Filled as a local and moved into place at the end, so a failed read leaves
                // out.Timestamp as it was.
                TimestampSpec t;
                QS_TRY(qs::json::readObject(
                    x, "timestamp", "appwebhook.timestampSpec",
                    {Member{"part", [&](const bj::value& y) { return readSigningPart(y, "part", t.Part); }},
                     Member{"maxAgeSeconds", [&](const bj::value& y) {
                              return qs::json::readInt(y, "maxAgeSeconds", t.MaxAgeSeconds);
                            }}}));
                out.Timestamp = std::move(t);
                return qs::ok();
              }},
       Member{"signedUrl", [&](const bj::value& x) { return qs::json::readString(x, "signedUrl", out.SignedURL); }}});
}

// Path and Value are optional because "" is a real setting for them, distinct from a missing key.
// More than one member may be filled here: {"path":"/id","header":"X-Id"} decodes with both, and
// validateEndpoint then refuses it.
qs::Status readSource(const bj::value& v, std::string_view field, Source& s) {
  return qs::json::readObject(
      v, field, "appwebhook.source",
      {Member{"path", [&](const bj::value& x) { return qs::json::readOptString(x, "path", s.Path); }},
       Member{"header", [&](const bj::value& x) { return qs::json::readString(x, "header", s.Header); }},
       Member{"bodySha256", [&](const bj::value& x) { return qs::json::readBool(x, "bodySha256", s.BodySHA256); }},
       Member{"value", [&](const bj::value& x) { return qs::json::readOptString(x, "value", s.Value); }}});
}

// A null value beside a pointer reads as no value, as declarations that
// carry both keys were always read: only a value alone may be JSON null.
void dropNullBesideFrom(const std::optional<std::string>& from, std::string& value) {
  // This compares raw JSON text, so it matches the JSON null alone. The JSON string "null" is held
  // with its quotes, six characters, and is kept.
  if (from && value == "null") value.clear();
}

qs::Status readValueSpec(const bj::value& v, ValueSpec& out) {
  QS_TRY(qs::json::readObject(
      v, "values", "appwebhook.valueSpec",
      {Member{"field", [&](const bj::value& x) { return qs::json::readString(x, "field", out.Field); }},
       Member{"from", [&](const bj::value& x) { return qs::json::readOptString(x, "from", out.From); }},
       Member{"value", [&](const bj::value& x) { return readRaw(x, out.Value); }}}));
  // Must wait until the whole object is read, as value may come before from.
  // {"value":null,"from":"/a"} first gives Value "null" and then, with From set, "". With
  // {"value":null,"from":null} From stays unset and Value stays "null", a fixed null to write.
  dropNullBesideFrom(out.From, out.Value);
  return qs::ok();
}

// Reads the members of all action types into one struct. A function action with values therefore
// decodes, and it is validateEndpoint that turns it down.
qs::Status readAction(const bj::value& v, ActionSpec& out) {
  return qs::json::readObject(
      v, "actions", "appwebhook.actionSpec",
      {Member{"type", [&](const bj::value& x) { return qs::json::readString(x, "type", out.Type); }},
       Member{"collection", [&](const bj::value& x) { return qs::json::readString(x, "collection", out.Collection); }},
       Member{"functionId", [&](const bj::value& x) { return qs::json::readString(x, "functionId", out.FunctionID); }},
       Member{"match",
              [&](const bj::value& x) -> qs::Status {
                // A null match is the same as none. The difference between absent and present
                // counts later: an insert may not have a match, while an update needs one.
                if (x.is_null()) {
                  out.Match.reset();
                  return qs::ok();
                }
                MatchSpec m;
                QS_TRY(qs::json::readObject(
                    x, "match", "appwebhook.matchSpec",
                    {Member{"field", [&](const bj::value& y) { return qs::json::readString(y, "field", m.Field); }},
                     Member{"from", [&](const bj::value& y) { return qs::json::readString(y, "from", m.From); }}}));
                out.Match = std::move(m);
                return qs::ok();
              }},
       Member{"values", [&](const bj::value& x) { return readList(x, "values", out.Values, readValueSpec); }}});
}

// The nested when and body objects are flattened into the When and Body fields of one
// ResponseSpec.
qs::Status readResponse(const bj::value& v, ResponseSpec& out) {
  return qs::json::readObject(
      v, "responses", "appwebhook.responseSpec",
      {Member{"when",
              [&](const bj::value& x) {
                return qs::json::readObject(
                    x, "when", "appwebhook.responseCondition",
                    {Member{"path", [&](const bj::value& y) { return qs::json::readString(y, "path", out.WhenPath); }},
                     Member{"equals", [&](const bj::value& y) { return readRaw(y, out.WhenEquals); }}});
              }},
       Member{"status", [&](const bj::value& x) { return qs::json::readInt(x, "status", out.Status); }},
       Member{"contentType",
              [&](const bj::value& x) { return qs::json::readString(x, "contentType", out.ContentType); }},
       Member{"body", [&](const bj::value& x) -> qs::Status {
                QS_TRY(qs::json::readObject(
                    x, "body", "appwebhook.responseBody",
                    {Member{"from", [&](const bj::value& y) { return qs::json::readOptString(y, "from", out.BodyFrom); }},
                     Member{"value", [&](const bj::value& y) { return readRaw(y, out.BodyValue); }}}));
                // As for action values, this runs once both keys of body are read. The condition's
                // equals gets no such treatment, so a null there stays a value to test for.
                dropNullBesideFrom(out.BodyFrom, out.BodyValue);
                return qs::ok();
              }}});
}

}  // namespace

// Reports errors of JSON syntax and shape only: {"events":"push"} fails because a string is no
// list, but an empty actions list passes. Keys left out keep the defaults of EndpointConfig, so
// the result must still go through validateEndpoint before it is relied on.
qs::Result<EndpointConfig> decodeEndpointConfig(std::string_view json) {
  // The parsed document lives just for this call. The readers copy what they need into strings,
  // numbers and lists owned by c.
  QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(json));
  EndpointConfig c;
  QS_TRY(qs::json::readObject(
      doc, "", "appwebhook.endpointConfig",
      {Member{"events", [&](const bj::value& x) { return qs::json::readStrings(x, "events", c.Events); }},
       Member{"verification", [&](const bj::value& x) { return readVerification(x, c.Verification); }},
       Member{"bodyMode", [&](const bj::value& x) { return qs::json::readString(x, "bodyMode", c.BodyMode); }},
       Member{"eventId", [&](const bj::value& x) { return readSource(x, "eventId", c.EventID); }},
       Member{"eventType", [&](const bj::value& x) { return readSource(x, "eventType", c.EventType); }},
       Member{"actions", [&](const bj::value& x) { return readList(x, "actions", c.Actions, readAction); }},
       Member{"responses", [&](const bj::value& x) { return readList(x, "responses", c.Responses, readResponse); }}}));
  return c;
}

}  // namespace tavix::appwebhook
