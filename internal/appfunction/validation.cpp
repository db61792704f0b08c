/*
 * Checks function declarations in three layers: single triggers, one whole definition, and the set
 * of definitions deployed together. validateTrigger returns a text key that validateDefinition
 * uses to find duplicates, and validateDefinition recomputes the spec hash so that a declaration
 * cannot differ from the hash it carries. validateFunctionGraph covers what one definition cannot
 * show: the total of secrets, grants to absent or disabled functions, and call cycles. The first
 * broken rule ends a check and supplies its error text.
 */
#include "internal/appfunction/validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <re2/re2.h>

#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::appfunction {

namespace {

// The whole-string patterns of declarations, compiled once.
struct Patterns {
  // One letter and up to 62 more characters, so 1 to 63 in all.
  RE2 functionId{"^[a-z][a-z0-9-]{0,62}$"};
  RE2 collectionName{"^[a-zA-Z][a-zA-Z0-9_]*$"};
  RE2 secretName{"^[A-Z][A-Z0-9_]{0,63}$"};
  RE2 hash{"^[0-9a-f]{64}$"};
  // Accepts functions/mail/send.tsx; src/a.js fails on both the directory and the extension.
  RE2 entryPath{R"(^functions/(?:[A-Za-z0-9._-]+/)*[A-Za-z0-9._-]+\.tsx?$)"};
  // Needs at least two labels, so "intranet" fails. A label has 1 to 63 characters and neither
  // starts nor ends with a hyphen.
  RE2 fetchHost{R"(^(?i:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+)$)"};
};

const Patterns& patterns() {
  // Built on first use; the language makes this initialisation happen once even when threads race
  // for it.
  static const Patterns p;
  return p;
}

bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// The names checked here are ASCII by their patterns.
std::string lower(std::string_view s) { return qs::textfmt::toLowerAscii(s); }

std::string joinTexts(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

bool ipLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool allowedFetchHost(const std::string& host) {
  // Upper case is refused rather than folded, so a host has one accepted spelling in a grant list.
  if (host != lower(host) || !matches(patterns().fetchHost, host) || ipLiteral(host)) return false;
  // A bare "localhost" already fails the pattern for want of a dot; the suffix test stops names
  // such as app.localhost.
  return host != "localhost" && !host.ends_with(".localhost");
}

// At most 50 entries, none repeated, each passing `valid`.
template <class Pred>
bool validGrantList(const StringList& list, Pred valid) {
  // An absent list passes, as an empty one does.
  if (!list) return true;
  if (list->size() > 50) return false;
  std::set<std::string_view> seen;
  for (const auto& item : *list) {
    if (!seen.insert(item).second || !valid(item)) return false;
  }
  return true;
}

qs::Status refuse(const char* text) { return qs::fail(qs::Error(text)); }

}  // namespace

bool validHash(std::string_view s) { return matches(patterns().hash, s); }
bool validSecretName(std::string_view s) { return matches(patterns().secretName, s); }

bool allowedCollection(std::string_view name) {
  if (!matches(patterns().collectionName, name) || name.starts_with("_")) return false;
  const std::string l = lower(name);
  return !l.starts_with("qs_") && !l.starts_with("qsc_");
}

qs::Result<std::string> validateTrigger(const Trigger& t) {
  if (t.Type == "http") {
    if (!oneOf(t.Auth, {"required", "optional", "public"})) return qs::fail("invalid HTTP auth");
    // Counts entries, not distinct methods: GET twice passes here and is refused by
    // validateDefinition.
    if (t.Methods.empty() || t.Methods.size() > 5) return qs::fail("invalid HTTP methods");
    for (const auto& m : t.Methods) {
      if (!oneOf(m, {"GET", "PUT", "POST", "PATCH", "DELETE"})) return qs::fail("invalid HTTP method");
    }
    return "http:" + joinTexts(t.Methods) + ":" + t.Auth;
  }
  if (t.Type == "record") {
    if (!allowedCollection(t.Collection) || t.Events.empty() || t.Events.size() > 3) {
      return qs::fail("invalid record trigger");
    }
    for (const auto& e : t.Events) {
      if (!oneOf(e, {"create", "update", "delete"})) return qs::fail("invalid record event");
    }
    return "record:" + t.Collection + ":" + joinTexts(t.Events);
  }
  if (t.Type == "schedule") {
    // The bounds also make sure that the later casts of the jitter to int lose nothing.
    if (t.JitterMinutes < 0 || t.JitterMinutes > 59) return qs::fail("invalid schedule jitter");
    if (!oneOf(t.Schedule, {"hourly", "daily", "weekly", "monthly"})) return qs::fail("invalid schedule");
    // The jitter is part of the key, so daily with 0 and daily with 3 are two different triggers.
    return "schedule:" + t.Schedule + ":" + std::to_string(t.JitterMinutes);
  }
  return qs::fail("invalid trigger type");
}

std::string functionSpecHash(const RuntimeDefinition& def) { return qs::security::SHA256Hex(specHashInput(def)); }

qs::Status validateDefinition(const RuntimeDefinition& def) {
  const auto& triggers = triggersOf(def);
  // The hash comes last, so it is computed only when the cheaper checks have passed. Content
  // edited without a new SpecHash is refused here.
  if (!matches(patterns().functionId, def.ID) || def.Name.empty() || def.Name.size() > 200 ||
      !matches(patterns().entryPath, def.Entry) || !validHash(def.BundleHash) || !validHash(def.SpecHash) ||
      triggers.size() > 20 || functionSpecHash(def) != def.SpecHash) {
    return refuse("invalid function identity");
  }
  std::set<std::string> keys;
  std::set<std::string> httpMethods;
  bool background = false;
  for (const auto& t : triggers) {
    auto key = validateTrigger(t);
    // Invalid triggers stop here, so the else branch below is reached by record and schedule
    // triggers only.
    if (!key || !keys.insert(*key).second) return refuse("invalid or duplicate trigger");
    if (t.Type == "http") {
      for (const auto& m : t.Methods) {
        // The set spans all http triggers of the function, so a method is refused whether it
        // recurs in another trigger or within the same one.
        if (!httpMethods.insert(m).second) return refuse("HTTP method has multiple auth policies");
      }
    } else {
      background = true;
    }
  }
  const auto& db = def.Caps.Database;
  if (!oneOf(db.Mode, {"none", "caller", "service"})) return refuse("invalid database mode");
  // One record or schedule trigger is enough to rule out this mode, even beside http triggers.
  if (background && db.Mode == "caller") return refuse("background function cannot use caller authority");
  if (db.Mode == "none" && db.Collections && !db.Collections->empty()) {
    return refuse("database collections without authority");
  }
  const bool grantsValid =
      validGrantList(db.Collections, [](const std::string& c) { return allowedCollection(c); }) &&
      validGrantList(def.Caps.Secrets, [](const std::string& s) { return validSecretName(s); }) &&
      validGrantList(def.Caps.Fetch, allowedFetchHost) &&
      validGrantList(def.Caps.Functions, [&](const std::string& f) {
        // Refuses a function that grants itself; longer loops are left to validateFunctionGraph.
        return matches(patterns().functionId, f) && f != def.ID;
      });
  if (!grantsValid) return refuse("invalid capability grant");
  const auto& lim = def.Lim;
  // Zero passes for both limits. Otherwise the timeout may go up to 60 and memory must lie from 16
  // to 128.
  if (lim.TimeoutSeconds < 0 || lim.TimeoutSeconds > 60 ||
      !(lim.MemoryMiB == 0 || (lim.MemoryMiB >= 16 && lim.MemoryMiB <= 128))) {
    return refuse("invalid function limits");
  }
  return qs::ok();
}

qs::Status validateFunctionGraph(const std::vector<RuntimeDefinition>& defs) {
  constexpr size_t kMaxSecrets = 100;
  // Counts distinct names over the whole set: a secret shared by two functions counts once.
  std::set<std::string> secrets;
  for (const auto& d : defs) {
    if (d.Caps.Secrets) secrets.insert(d.Caps.Secrets->begin(), d.Caps.Secrets->end());
  }
  if (secrets.size() > kMaxSecrets) return qs::fail("function secret count exceeds " + std::to_string(kMaxSecrets));

  // Holds pointers into `defs`, valid for this call. If an id occurs twice, the first definition
  // is kept.
  std::map<std::string, const RuntimeDefinition*, std::less<>> byId;
  for (const auto& d : defs) byId.emplace(d.ID, &d);
  for (const auto& d : defs) {
    if (!d.Caps.Functions) continue;
    for (const auto& target : *d.Caps.Functions) {
      auto it = byId.find(target);
      if (it == byId.end() || !it->second->Enabled) {
        return qs::fail("function " + qs::textfmt::quote(d.ID) + " targets missing or disabled function " +
                        qs::textfmt::quote(target));
      }
    }
  }

  enum class Mark { InProgress, Done };
  // An id without a mark has not been visited. InProgress means it lies on the path being
  // followed, Done that everything reachable from it was searched.
  std::map<std::string, Mark, std::less<>> marks;
  std::optional<std::string> cycleAt;
  // Depth-first search. For a -> b -> a it marks a, then b, and finds a still InProgress, so
  // cycleAt becomes "a". When b and c both call d, the second arrival finds d Done, which is no
  // cycle.
  std::function<void(const RuntimeDefinition&)> visit = [&](const RuntimeDefinition& d) {
    marks[d.ID] = Mark::InProgress;
    if (d.Caps.Functions) {
      for (const auto& target : *d.Caps.Functions) {
        if (cycleAt) return;
        auto mark = marks.find(target);
        if (mark != marks.end()) {
          if (mark->second == Mark::InProgress) cycleAt = target;
          continue;
        }
        if (auto next = byId.find(target); next != byId.end()) visit(*next->second);
      }
    }
    marks[d.ID] = Mark::Done;
  };
  for (const auto& d : defs) {
    // Starts from each unmarked definition, so parts of the graph that are not connected are
    // searched too.
    if (!marks.contains(d.ID)) visit(d);
    if (cycleAt) return qs::fail("function call graph contains a cycle at " + qs::textfmt::quote(*cycleAt));
  }
  return qs::ok();
}

}  // namespace tavix::appfunction
