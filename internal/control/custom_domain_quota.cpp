// How many of an account's custom domains count against its quota: every
// domain of the owner that has not failed.

#include "framework/core/app.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/fleet_routes.h"
#include "internal/control/gateway.h"
#include "internal/control/product_reply.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control {

// The checks run from cheap to costly: query text, then the worker's right to the placement, then
// the count. A malformed query gives 400, an unavailable collection 503 and a failed count 502, so
// a caller can tell its own mistake from a server-side one and never gets a count of 0 in place of
// an error.
qs::Status tavixdCustomDomainQuota(qs::core::RequestEvent& e) {
  const std::string owner = trimmedQueryValue(e, "owner");
  const std::string slug = trimmedQueryValue(e, "slug");
  const bool worker = tavixdWorker(e);
  // Only a worker has to name a slug, because its placement check needs one; other callers may
  // leave it out.
  if (owner.empty() || owner.size() > 128 || slug.size() > 128 || (worker && slug.empty())) {
    return writeProductError(e, 400, "invalid-query", "owner and slug are required");
  }
  if (worker) {
    qs::Status written;
    if (!requireTavixdWorkerPlacement(e, slug, owner, written)) return written;
  }
  auto domains = e.App->FindCachedCollectionByNameOrId("custom_domains");
  if (!domains) return writeProductError(e, 503, "collection-unavailable", "control collection is unavailable");
  // Every status but "failed" counts, so a domain still being set up already uses quota.
  auto count = e.App->CountRecords(*domains, {qs::sqldb::NewExp("[[owner]] = {:owner} AND [[status]] != 'failed'",
                                                                {{"owner", qs::sqldb::Value(owner)}})});
  if (!count) return writeProductError(e, 502, "query-failed", "control count failed");
  return e.JSON(200, qs::Any(qs::Any::Map{{"count", qs::Any(*count)}}));
}

}  // namespace tavix::control
