/*
 * Reads definitions, capabilities, limits and quotas from JSON and writes them back as compact
 * text. Reading goes through readShape, which pairs keys with closures that fill the members, and
 * the options are handed down so that strictness reaches nested objects. Writing a definition goes
 * through writeSpecMembers, which definitionJSON and specHashInput share, so a change there to key
 * order, left-out members or null handling also changes the text that is hashed. Absent optional
 * lists are null in both directions and empty ones are [].
 */
#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/definition.h"

namespace tavix::appfunction {

namespace bj = boost::json;
using qs::json::Member;

namespace {

// readObject, refusing in strict mode any key that names no member.
qs::Status readShape(const bj::value& v, std::string_view field, std::string_view type,
                     const std::vector<Member>& members, ReadOptions opts) {
  // Checks the keys of this level before any member is read; nested objects are checked when their
  // own closure calls readShape. With {"limits":{"timeoutSeconds":1,"cpu":2}} the outer check
  // passes and "cpu" is refused inside readLimits, so the output may be partly filled on failure.
  // Values that are not objects go straight to readObject.
  if (opts.strict && v.is_object()) {
    for (const auto& item : v.get_object()) {
      const std::string_view key(item.key().data(), item.key().size());
      bool known = false;
      for (const auto& m : members) known = known || qs::textfmt::equalFold(m.key, key);
      if (!known) return qs::fail(qs::Error("json: unknown field " + qs::json::quoteString(key)));
    }
  }
  return qs::json::readObject(v, field, type, members);
}

// Null makes the list absent, while [] gives a list that is present and empty. Items are gathered
// apart first, so a failed read leaves out unchanged.
qs::Status readOptStrings(const bj::value& v, std::string_view field, StringList& out) {
  if (v.is_null()) {
    out.reset();
    return qs::ok();
  }
  std::vector<std::string> items;
  QS_TRY(qs::json::readStrings(v, field, items));
  out = std::move(items);
  return qs::ok();
}

// For lists that have no absent state: null and [] both end as an empty vector.
qs::Status readPlainStrings(const bj::value& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return qs::ok();
  }
  return qs::json::readStrings(v, field, out);
}

// Accepts any member with any type: a "schedule" trigger that lists methods is read without
// complaint, as the fit between type and members is not checked here.
qs::Status readTrigger(const bj::value& v, Trigger& t, ReadOptions opts) {
  return readShape(v, "triggers", "trigger",
                   {
                       {"type", [&](const bj::value& x) { return qs::json::readString(x, "type", t.Type); }},
                       {"methods", [&](const bj::value& x) { return readPlainStrings(x, "methods", t.Methods); }},
                       {"auth", [&](const bj::value& x) { return qs::json::readString(x, "auth", t.Auth); }},
                       {"collection",
                        [&](const bj::value& x) { return qs::json::readString(x, "collection", t.Collection); }},
                       {"events", [&](const bj::value& x) { return readPlainStrings(x, "events", t.Events); }},
                       {"schedule", [&](const bj::value& x) { return qs::json::readString(x, "schedule", t.Schedule); }},
                       {"jitterMinutes",
                        [&](const bj::value& x) { return qs::json::readInt(x, "jitterMinutes", t.JitterMinutes); }},
                   },
                   opts);
}

// Writes the member even when value is empty; callers that want it left out test for that first.
void writeText(qs::json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

// The key is written in both cases, with null for absent and [] for empty, so the two give
// different hash inputs.
void writeStringList(qs::json::Writer& w, std::string_view key, const StringList& list) {
  if (!list) {
    w.key(key);
    w.null();
    return;
  }
  qs::json::writeStrings(w, key, *list);
}

// Writes a value only, so inside an object the caller writes the key first. Apart from type,
// members at their default are left out: a daily schedule with jitter 5 becomes
// {"type":"schedule","schedule":"daily","jitterMinutes":5}, and with jitter 0 the last key
// disappears.
void writeTriggers(qs::json::Writer& w, const std::optional<std::vector<Trigger>>& triggers) {
  if (!triggers) {
    w.null();
    return;
  }
  w.beginArray();
  // Keeps the declared order, so the same triggers in another order give another hash input.
  for (const auto& t : *triggers) {
    w.beginObject();
    writeText(w, "type", t.Type);
    if (!t.Methods.empty()) qs::json::writeStrings(w, "methods", t.Methods);
    if (!t.Auth.empty()) writeText(w, "auth", t.Auth);
    if (!t.Collection.empty()) writeText(w, "collection", t.Collection);
    if (!t.Events.empty()) qs::json::writeStrings(w, "events", t.Events);
    if (!t.Schedule.empty()) writeText(w, "schedule", t.Schedule);
    if (t.JitterMinutes != 0) {
      w.key("jitterMinutes");
      w.integer(t.JitterMinutes);
    }
    w.endObject();
  }
  w.endArray();
}

// Unlike triggers and limits, writes every key, also for null lists and a false email.
void writeCapabilities(qs::json::Writer& w, const Capabilities& c) {
  w.beginObject();
  w.key("database");
  w.beginObject();
  writeText(w, "mode", c.Database.Mode);
  writeStringList(w, "collections", c.Database.Collections);
  w.endObject();
  writeStringList(w, "secrets", c.Secrets);
  writeStringList(w, "fetch", c.Fetch);
  w.key("email");
  w.boolean(c.Email);
  writeStringList(w, "functions", c.Functions);
  w.endObject();
}

// 0 stands for not set and is left out: a timeout of 30 with memory 0 gives {"timeoutSeconds":30},
// and two zeros give {}.
void writeLimits(qs::json::Writer& w, const Limits& l) {
  w.beginObject();
  if (l.TimeoutSeconds != 0) {
    w.key("timeoutSeconds");
    w.integer(l.TimeoutSeconds);
  }
  if (l.MemoryMiB != 0) {
    w.key("memoryMiB");
    w.integer(l.MemoryMiB);
  }
  w.endObject();
}

// id, name, entry, enabled, triggers, capabilities, limits.
void writeSpecMembers(qs::json::Writer& w, const RuntimeDefinition& d) {
  // The caller opens and closes the object, which lets definitionJSON put recordId before these
  // members and the hashes after them. Whatever is added here becomes part of the content hash.
  writeText(w, "id", d.ID);
  writeText(w, "name", d.Name);
  writeText(w, "entry", d.Entry);
  w.key("enabled");
  w.boolean(d.Enabled);
  w.key("triggers");
  writeTriggers(w, d.Triggers);
  w.key("capabilities");
  writeCapabilities(w, d.Caps);
  w.key("limits");
  writeLimits(w, d.Lim);
}

}  // namespace

// The shared empty vector lets this return a reference when triggers are absent. Otherwise the
// reference points into def and is valid only as long as def keeps its triggers.
const std::vector<Trigger>& triggersOf(const RuntimeDefinition& def) {
  static const std::vector<Trigger> kNone;
  return def.Triggers ? *def.Triggers : kNone;
}

qs::Status readTriggers(const bj::value& v, std::optional<std::vector<Trigger>>& out, ReadOptions opts) {
  if (v.is_null()) {
    out.reset();
    return qs::ok();
  }
  if (!v.is_array()) return qs::fail(qs::json::cannotRead(v, "triggers", "[]trigger"));
  // Filled apart from out, so one bad trigger leaves the caller's list as it was.
  std::vector<Trigger> list;
  for (const auto& item : v.get_array()) {
    // Declared inside the loop, so keys that one trigger leaves out get defaults and not the
    // values of the trigger before it.
    Trigger t;
    QS_TRY(readTrigger(item, t, opts));
    list.push_back(std::move(t));
  }
  out = std::move(list);
  return qs::ok();
}

// Members are stored straight into c as they are read, so unlike readTriggers a failure can leave
// some of them already changed.
qs::Status readCapabilities(const bj::value& v, Capabilities& c, ReadOptions opts) {
  auto database = [&](const bj::value& x) {
    return readShape(x, "database", "databaseCapability",
                     {
                         {"mode", [&](const bj::value& y) { return qs::json::readString(y, "mode", c.Database.Mode); }},
                         {"collections",
                          [&](const bj::value& y) { return readOptStrings(y, "collections", c.Database.Collections); }},
                     },
                     opts);
  };
  return readShape(v, "capabilities", "capabilities",
                   {
                       {"database", database},
                       {"secrets", [&](const bj::value& x) { return readOptStrings(x, "secrets", c.Secrets); }},
                       {"fetch", [&](const bj::value& x) { return readOptStrings(x, "fetch", c.Fetch); }},
                       {"email", [&](const bj::value& x) { return qs::json::readBool(x, "email", c.Email); }},
                       {"functions", [&](const bj::value& x) { return readOptStrings(x, "functions", c.Functions); }},
                   },
                   opts);
}

qs::Status readLimits(const bj::value& v, Limits& l, ReadOptions opts) {
  return readShape(
      v, "limits", "limits",
      {
          {"timeoutSeconds", [&](const bj::value& x) { return qs::json::readInt(x, "timeoutSeconds", l.TimeoutSeconds); }},
          {"memoryMiB", [&](const bj::value& x) { return qs::json::readInt(x, "memoryMiB", l.MemoryMiB); }},
      },
      opts);
}

qs::Status readDefinition(const bj::value& v, RuntimeDefinition& d, ReadOptions opts) {
  // key is captured by value because the parameter is gone once text returns, while out refers to
  // a member of d, which outlives the read.
  auto text = [](std::string_view key, std::string& out) {
    return Member{key, [key, &out](const bj::value& x) { return qs::json::readString(x, key, out); }};
  };
  return readShape(v, "definitions", "runtimeDefinition",
                   {
                       text("recordId", d.RecordID),
                       text("id", d.ID),
                       text("name", d.Name),
                       text("entry", d.Entry),
                       {"enabled", [&](const bj::value& x) { return qs::json::readBool(x, "enabled", d.Enabled); }},
                       {"triggers", [&](const bj::value& x) { return readTriggers(x, d.Triggers, opts); }},
                       {"capabilities", [&](const bj::value& x) { return readCapabilities(x, d.Caps, opts); }},
                       {"limits", [&](const bj::value& x) { return readLimits(x, d.Lim, opts); }},
                       text("bundleHash", d.BundleHash),
                       text("specHash", d.SpecHash),
                       text("stateHash", d.StateHash),
                       {"generation",
                        [&](const bj::value& x) { return qs::json::readInt(x, "generation", d.Generation); }},
                   },
                   opts);
}

// Only reads the numbers; whether they lie in range is left to validRuntimeQuota.
qs::Status readRuntimeQuota(const bj::value& v, RuntimeQuota& q, ReadOptions opts) {
  auto number = [](std::string_view key, int64_t& out) {
    return Member{key, [key, &out](const bj::value& x) { return qs::json::readInt(x, key, out); }};
  };
  return readShape(v, "runtimeQuota", "runtimeQuota",
                   {number("functionsPerApp", q.FunctionsPerApp), number("concurrency", q.Concurrency),
                    number("queueRows", q.QueueRows), number("queueBytes", q.QueueBytes),
                    number("historyRows", q.HistoryRows), number("historyBytes", q.HistoryBytes)},
                   opts);
}

// Absent triggers give the text null, an empty list gives [].
std::string triggersJSON(const std::optional<std::vector<Trigger>>& triggers, bool escapeHTML) {
  qs::json::Writer w({.escapeHTML = escapeHTML});
  writeTriggers(w, triggers);
  return w.take();
}

std::string capabilitiesJSON(const Capabilities& caps, bool escapeHTML) {
  qs::json::Writer w({.escapeHTML = escapeHTML});
  writeCapabilities(w, caps);
  return w.take();
}

std::string limitsJSON(const Limits& limits, bool escapeHTML) {
  qs::json::Writer w({.escapeHTML = escapeHTML});
  writeLimits(w, limits);
  return w.take();
}

// bundleHash and specHash are written even when empty. This text cannot replace specHashInput,
// which has none of the outer keys.
std::string definitionJSON(const RuntimeDefinition& d) {
  qs::json::Writer w;
  w.beginObject();
  if (!d.RecordID.empty()) writeText(w, "recordId", d.RecordID);
  writeSpecMembers(w, d);
  writeText(w, "bundleHash", d.BundleHash);
  writeText(w, "specHash", d.SpecHash);
  if (!d.StateHash.empty()) writeText(w, "stateHash", d.StateHash);
  if (d.Generation != 0) {
    w.key("generation");
    w.integer(d.Generation);
  }
  w.endObject();
  return w.take();
}

// Writes all six numbers, 0 included, unlike writeLimits.
std::string runtimeQuotaJSON(const RuntimeQuota& q) {
  qs::json::Writer w;
  w.beginObject();
  const std::pair<std::string_view, int64_t> fields[] = {
      {"functionsPerApp", q.FunctionsPerApp}, {"concurrency", q.Concurrency}, {"queueRows", q.QueueRows},
      {"queueBytes", q.QueueBytes},           {"historyRows", q.HistoryRows}, {"historyBytes", q.HistoryBytes}};
  for (const auto& [key, value] : fields) {
    w.key(key);
    w.integer(value);
  }
  w.endObject();
  return w.take();
}

// The hash covers these exact bytes, so HTML escaping is fixed to off here and not left to the
// caller: a name of A&B goes in as "A&B".
std::string specHashInput(const RuntimeDefinition& d) {
  qs::json::Writer w({.escapeHTML = false});
  w.beginObject();
  writeSpecMembers(w, d);
  w.endObject();
  return w.take();
}

// The values follow the member order of RuntimeQuota: 50 functions, 1 at a time, 1000 queued rows
// in 32 MiB, 2000 history rows in 64 MiB. All members have the same type, so reordering them would
// shift the values without a compile error.
RuntimeQuota defaultRuntimeQuota() {
  return RuntimeQuota{50, 1, 1000, 33554432, 2000, 67108864};
}

// Bounds are inclusive and start at 1, so 0 never means unlimited: a concurrency of 8 passes, 0
// and 9 fail. The default of 50 functions is also the maximum.
bool validRuntimeQuota(const RuntimeQuota& q) {
  auto in = [](int64_t v, int64_t hi) { return v >= 1 && v <= hi; };
  return in(q.FunctionsPerApp, 50) && in(q.Concurrency, 8) && in(q.QueueRows, 100000) &&
         in(q.QueueBytes, 1073741824) && in(q.HistoryRows, 200000) && in(q.HistoryBytes, 2147483648LL);
}

}  // namespace tavix::appfunction
