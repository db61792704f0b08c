#include "internal/appcron/job.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace tavix::appcron {

namespace {

namespace json = qs::json;
using boost::json::value;

// Returns ok for whatever JSON value it gets; the Status is there to fit the reader tables beside
// readers that can fail.
qs::Status readAny(const value& v, qs::Any& out) {
  out = json::toAny(v);
  return qs::ok();
}

// An explicit null clears `out`, which gives the same result as a missing key. An object is read
// into a local first, so a failed read leaves `out` unchanged.
qs::Status readSet(const value& v, std::optional<cronSet>& out) {
  if (v.is_null()) {
    out.reset();
    return qs::ok();
  }
  cronSet set;
  QS_TRY(json::readObject(v, "set", "cronSet",
                          {
                              {"field", [&](const value& x) { return json::readString(x, "field", set.field); }},
                              {"value", [&](const value& x) { return readAny(x, set.value); }},
                          }));
  out = std::move(set);
  return qs::ok();
}

// Null gives an empty list, while any other value that is not an array is an error. When an
// element fails, the earlier ones stay in `out`, but the error makes decodeAction discard the
// whole struct.
qs::Status readInsertValues(const value& v, std::vector<insertValue>& out) {
  out.clear();
  if (v.is_null()) return qs::ok();
  if (!v.is_array()) return qs::fail(json::cannotRead(v, "values", "[]insertValue"));
  for (const auto& item : v.as_array()) {
    insertValue iv;
    QS_TRY(json::readObject(item, "values", "insertValue",
                            {
                                {"field", [&](const value& x) { return json::readString(x, "field", iv.field); }},
                                {"value", [&](const value& x) { return readAny(x, iv.value); }},
                                {"from", [&](const value& x) { return json::readString(x, "from", iv.from); }},
                            }));
    out.push_back(std::move(iv));
  }
  return qs::ok();
}

// Reads the shape without judging the content: an unknown type or a blank recipient passes here.
// For record-triggered jobs checkEventJob refuses those later.
qs::Status readActionItem(const value& v, actionItem& a) {
  return json::readObject(
      v, "actions", "actionItem",
      {
          {"type", [&](const value& x) { return json::readString(x, "type", a.type); }},
          {"set", [&](const value& x) { return readSet(x, a.set); }},
          {"to", [&](const value& x) { return json::readString(x, "to", a.to); }},
          {"subject", [&](const value& x) { return json::readString(x, "subject", a.subject); }},
          {"body", [&](const value& x) { return json::readString(x, "body", a.body); }},
          {"collection", [&](const value& x) { return json::readString(x, "collection", a.collection); }},
          {"values", [&](const value& x) { return readInsertValues(x, a.values); }},
      });
}

qs::Status readActionItems(const value& v, std::vector<actionItem>& out) {
  out.clear();
  if (v.is_null()) return qs::ok();
  if (!v.is_array()) return qs::fail(json::cannotRead(v, "actions", "[]actionItem"));
  for (const auto& item : v.as_array()) {
    actionItem a;
    QS_TRY(readActionItem(item, a));
    out.push_back(std::move(a));
  }
  return qs::ok();
}

qs::Status readParams(const value& v, qs::Any::Map& out) {
  if (v.is_null()) {
    out.clear();
    return qs::ok();
  }
  if (!v.is_object()) return qs::fail(json::cannotRead(v, "params", "map[string]interface {}"));
  for (const auto& [key, item] : v.as_object()) out[std::string(key)] = json::toAny(item);
  return qs::ok();
}

// Blank text is not valid JSON, so it becomes null before the parser sees it, and the decoders
// then leave their structs at the defaults.
qs::Result<value> parseField(std::string_view text) {
  if (qs::textfmt::trimSpace(text).empty()) return value(nullptr);
  return json::parse(text);
}

// The JSON text a json field holds ("null" when it holds nothing).
std::string jsonFieldText(const qs::core::Record& record, std::string_view key) {
  const qs::Any v = record.Get(key);
  if (const auto* raw = qs::types::objectValue<qs::types::JSONRaw>(v)) return raw->String();
  // A string is taken to be JSON text already. Marshalling it would add quotes and turn the object
  // inside into a plain JSON string.
  if (v.isString()) return v.asString();
  auto encoded = json::marshal(v);
  return encoded ? *encoded : std::string("null");
}

}  // namespace

