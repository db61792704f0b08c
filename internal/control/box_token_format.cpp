// The fleet-wide marker of the boxes' token format: "legacy" while a box
// may still hold an old token, "v3" once every stored token is current.
// Promotion is one way, and its scan of the tokens and its save of the
// marker share one transaction, so a legacy token written meanwhile either
// lands before the scan (and is seen) or after the promotion.
// Both routes are the fleet router's alone; the service's route guard
// refuses any other scope before these handlers run.

#include "framework/core/app.h"
#include "framework/tools/sqldb/query.h"
#include "internal/control/fleet_routes.h"
#include "internal/control/gateway.h"
#include "internal/control/product_reply.h"

namespace tavix::control {

namespace box_token_detail {

constexpr std::string_view kMarker = "box-token-format";

inline constexpr qs::Sentinel ErrMarkerUnavailable{"box token format marker is unavailable"};
inline constexpr qs::Sentinel ErrBoxesUnavailable{"boxes collection is unavailable"};
inline constexpr qs::Sentinel ErrLegacyToken{"every nonempty box token must be v3 before promotion"};
inline constexpr qs::Sentinel ErrMarkerSave{"could not persist box token format"};

qs::Result<qs::core::RecordPtr> findMarker(qs::core::App& app) {
  auto state = app.FindCachedCollectionByNameOrId("tavixd_security_state");
  if (!state) return qs::fail(ErrMarkerUnavailable);
  auto marker = app.FindFirstRecordByFilter(*state, "name = {:name}", {{{"name", qs::sqldb::Value(std::string(kMarker))}}});
  if (!marker) return qs::fail(ErrMarkerUnavailable);
  return *marker;
}

}  // namespace box_token_detail

qs::Status tavixdBoxTokenFormat(qs::core::RequestEvent& e) {
  using namespace box_token_detail;  // NOLINT(google-build-using-namespace): function scope
  auto marker = findMarker(*e.App);
  if (!marker) return writeProductError(e, 503, "security-state-unavailable", "box token format marker is unavailable");
  return e.JSON(200, qs::Any(qs::Any::Map{{"format", qs::Any((*marker)->GetString("value"))}}));
}

qs::Status tavixdPromoteBoxTokenFormat(qs::core::RequestEvent& e) {
  using namespace box_token_detail;  // NOLINT(google-build-using-namespace): function scope
  auto st = e.App->RunInTransaction([](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto marker, findMarker(tx));
    auto boxes = tx.FindCachedCollectionByNameOrId("boxes");
    if (!boxes) return qs::fail(ErrBoxesUnavailable);
    auto all = tx.FindAllRecords(*boxes);
    if (!all) return qs::fail(ErrBoxesUnavailable);
    for (const auto& box : *all) {
      const std::string token = box->GetString("token");
      if (!token.empty() && !token.starts_with("v3:")) return qs::fail(ErrLegacyToken);
    }
    marker->Set("value", "v3");
    marker->IgnoreUnchangedFields(true);
    if (!tx.Save(marker)) return qs::fail(ErrMarkerSave);
    return qs::ok();
  });
  if (st) return e.NoContent(204);
  if (qs::is(st.error(), ErrMarkerUnavailable)) {
    return writeProductError(e, 503, "security-state-unavailable", "box token format marker is unavailable");
  }
  if (qs::is(st.error(), ErrBoxesUnavailable)) {
    return writeProductError(e, 503, "collection-unavailable", "boxes collection is unavailable");
  }
  if (qs::is(st.error(), ErrLegacyToken)) {
    return writeProductError(e, 409, "legacy-box-token", "every nonempty box token must be v3 before promotion");
  }
  return writeProductError(e, 502, "security-state-save-failed", "could not persist box token format");
}

}  // namespace tavix::control
