// The readiness, quota, run-now and live-bundles routes.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "framework/tools/json/json.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/management.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/routes.h"
#include "internal/appfunction/secrets.h"
#include "internal/appfunction/validation.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// The statuses that still need the dispatcher. handleLiveBundles spells out the same two in SQL
// and recomputeQueueCounter counts them as active, so a further active status has to be added in
// each of these places.
constexpr std::string_view kActiveFilter = "status = 'pending' || status = 'running'";
// The wait below advances 100 ms a round, so this allows at most 20 polls.
constexpr int kDispatcherTimeoutMs = 2000;

// Connects to the function daemon's socket and closes it again: whether
// the dispatcher would take an invocation now.
bool dispatcherReachable(const std::string& path, const std::stop_token& requestDone) {
  sockaddr_un addr{};
  // The comparison is strict so that at least one zero byte of the cleared addr is left behind the
  // path to end it; a path that would fill sun_path exactly is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool reachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!reachable && (errno == EINPROGRESS || errno == EAGAIN)) {
    // Waited on in short slices, so a client that goes away ends it early.
    for (int waited = 0; waited < kDispatcherTimeoutMs && !requestDone.stop_requested(); waited += 100) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) {
        // A poll result only says that something happened on the socket. SO_ERROR holds the
        // outcome of the pending connect, and 0 there means it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        reachable = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
  }
  ::close(fd);
  return reachable;
}

struct QuotaForm final : qs::router::BindDestination {
  RuntimeQuota Q;
  void DescribeFields(qs::router::FormFields& f) override {
    f.Field("functionsPerApp", "", Q.FunctionsPerApp)
        .Field("concurrency", "", Q.Concurrency)
        .Field("queueRows", "", Q.QueueRows)
        .Field("queueBytes", "", Q.QueueBytes)
        .Field("historyRows", "", Q.HistoryRows)
        .Field("historyBytes", "", Q.HistoryBytes);
  }
};

}  // namespace

// Checks run from stored state outwards: definitions and their call graph, secrets, queue counter,
// then the dispatcher. The first failure answers 503 with its own code, so the code names the
// earliest broken stage and says nothing about the later ones.
qs::Status handleReadiness(Registrar&, core::RequestEvent& e) {
  core::App& app = *e.App;
  auto defs = currentDefinitions(app);
  if (!defs || !validateFunctionGraph(*defs)) {
    return functionError(e, 503, "definitions-unavailable", "Function definitions are not ready.");
  }
  auto secretsCollection = app.FindCachedCollectionByNameOrId(kSecretsCollection);
  auto secrets = secretsCollection ? app.FindAllRecords(*secretsCollection)
                                   : qs::Result<std::vector<core::RecordPtr>>(std::unexpected(secretsCollection.error()));
  if (!secrets) return functionError(e, 503, "secrets-unavailable", "Function secrets are not ready.");
  // Each secret is really opened, since a stored ciphertext alone does not show that the present
  // key fits it. The opened value is dropped at once, and one failure makes the whole answer not
  // ready.
  for (const auto& row : *secrets) {
    if (!openSecret(app, row->GetString("ciphertext"))) {
      return functionError(e, 503, "secret-decrypt-failed", "A function secret cannot be decrypted.");
    }
  }
  // This rebuilds the stored counts from the invocation rows, so a readiness call writes to the
  // database as well as reading it.
  if (!recomputeQueueCounter(app)) return functionError(e, 503, "queue-unavailable", "Function queue state is not ready.");
  // An enabled function can be invoked at once, which already makes the dispatcher necessary. Only
  // without one is the queue asked, with a limit of 1 because a single active row settles the
  // question.
  bool work = std::any_of(defs->begin(), defs->end(), [](const RuntimeDefinition& d) { return d.Enabled; });
  if (!work) {
    auto invocations = app.FindCachedCollectionByNameOrId(kInvocationsCollection);
    auto found = invocations ? app.FindRecordsByFilter(*invocations, kActiveFilter, "", 1)
                             : qs::Result<std::vector<core::RecordPtr>>(std::unexpected(invocations.error()));
    if (!found) return functionError(e, 503, "queue-unavailable", "Function queue state is not ready.");
    work = !found->empty();
  }
  // With no enabled function and an empty queue, nothing would be dispatched, so a missing
  // dispatcher does not count against readiness. Outside hosted mode the socket is not checked.
  if (sealkey::hosted() && work) {
    const char* socket = std::getenv("TAVIX_FUNCTIOND_SOCKET");
    const std::string path(qs::textfmt::trimSpace(socket ? socket : ""));
    if (path.empty()) return functionError(e, 503, "runtime-unavailable", "Function dispatcher is not configured.");
    if (!dispatcherReachable(path, e.Request->Done)) {
      return functionError(e, 503, "runtime-unavailable", "Function dispatcher is unavailable.");
    }
  }
  return answerJSON(e, 200, "{\"ready\":true}");
}

