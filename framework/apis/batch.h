#pragma once

// The batch endpoint, POST /api/batch: a list of record create, update,
// upsert and delete requests run as internal sub-requests inside one
// database transaction. Either every sub-request succeeds and the
// transaction commits, or the first failure rolls everything back and the
// answer says which sub-request failed and why. The run is bounded by the
// settings' timeout, number of sub-requests and body size.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "framework/apis/middleware_ids.h"
#include "framework/apis/record_crud.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The body limit when the settings give none: 128 MiB.
inline constexpr int64_t kDefaultBatchMaxBodySize = 134217728;
// The time limit when the settings give none.
inline constexpr std::chrono::seconds kDefaultBatchTimeout{3};
// How long a batch may hold the app's only writer while other writes wait
// for it, for every requester but a superuser: past it, once others wait,
// it is rolled back and refused with 429 (Retry-After), between two of
// its requests. A batch that nobody waits behind runs to the settings'
// own bounds.
inline constexpr std::chrono::milliseconds kBatchWriterBudget{25};

// Adds the group "/batch" with POST "" to `api`; the route drops the
// global body limit (the batch applies the settings' own).
void bindBatchApi(const core::AppPtr& app, ApiRouterGroup& api);

// The route action of POST /api/batch.
[[nodiscard]] Status batchTransaction(core::RequestEvent& e);

}  // namespace qs::apis
