// The deployment routes: reading the stored state and replacing it.

#include <set>

#include <boost/json.hpp>

#include "framework/tools/json/typed_shape.h"
#include "framework/tools/router/http.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/management.h"
#include "internal/appfunction/routes.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction {

namespace bj = boost::json;
namespace core = qs::core;

namespace {

// Equals 2 * 1024 * 1024; the refusal text in handleReconcile names the same limit as 2 MiB, so
// the two change together.
constexpr size_t kMaxReconcileBytes = 2097152;
// Inclusive: a list of 50 passes and 51 is refused.
constexpr size_t kMaxDefinitions = 50;

constexpr RouteRefusal kMalformed{400, "bad-reconcile", "Function state is malformed."};
constexpr RouteRefusal kInvalidState{400, "bad-reconcile", "Function state is invalid."};

// One JSON value from the front of the text; where it ended.
std::optional<std::pair<bj::value, size_t>> parseFirstValue(std::string_view body) {
  // write_some stops after the first complete value and reports how much it used, so text behind
  // that value is no error here. checkReconcileBody looks at the rest.
  bj::stream_parser parser;
  bj::error_code ec;
  const size_t used = parser.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  // A bare number such as 12 has no closing character, so the parser cannot tell that it ended
  // until finish says there is no more input. For a text cut short, finish sets the error instead.
  if (!parser.done()) {
    parser.finish(ec);
    if (ec) return std::nullopt;
  }
  return std::make_pair(parser.release(), used);
}

// Keys match without regard to case, so two spellings of one key can both be present; they are
// applied in turn and the later one wins. The error detail goes no further than
// checkReconcileBody, which answers kMalformed for any failure.
qs::Status readReconcileRequest(const bj::value& v, ReconcileRequest& req) {
  const ReadOptions strict{.strict = true};
  // Each member of the top level is read by hand, so the unknown-key check
  // runs here as it does below.
  if (v.is_object()) {
    for (const auto& item : v.get_object()) {
      const std::string_view key(item.key().data(), item.key().size());
      if (qs::textfmt::equalFold(key, "stateHash")) {
        QS_TRY(qs::json::readString(item.value(), "stateHash", req.StateHash));
      } else if (qs::textfmt::equalFold(key, "definitions")) {
        const bj::value& list = item.value();
        // A null list counts as an empty one, not as a wrong type, and drops what another spelling
        // of the key has set.
        if (list.is_null()) {
          req.Definitions.clear();
          continue;
        }
        if (!list.is_array()) return qs::fail(qs::json::cannotRead(list, "definitions", "[]runtimeDefinition"));
        req.Definitions.clear();
        for (const auto& d : list.get_array()) {
          RuntimeDefinition def;
          QS_TRY(readDefinition(d, def, strict));
          req.Definitions.push_back(std::move(def));
        }
      } else if (qs::textfmt::equalFold(key, "runtimeQuota")) {
        if (item.value().is_null()) {
          req.Quota.reset();
          continue;
        }
        // Works on a copy that starts from a quota already read under another spelling, so a
        // failed read leaves req.Quota as it was.
        RuntimeQuota q = req.Quota.value_or(RuntimeQuota{});
        QS_TRY(readRuntimeQuota(item.value(), q, strict));
        req.Quota = q;
      } else {
        return qs::fail(qs::Error("json: unknown field " + qs::json::quoteString(key)));
      }
    }
    return qs::ok();
  }
  // A top-level null leaves the request as constructed; the checks in checkReconcileBody, the hash
  // included, still apply to it.
  if (v.is_null()) return qs::ok();
  return qs::fail(qs::json::cannotRead(v, "", "reconcileRequest"));
}

}  // namespace

// Nothing is written here; the first check that fails decides the answer. The order runs from
// shape and size through quota and single declarations to the call graph, so the graph check can
// count on unique, valid declarations.
std::variant<ReconcileRequest, RouteRefusal> checkReconcileBody(std::string_view body) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return kMalformed;
  ReconcileRequest req;
  if (!readReconcileRequest(parsed->first, req)) return kMalformed;
  // Only white space may follow the value: for "{} {}" the first object is read, "{}" is left
  // over, and the state is refused as invalid.
  if (!qs::textfmt::trimSpace(body.substr(parsed->second)).empty() || req.Definitions.size() > kMaxDefinitions) {
    return kInvalidState;
  }
  // A quota sent along must have room for the definitions sent with it: FunctionsPerApp 2 with
  // three definitions is refused. Without a quota this check is skipped.
  if (req.Quota && (!validRuntimeQuota(*req.Quota) ||
                    req.Quota->FunctionsPerApp < static_cast<int64_t>(req.Definitions.size()))) {
    return RouteRefusal{422, "quota-invalid", "Function runtime quota is invalid."};
  }
  std::set<std::string, std::less<>> ids;
  for (const auto& def : req.Definitions) {
    // insert reports false for an ID already in the set, so a repeated ID is refused even when
    // both declarations are valid.
    if (!ids.insert(def.ID).second || !validateDefinition(def)) {
      return RouteRefusal{422, "invalid-function", "A function declaration is invalid."};
    }
  }
  if (!validateFunctionGraph(req.Definitions)) {
    return RouteRefusal{422, "invalid-function-graph",
                        "Function calls must target enabled declarations and cannot contain cycles."};
  }
  // Hashed from the definitions as parsed here, so a match shows that both sides mean the same
  // state.
  if (runtimeStateHash(req.Definitions) != req.StateHash) {
    return RouteRefusal{400, "state-hash-mismatch", "Function state hash does not match."};
  }
  return req;
}

// The hash is computed from the very list that is sent, so the two fit together even if a
// deployment lands meanwhile.
qs::Status handleState(Registrar&, core::RequestEvent& e) {
  auto defs = currentDefinitions(*e.App);
  if (!defs) return functionError(e, 503, "state-unavailable", "Function state is unavailable.");
  std::string out = "{\"stateHash\":";
  out += qs::json::quoteString(runtimeStateHash(*defs));
  out += ",\"definitions\":[";
  for (size_t i = 0; i < defs->size(); ++i) {
    if (i) out += ',';
    out += definitionJSON((*defs)[i]);
  }
  out += "]}";
  return answerJSON(e, 200, std::move(out));
}

qs::Status handleReconcile(Registrar& r, core::RequestEvent& e) {
  auto body = qs::router::ReadAll(*e.Request->Body, kMaxReconcileBytes);
  if (!body) return functionError(e, 413, "reconcile-too-large", "Function state exceeds 2 MiB.");
  auto checked = checkReconcileBody(*body);
  if (const auto* refusal = std::get_if<RouteRefusal>(&checked)) {
    return functionError(e, refusal->status, refusal->code, refusal->message);
  }
  const auto& req = std::get<ReconcileRequest>(checked);
  if (auto st = reconcileDefinitions(r, req.Definitions, req.StateHash, req.Quota); !st) {
    r.app().Logger().Warn("appfunction: reconcile failed", {{"err", st.error().message()}});
    return functionError(e, 503, "reconcile-failed", "Function state could not be committed.");
  }
  // Only after the commit, so that the reload reads the new rows; the wake comes last, so that the
  // queue loop finds the new definitions loaded.
  r.reconcile();
  r.wake();
  return answerJSON(e, 200, "{\"stateHash\":" + qs::json::quoteString(req.StateHash) + "}");
}

}  // namespace tavix::appfunction
