/*
 * Turns one line from a runtime into a frame, and a capability's outcome into the line sent back.
 * Decoding goes through small readers that share one convention: a missing or null member leaves
 * the field's default and counts as success, while a member of another type fails the whole frame.
 * Unknown members are ignored, and the frame's type is not checked against a list, so a caller has
 * to refuse the kinds it does not handle.
 */
#include "internal/appfunction/runtime_frame.h"

#include <algorithm>

#include <boost/json.hpp>

#include "framework/tools/cast/cast.h"
#include "framework/tools/json/json.h"

namespace tavix::appfunction {

namespace json = boost::json;

namespace {

constexpr qs::Sentinel ErrMalformedFrame{"runtime emitted a malformed frame"};

bool readText(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool readBool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

bool readInt(const json::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (it->value().is_int64()) out = it->value().get_int64();
  else if (it->value().is_uint64()) out = static_cast<int64_t>(std::min<uint64_t>(it->value().get_uint64(), INT64_MAX));
  // A runtime may send any number: past the integer range it saturates.
  else if (it->value().is_double()) out = qs::cast::ToInt(qs::Any(it->value().get_double()));
  else return false;
  return true;
}

// May leave the error half filled when a later member has the wrong type; decodeFrame then drops
// it together with the frame.
bool readError(const json::value& v, RuntimeError& e) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return readText(o, "name", e.Name) && readText(o, "message", e.Message) && readText(o, "stack", e.Stack) &&
         readText(o, "code", e.Code) && readBool(o, "permanent", e.Permanent) &&
         readInt(o, "retryAfterSeconds", e.RetryAfterSeconds);
}

}  // namespace

qs::Result<RuntimeFrame> decodeFrame(std::string_view line) {
  auto parsed = qs::json::parse(line);
  if (!parsed || !parsed->is_object()) return qs::fail(ErrMalformedFrame);
  const auto& o = parsed->get_object();
  RuntimeFrame f;
  auto type = o.find("type");
  if (type == o.end() || !type->value().is_string()) return qs::fail(ErrMalformedFrame);
  f.Type = std::string(type->value().get_string());
  if (!readText(o, "id", f.Id) || !readText(o, "op", f.Op) || !readBool(o, "ok", f.Ok)) {
    return qs::fail(ErrMalformedFrame);
  }
  // Serialized again from the parsed value, so the runtime's spacing is lost. An explicit null
  // becomes the text "null", which keeps it apart from an absent input, left empty.
  if (auto it = o.find("input"); it != o.end()) f.Input = json::serialize(it->value());
  if (auto it = o.find("response"); it != o.end()) f.Response = qs::json::toAny(it->value());
  // A null error counts as no error, so a frame may carry the key on success as well.
  if (auto it = o.find("error"); it != o.end() && !it->value().is_null()) {
    RuntimeError e;
    if (!readError(it->value(), e)) return qs::fail(ErrMalformedFrame);
    f.Error = std::move(e);
  }
  return f;
}

std::string capabilityResultFrame(std::string_view id, const CapabilityOutcome& outcome) {
  qs::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string("capability-result");
  if (!id.empty()) {
    w.key("id");
    w.string(id);
  }
  // "ok" is written only on success; a failed outcome is told by its "error" object, and its value
  // is not sent.
  if (!outcome.Error) {
    w.key("ok");
    w.boolean(true);
    if (!outcome.Value.isNull()) {
      auto encoded = qs::json::marshal(outcome.Value);
      w.key("value");
      // A value that cannot be encoded goes out as null, so the frame stays valid JSON and the
      // call still gets an answer.
      w.raw(encoded ? *encoded : "null");
    }
  } else {
    w.key("error");
    w.beginObject();
    w.key("name");
    w.string("CapabilityError");
    w.key("message");
    w.string(outcome.Error->Message);
    w.key("code");
    w.string(outcome.Error->Code);
    if (outcome.Error->Permanent) {
      w.key("permanent");
      w.boolean(true);
    }
    w.endObject();
  }
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

}  // namespace tavix::appfunction
