#pragma once

// The capability broker of one execution: every database read or write,
// secret, outbound request, e-mail, log line and enqueue a running function
// asks for is checked against the grants the invocation runs with and
// performed on the app's behalf. Refusals and failures go back to the
// function as capability errors; they never end the execution.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/core/app.h"
#include "internal/appfunction/execution.h"

namespace tavix::appfunction {

// How many emissions (enqueues and e-mails together) one execution may
// make.
inline constexpr int64_t kMaxEmissions = 32;

class CapabilityBroker final : public CapabilityHandler {
 public:
  CapabilityBroker(qs::core::App& app, Invocation& inv, DefinitionLookup definitions)
      : app_(app), inv_(inv), definitions_(std::move(definitions)) {}

  [[nodiscard]] CapabilityOutcome Handle(const ExecContext& ctx, std::string_view op, std::string_view input) override;
  [[nodiscard]] std::vector<std::string> loadedSecrets() const override;

 private:
  CapabilityOutcome log(const qs::Any::Map& in);
  CapabilityOutcome secretsGet(const qs::Any::Map& in);
  CapabilityOutcome functionsEnqueue(const qs::Any::Map& in);
  CapabilityOutcome database(const ExecContext& ctx, std::string_view op, std::string_view input);
  CapabilityOutcome fetch(const ExecContext& ctx, const qs::Any::Map& in);
  CapabilityOutcome emailSend(const ExecContext& ctx, const qs::Any::Map& in);

  qs::core::App& app_;
  Invocation& inv_;
  DefinitionLookup definitions_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> secrets_;  // guarded by mu_
  int64_t atomicOrdinal_ = 0;         // calls are sequential: one thread
  qs::core::RecordPtr caller_;        // the caller-mode auth record, once resolved
};

// A refusal of the function's input.
[[nodiscard]] CapabilityOutcome invalidInput();
[[nodiscard]] CapabilityOutcome capabilityFailure(std::string code, std::string message, bool permanent);

// Member readers of a decoded input: a member of another type reads as
// absent.
[[nodiscard]] std::string textMember(const qs::Any::Map& in, std::string_view key);
[[nodiscard]] const qs::Any* member(const qs::Any::Map& in, std::string_view key);
// Whether the grant's list names the item exactly.
[[nodiscard]] bool grantedName(const StringList& list, std::string_view item);

}  // namespace tavix::appfunction
