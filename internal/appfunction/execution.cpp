/*
 * Prepares one claimed invocation, hands it to a runtime and returns the outcome. The grants are
 * narrowed to what the function still holds, then a broker is built over the invocation to answer
 * the runtime's capability calls. The daemon is used when its socket is configured, a local Deno
 * process otherwise, and a hosted app without the socket gets an error outcome. The remaining
 * functions read stored payloads and capability input, and build the first frame sent to the
 * runtime.
 */
#include "internal/appfunction/execution.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/broker.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appfunction {

namespace {

// Used when the definition has no positive memory limit.
constexpr int64_t kDefaultMemoryMiB = 128;

StringList intersect(const StringList& captured, const StringList& current) {
  // An unset captured list stays unset, which is not the same as an empty one. A set captured list
  // against an unset current one gives an empty list.
  if (!captured) return captured;
  std::vector<std::string> out;
  for (const auto& item : *captured) {
    if (current && std::find(current->begin(), current->end(), item) != current->end()) out.push_back(item);
  }
  return out;
}

}  // namespace

ExecutionResult executionFailure(std::string code, std::string message, bool permanent) {
  ExecutionResult r;
  r.Code = std::move(code);
  r.Message = std::move(message);
  r.Permanent = permanent;
  return r;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one of nothing but white space look the same to callers.
  return v ? std::string(qs::textfmt::trimSpace(v)) : std::string();
}

Capabilities intersectCapabilities(const Capabilities& captured, const Capabilities& current) {
  Capabilities out;
  // Modes are compared for equality and not ranked: "caller" against "service" gives "none" and
  // leaves the collections unset, even if both lists name the same ones.
  if (captured.Database.Mode == current.Database.Mode) {
    out.Database.Mode = captured.Database.Mode;
    out.Database.Collections = intersect(captured.Database.Collections, current.Database.Collections);
  } else {
    out.Database.Mode = "none";
  }
  out.Secrets = intersect(captured.Secrets, current.Secrets);
  out.Fetch = intersect(captured.Fetch, current.Fetch);
  out.Email = captured.Email && current.Email;
  out.Functions = intersect(captured.Functions, current.Functions);
  return out;
}

// With no timeout set, HTTP runs get 10 seconds and others 30. A timeout of 45 gives 10 for HTTP
// and 45 otherwise, and 90 is cut to 60.
std::chrono::seconds wallTimeLimit(const Definition& def, bool httpMode) {
  int64_t s = def.Lim.TimeoutSeconds;
  if (s <= 0) s = httpMode ? 10 : 30;
  if (httpMode) s = std::min<int64_t>(s, 10);
  return std::chrono::seconds(std::min<int64_t>(s, 60));
}

qs::Result<InvocationPayload> parsePayload(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto parsed, qs::json::parse(text));
  if (!parsed.is_object()) return qs::fail("invocation payload is not an object");
  const auto& o = parsed.get_object();
  InvocationPayload p;
  // The event may be any JSON value; a missing one leaves it null.
  if (auto it = o.find("event"); it != o.end()) p.Event = qs::json::toAny(it->value());
  for (auto [key, slot] : {std::pair{"request", &p.Request}, std::pair{"auth", &p.Auth}}) {
    auto it = o.find(key);
    // A missing key and an explicit null both leave the slot unset; any other value that is not an
    // object fails the whole payload.
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_object()) return qs::fail(fmt::format("invocation payload {} is not an object", key));
    *slot = qs::json::toAny(it->value()).asMap();
  }
  if (auto it = o.find("webhookLineage"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return qs::fail("invocation payload webhookLineage is not a list");
    for (const auto& v : it->value().get_array()) {
      if (!v.is_string()) return qs::fail("invocation payload webhookLineage is not a list of texts");
      p.WebhookLineage.emplace_back(v.get_string());
    }
  }
  return p;
}

qs::Result<qs::Any::Map> objectFromRaw(std::string_view raw) {
  if (qs::textfmt::trimSpace(raw).empty()) return qs::Any::Map{};
  QS_ASSIGN_OR_RETURN(auto parsed, qs::json::parse(raw));
  if (parsed.is_null()) return qs::Any::Map{};
  if (!parsed.is_object()) return qs::fail("capability input is not an object");
  return qs::json::toAny(parsed).asMap();
}

