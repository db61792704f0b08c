#pragma once

// The handlers of the superuser management routes, and the checks of a
// deployment body, which a test can call without HTTP.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/core/request_event.h"
#include "internal/appfunction/definition.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {

// A refusal answered through functionError.
struct RouteRefusal {
  int status = 0;
  std::string_view code;
  std::string_view message;
};

struct ReconcileRequest {
  std::string StateHash;
  std::vector<RuntimeDefinition> Definitions;
  std::optional<RuntimeQuota> Quota;
};

// Steps 2 to 7 of a reconcile over the body text (already within the
// size limit): decoding (unknown keys refused), the count, the quota, each
// declaration, the call graph and the state hash.
[[nodiscard]] std::variant<ReconcileRequest, RouteRefusal> checkReconcileBody(std::string_view body);

// Answers the JSON text as it is, with its plain form for field picking.
[[nodiscard]] qs::Status answerJSON(qs::core::RequestEvent& e, int status, std::string text);

[[nodiscard]] qs::Status handleState(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status handleReadiness(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status handleReconcile(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status handleQuota(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status handleSecret(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status handleRunNow(Registrar& r, qs::core::RequestEvent& e);
[[nodiscard]] qs::Status handleLiveBundles(Registrar& r, qs::core::RequestEvent& e);

}  // namespace tavix::appfunction
