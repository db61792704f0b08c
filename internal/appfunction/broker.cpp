/*
 * Turns the operations a running function asks for into checked calls on the app. Handle passes
 * database operations on with their raw input and decodes the input of the others into an object
 * first. Secrets and enqueue targets are tested against the grants captured with the invocation.
 * Secret values handed out are remembered, and later log lines are redacted with them.
 */
#include "internal/appfunction/broker.h"

#include <algorithm>

#include "framework/tools/sqldb/query.h"
#include "internal/appfunction/redaction.h"
#include "internal/appfunction/secrets.h"

namespace tavix::appfunction {

// An absent list grants nothing, just like an empty one.
bool grantedName(const StringList& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

CapabilityOutcome invalidInput() { return capabilityFailure("invalid-capability-input", "Capability input is invalid.", true); }

// The callers in this file pass permanent as false only where the app's side failed, as with a
// queue that is unavailable; refusals pass true.
CapabilityOutcome capabilityFailure(std::string code, std::string message, bool permanent) {
  return CapabilityOutcome{qs::Any(), CapabilityError{std::move(code), std::move(message), permanent}};
}

const qs::Any* member(const qs::Any::Map& in, std::string_view key) {
  auto it = in.find(key);
  return it == in.end() ? nullptr : &it->second;
}

// Absent, empty and non-string members all read as empty text, so callers cannot tell them apart.
std::string textMember(const qs::Any::Map& in, std::string_view key) {
  const qs::Any* v = member(in, key);
  return v && v->isString() ? v->asString() : std::string();
}

CapabilityOutcome CapabilityBroker::Handle(const ExecContext& ctx, std::string_view op, std::string_view input) {
  if (op.size() > 2 && op.starts_with("db.")) return database(ctx, op, input);
  // Decided before the input is decoded, so an unknown operation is denied even when its input is
  // malformed.
  const bool known = op == "log" || op == "secrets.get" || op == "functions.enqueue" || op == "fetch" ||
                     op == "email.send";
  if (!known) return capabilityFailure("capability-denied", "Unknown capability operation.", true);
  auto in = objectFromRaw(input);
  if (!in) return invalidInput();
  if (op == "log") return log(*in);
  if (op == "secrets.get") return secretsGet(*in);
  if (op == "functions.enqueue") return functionsEnqueue(*in);
  if (op == "fetch") return fetch(ctx, *in);
  return emailSend(ctx, *in);
}

std::vector<std::string> CapabilityBroker::loadedSecrets() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so callers can redact without holding the lock.
  return secrets_;
}

CapabilityOutcome CapabilityBroker::log(const qs::Any::Map& in) {
  std::string level = textMember(in, "level");
  // An unknown level is logged as info, not refused.
  if (level != "debug" && level != "info" && level != "warn" && level != "error") level = "info";
  const auto secrets = loadedSecrets();
  const qs::Any* fields = member(in, "fields");
  // Redaction comes before Add, which cuts long messages; a secret cut in two first might no
  // longer be recognised.
  inv_.Logs->Add(level, redact(textMember(in, "message"), secrets), redactValue(fields ? *fields : qs::Any(), secrets));
  return {};
}

CapabilityOutcome CapabilityBroker::secretsGet(const qs::Any::Map& in) {
  const std::string name = textMember(in, "name");
  if (!grantedName(inv_.CapturedCapabilities.Secrets, name)) {
    return capabilityFailure("capability-denied", "Secret is not declared for this function.", true);
  }
  auto value = readSecret(app_, name);
  if (!value) {
    if (qs::is(value.error(), qs::sqldb::ErrNoRows)) {
      return capabilityFailure("secret-not-configured", "Secret is not configured.", true);
    }
    return capabilityFailure("secret-unavailable", "Secret could not be decrypted.", false);
  }
  {
    std::unique_lock lock(mu_);
    // Remembered before the function receives the value, so its next log line is already redacted.
    // The copy must also precede the move below.
    secrets_.push_back(*value);
  }
  return CapabilityOutcome{qs::Any(std::move(*value)), std::nullopt};
}

CapabilityOutcome CapabilityBroker::functionsEnqueue(const qs::Any::Map& in) {
  const std::string target = textMember(in, "id");
  if (!grantedName(inv_.CapturedCapabilities.Functions, target)) {
    return capabilityFailure("capability-denied", "Target function is not declared for enqueue.", true);
  }
  // Only an admitted enqueue counts; a refused one may be asked again.
  if (inv_.Lineage.Emitted >= kMaxEmissions) {
    return capabilityFailure("emission-limit", "Function emission limit reached.", true);
  }
  // The loaded index answers: it holds only valid rows of a valid call
  // graph, and one stored row that no longer reads back cleanly must not
  // stop every other enqueue.
  const std::optional<Definition> def = definitions_ ? definitions_(target) : std::nullopt;
  // Without a lookup function there is no definition, and every target is refused here.
  if (!def || !def->Enabled) {
    return capabilityFailure("target-unavailable", "Target function is removed or disabled.", true);
  }
  const qs::Any* input = member(in, "input");
  EnqueueRequest req;
  req.Trigger = "function";
  req.Event = qs::Any(qs::Any::Map{{"type", qs::Any("function")},
                                   {"sourceFunctionId", qs::Any(inv_.FunctionID)},
                                   {"input", input ? *input : qs::Any()}});
  req.WebhookLineage = inv_.Payload.WebhookLineage;
  req.Parent = inv_.Lineage;
  auto id = enqueueInvocation(app_, req, *def);
  if (!id) {
    // A rejected lineage would be rejected again, so it is permanent; other queue errors are not.
    if (qs::is(id.error(), ErrLineageRejected)) {
      return capabilityFailure("function-cycle", id.error().message(), true);
    }
    return capabilityFailure("queue-unavailable", id.error().message(), false);
  }
  // An enqueue that finds 31 here is admitted and makes it 32; the next one is refused before its
  // target is looked up.
  ++inv_.Lineage.Emitted;
  return CapabilityOutcome{qs::Any(qs::Any::Map{{"invocationId", qs::Any(*id)}}), std::nullopt};
}

}  // namespace tavix::appfunction