// Keys missing from the text keep the defaults, so "{}" gives zero days and no actions. A value of
// the wrong type fails, but number ranges are not checked here.
qs::Result<cronAction> decodeAction(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto doc, parseField(text));
  cronAction a;
  QS_TRY(json::readObject(
      doc, "", "cronAction",
      {
          {"dateField", [&](const value& x) { return json::readString(x, "dateField", a.dateField); }},
          {"olderThanDays", [&](const value& x) { return json::readInt(x, "olderThanDays", a.olderThanDays); }},
          {"maxPerRun", [&](const value& x) { return json::readInt(x, "maxPerRun", a.maxPerRun); }},
          {"actions", [&](const value& x) { return readActionItems(x, a.actions); }},
      }));
  return a;
}

qs::Result<cronCompiled> decodeCompiled(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto doc, parseField(text));
  cronCompiled c;
  QS_TRY(json::readObject(
      doc, "", "cronCompiled",
      {
          {"backend", [&](const value& x) { return json::readString(x, "backend", c.backend); }},
          {"filter", [&](const value& x) { return json::readString(x, "filter", c.filter); }},
          {"params", [&](const value& x) { return readParams(x, c.params); }},
          {"sort", [&](const value& x) { return json::readString(x, "sort", c.sort); }},
          {"cutoffParam", [&](const value& x) { return json::readString(x, "cutoffParam", c.cutoffParam); }},
      }));
  return c;
}

qs::Result<cronJob> jobFromRecord(const qs::core::Record& record) {
  cronJob job;
  job.recordId = record.Id;
  job.JobID = record.GetString("jobId");
  job.Name = record.GetString("name");
  job.Collection = record.GetString("collection");
  job.Schedule = record.GetString("schedule");
  job.JitterMinutes = record.GetInt("jitterMinutes");
  job.SpecHash = record.GetString("specHash");

  auto action = decodeAction(jsonFieldText(record, "action"));
  // The prefix tells the caller which JSON field was bad, as in "action: ...". Both JSON fields
  // are decoded before the schedule is checked, so their errors win when a row has several.
  if (!action) return qs::fail(qs::Error::wrap("action", action.error()));
  job.Action = std::move(*action);
  auto compiled = decodeCompiled(jsonFieldText(record, "compiled"));
  if (!compiled) return qs::fail(qs::Error::wrap("compiled", compiled.error()));
  job.Compiled = std::move(*compiled);

  static constexpr std::string_view kSchedules[] = {"hourly", "daily", "weekly", "monthly", "on-create", "on-update"};
  // The match is exact, so "Daily" is refused. An unknown name has to stop here, because
  // placedExpr would place it as if it were daily.
  if (std::ranges::find(kSchedules, job.Schedule) == std::end(kSchedules)) {
    return qs::fail(fmt::format("disallowed schedule {}", qs::textfmt::quote(job.Schedule)));
  }
  // placedExpr takes the hash modulo jitter + 1, so 59 gives minutes 0 to 59 and a larger value
  // could give a minute outside the hour.
  if (job.JitterMinutes < 0 || job.JitterMinutes > 59) return qs::fail("jitterMinutes must be between 0 and 59");
  // These jobs run when a record is saved and get no cron expression, so a jitter would have
  // nothing to act on.
  if (job.recordTriggered() && job.JitterMinutes != 0) {
    return qs::fail("record-triggered jobs cannot use jitterMinutes");
  }
  return job;
}

bool allowedCollectionName(std::string_view name) {
  static const RE2 identifier("[a-zA-Z][a-zA-Z0-9_]*");
  static const RE2 autoNamed("qsc_[0-9]+");
  // FullMatch covers the whole name, so "ta-sks" and "tasks " fail. "qsc_123" is refused as
  // auto-named, while "qsc_x" passes because the second pattern wants digits up to the end.
  if (!RE2::FullMatch(name, identifier) || RE2::FullMatch(name, autoNamed)) return false;
  // Lowering the name first makes "QS_things" fail just like "qs_things".
  if (qs::textfmt::toLowerAscii(name).starts_with("qs_")) return false;
  return !name.starts_with('_');
}

}  // namespace tavix::appcron