// The steps go from the cheapest refusal to the write: form and ranges, then the deployed count,
// then the commit.
qs::Status handleQuota(Registrar& r, core::RequestEvent& e) {
  QuotaForm form;
  if (!e.BindBody(form) || !validRuntimeQuota(form.Q)) {
    return functionError(e, 422, "quota-invalid", "Function runtime quota is invalid.");
  }
  auto defs = currentDefinitions(*e.App);
  if (!defs) return functionError(e, 503, "definitions-unavailable", "Function definitions are not ready.");
  // An equal count passes: with 5 definitions a quota of 5 is accepted and 4 is answered with 409.
  // The count takes the definitions whole, without looking at Enabled.
  if (form.Q.FunctionsPerApp < static_cast<int64_t>(defs->size())) {
    return functionError(e, 409, "quota-requires-deploy", "Deploy fewer functions before lowering this quota.");
  }
  if (!updateRuntimeQuota(*e.App, form.Q)) {
    return functionError(e, 503, "quota-apply-failed", "Function runtime quota could not be committed.");
  }
  // The committed counter save has already made the registrar forget the
  // old concurrency limit.
  r.wake();
  return e.NoContent(204);
}

qs::Status handleRunNow(Registrar& r, core::RequestEvent& e) {
  auto def = r.definition(e.Request->PathValue("id"));
  if (!def || !def->Enabled) return functionError(e, 404, "not-found", "No such enabled function.");
  auto body = qs::router::ReadAll(*e.Request->Body);
  qs::Any input;
  // A body that is empty or only whitespace is a valid run without input; input then keeps its
  // default value. Text that does not parse and a body that cannot be read are both answered with
  // 400.
  if (body && !qs::textfmt::trimSpace(*body).empty()) {
    auto parsed = qs::json::parseAny(*body);
    if (!parsed) return functionError(e, 400, "bad-input", "Run input must be JSON.");
    input = std::move(*parsed);
  } else if (!body) {
    return functionError(e, 400, "bad-input", "Run input must be JSON.");
  }
  EnqueueRequest req;
  req.Trigger = "function";
  req.Event = qs::Any(qs::Any::Map{{"type", qs::Any("function")},
                                   {"sourceFunctionId", qs::Any("owner-run-now")},
                                   {"input", std::move(input)}});
  auto id = enqueueInvocation(*e.App, req, *def);
  if (!id) return functionError(e, 429, "queue-full", id.error().message());
  // The wake comes after the enqueue has returned, so the pending row is already written when the
  // registrar is told to look.
  r.wake();
  return answerJSON(e, 202, "{\"invocationId\":" + qs::json::quoteString(*id) + "}");
}

qs::Status handleLiveBundles(Registrar&, core::RequestEvent& e) {
  core::App& app = *e.App;
  auto collection = app.FindCachedCollectionByNameOrId(kInvocationsCollection);
  auto query = collection ? app.RecordQuery(*collection)
                          : qs::Result<qs::sqldb::SelectQuery>(std::unexpected(collection.error()));
  // The distinct hashes alone: the active rows' payloads are never read.
  auto column = query ? query->Distinct()
                            .Select({"[[bundleHash]]"})
                            .AndWhere(qs::sqldb::NewExp("[[status]] IN ('pending', 'running')"))
                            .Column()
                      : qs::Result<std::vector<qs::sqldb::Value>>(std::unexpected(query.error()));
  // A failed read must not be answered as an empty list, because that would say that no bundle is
  // in use.
  if (!column) return functionError(e, 503, "state-unavailable", "Live function bundles are unavailable.");
  // The set gives the hashes a sorted order, so the answer does not depend on the order in which
  // the database returns them. Values that validHash refuses are left out without failing the
  // request.
  std::set<std::string> hashes;
  for (const auto& value : *column) {
    std::string hash = value.toText();
    if (validHash(hash)) hashes.insert(std::move(hash));
  }
  qs::json::Writer w;
  w.beginObject();
  qs::json::writeStrings(w, "bundleHashes", std::vector<std::string>(hashes.begin(), hashes.end()));
  w.endObject();
  return answerJSON(e, 200, w.take());
}

}  // namespace tavix::appfunction
