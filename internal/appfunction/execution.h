#pragma once

// Running one invocation: the function's code never runs in this process.
// Each execution opens an exchange of newline-delimited JSON frames with an
// isolated runtime (the function daemon over a Unix socket when hosted, a
// Deno child process in local development); the runtime's capability calls
// are answered one at a time by the invocation's broker. Every failure is
// an outcome with a code, never an error of the call.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"
#include "internal/appfunction/bounded_logs.h"
#include "internal/appfunction/definition.h"
#include "internal/appfunction/queue.h"

namespace tavix::appfunction {

// The end of an execution: its wall-time deadline, or earlier a stop
// request (a cancel, the registrar's stop, a client that went away).
struct ExecContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop{};

  [[nodiscard]] bool ended() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

// What an invocation carries to its function.
struct InvocationPayload {
  qs::Any Event{};
  std::optional<qs::Any::Map> Request{};
  std::optional<qs::Any::Map> Auth{};
  eventlineage::WebhookLineage WebhookLineage{};
};

// The stored payload JSON read back.
[[nodiscard]] qs::Result<InvocationPayload> parsePayload(std::string_view text);

// One claimed invocation, held in memory for one execution.
struct Invocation {
  std::string RecordID{};  // empty for HTTP-triggered runs
  std::string InvocationID{};
  std::string FunctionID{};
  std::string Trigger{};
  std::string BundleHash{};
  Capabilities CapturedCapabilities{};
  InvocationPayload Payload{};
  int64_t PayloadBytes = 0;
  std::string Status = "running";
  int64_t Attempt = 1;
  std::string LeaseOwner{};
  InvocationLineage Lineage{};
  std::string ReplayOf{};
  std::string ScheduledKey{};
  Definition CurrentDefinition{};
  std::shared_ptr<BoundedLogs> Logs = std::make_shared<BoundedLogs>();
};

struct ExecutionResult {
  bool OK = false;
  qs::Any Response{};
  std::string Code{};
  std::string Message{};
  bool Permanent = false;
  std::chrono::seconds RetryAfter{0};
  std::chrono::milliseconds Duration{0};
};

// A refusal or failure of a capability call, returned to the function.
struct CapabilityError {
  std::string Code;
  std::string Message;
  bool Permanent = false;
};

// The result of one capability call: a value (possibly null) or an error.
struct CapabilityOutcome {
  qs::Any Value{};
  std::optional<CapabilityError> Error{};
};

// What answers an execution's capability frames.
class CapabilityHandler {
 public:
  virtual ~CapabilityHandler() = default;
  // `input` is the raw JSON of the frame's input (empty when absent).
  [[nodiscard]] virtual CapabilityOutcome Handle(const ExecContext& ctx, std::string_view op,
                                                 std::string_view input) = 0;
  // The secret values revealed to the function so far, for redaction.
  [[nodiscard]] virtual std::vector<std::string> loadedSecrets() const = 0;
};

// The loaded definition of a function id (none when it is not deployed):
// the registrar's index, so a lookup never reads or checks stored rows.
using DefinitionLookup = std::function<std::optional<Definition>(std::string_view functionId)>;

// Runs the invocation once; HTTP mode bounds it at 10 s (else 30 s by
// default, never more than 60 s). `definitions` finds the targets of the
// function's enqueues.
[[nodiscard]] ExecutionResult executeInvocation(const ExecContext& parent, qs::core::App& app, Invocation& inv,
                                                bool httpMode, const DefinitionLookup& definitions);

// The grants an invocation runs with: what it was enqueued with and the
// function still holds, in the order of the captured lists.
[[nodiscard]] Capabilities intersectCapabilities(const Capabilities& captured, const Capabilities& current);

// The wall-time limit of an execution.
[[nodiscard]] std::chrono::seconds wallTimeLimit(const Definition& def, bool httpMode);

// The runtime's side of an exchange: a stream it writes frames to and
// reads frames from.
struct FrameStreams {
  int readFd = -1;
  int writeFd = -1;
};

// Writes `firstFrame`, then answers capability frames until the result
// frame, a fault of the runtime or the end of `ctx`; `kill` (when set) is
// run when the context ends.
[[nodiscard]] ExecutionResult exchangeFrames(const ExecContext& ctx, FrameStreams streams, CapabilityHandler& broker,
                                             const std::function<void()>& kill, std::string_view firstFrame,
                                             BoundedLogs& logs);

// The invoke frame of the invocation ("invoke"; "invoke-request" with the
// slug and bundle hash for the daemon).
[[nodiscard]] std::string invokeFrame(const Invocation& inv, int64_t timeoutSeconds, int64_t memoryMiB,
                                      const std::optional<std::string>& daemonSlug);

[[nodiscard]] ExecutionResult runThroughDaemon(const ExecContext& ctx, qs::core::App& app, Invocation& inv,
                                               CapabilityHandler& broker, const std::string& socketPath,
                                               int64_t timeoutSeconds, int64_t memoryMiB);
[[nodiscard]] ExecutionResult runDenoDirect(const ExecContext& ctx, qs::core::App& app, Invocation& inv,
                                            CapabilityHandler& broker, int64_t timeoutSeconds, int64_t memoryMiB);

// The local bundle file of that hash, its links resolved: the project's
// ".tavix/function-bundles", then the release layout beside the data
// directory; only a regular file whose content hashes to `hash`.
[[nodiscard]] qs::Result<std::string> resolveLocalBundle(const qs::core::App& app, std::string_view hash);

// A failed outcome.
[[nodiscard]] ExecutionResult executionFailure(std::string code, std::string message, bool permanent = false);
// The environment value with surrounding white space removed ("" unset).
[[nodiscard]] std::string envTrimmed(const char* name);

// Empty input and null give an empty object, an object itself; anything
// else is an error.
[[nodiscard]] qs::Result<qs::Any::Map> objectFromRaw(std::string_view raw);

// The app's slug for the daemon: TAVIX_APP_SLUG, else the name of the
// directory holding the data directory.
[[nodiscard]] std::string appSlug(const qs::core::App& app);

}  // namespace tavix::appfunction