std::string appSlug(const qs::core::App& app) {
  std::string slug = envTrimmed("TAVIX_APP_SLUG");
  if (!slug.empty()) return slug;
  std::filesystem::path dir = std::filesystem::path(app.DataDir()).lexically_normal();
  // A trailing slash leaves the path without a file name, so it is dropped first. Both
  // "/srv/shop/data" and "/srv/shop/data/" then give "shop".
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.parent_path().filename().string();
}

std::string invokeFrame(const Invocation& inv, int64_t timeoutSeconds, int64_t memoryMiB,
                        const std::optional<std::string>& daemonSlug) {
  qs::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string(daemonSlug ? "invoke-request" : "invoke");
  w.key("invocation");
  w.beginObject();
  w.key("attempt");
  w.integer(inv.Attempt);
  w.key("id");
  w.string(inv.InvocationID);
  qs::json::writeStrings(w, "lineage", inv.Lineage.Functions);
  w.key("scheduledAt");
  w.string(formatRFC3339Nano(std::chrono::system_clock::now()));
  w.key("trigger");
  w.string(inv.Trigger);
  w.endObject();
  auto raw = [&](std::string_view key, const qs::Any& v) {
    auto encoded = qs::json::marshal(v);
    w.key(key);
    // A value that cannot be encoded is sent as null, so the frame stays valid JSON.
    w.raw(encoded ? *encoded : "null");
  };
  // A null event is left out of the frame, while a missing request or auth is written as null.
  if (!inv.Payload.Event.isNull()) raw("event", inv.Payload.Event);
  raw("request", inv.Payload.Request ? qs::Any(*inv.Payload.Request) : qs::Any());
  raw("auth", inv.Payload.Auth ? qs::Any(*inv.Payload.Auth) : qs::Any());
  if (daemonSlug) {
    // The slug and the bundle hash go to the daemon alone, and an empty one is left out.
    if (!daemonSlug->empty()) {
      w.key("slug");
      w.string(*daemonSlug);
    }
    if (!inv.BundleHash.empty()) {
      w.key("bundleHash");
      w.string(inv.BundleHash);
    }
  }
  w.key("timeoutSeconds");
  w.integer(timeoutSeconds);
  w.key("memoryMiB");
  w.integer(memoryMiB);
  w.endObject();
  std::string out = w.take();
  // Frames are separated by line feeds, so the reader waits for this one.
  out += '\n';
  return out;
}

ExecutionResult executeInvocation(const ExecContext& parent, qs::core::App& app, Invocation& inv, bool httpMode,
                                  const DefinitionLookup& definitions) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = wallTimeLimit(inv.CurrentDefinition, httpMode);
  // The earlier of the two deadlines holds, so a caller can shorten the wall time but not extend
  // it.
  ExecContext ctx{std::min(parent.deadline, start + limit), parent.stop};

  // Must happen before the broker is built from the invocation, so that a grant withdrawn since
  // the enqueue is already gone.
  inv.CapturedCapabilities = intersectCapabilities(inv.CapturedCapabilities, inv.CurrentDefinition.Caps);
  CapabilityBroker broker(app, inv, definitions);
  const int64_t memory = inv.CurrentDefinition.Lim.MemoryMiB > 0 ? inv.CurrentDefinition.Lim.MemoryMiB : kDefaultMemoryMiB;

  ExecutionResult outcome;
  const std::string socket = envTrimmed("TAVIX_FUNCTIOND_SOCKET");
  if (!socket.empty()) {
    // A configured socket takes precedence, hosted or not. Without one a hosted app gets a failure
    // here and never reaches the local runtime below.
    outcome = runThroughDaemon(ctx, app, inv, broker, socket, limit.count(), memory);
  } else if (sealkey::hosted()) {
    outcome.Code = "runtime-unavailable";
    outcome.Message = "The isolated function dispatcher is unavailable.";
  } else {
    outcome = runDenoDirect(ctx, app, inv, broker, limit.count(), memory);
  }
  outcome.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Fills in the timeout only for an outcome that neither succeeded nor has a code of its own, so
  // a result that arrived just before the deadline is kept.
  if (ctx.ended() && outcome.Code.empty() && !outcome.OK) {
    outcome.Code = "timeout";
    outcome.Message = "Function exceeded its wall-time limit.";
  }
  return outcome;
}

}  // namespace tavix::appfunction
