// The control-plane migrations of the fleet collections: boxes and
// placements, daily metrics, custom domains, the security markers, the
// placement tier baseline and Dedicated allocations.

#include "framework/core/record.h"
#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

// Two collections are made in turn, and QS_TRY leaves at the first failure, so placements is not
// attempted when boxes fails. Each field is a name paired with a brace-less JSON fragment of its
// options.
qs::Status federationUp(App& app) {
  // Box names are unique, so a second box registered under a name already in use is refused.
  QS_TRY(createIfAbsent(app, "boxes",
                        {{"name", kTextReq},
                         {"apiURL", kTextReq},
                         {"publicIP", kText},
                         {"originHost", kText},
                         {"token", kText},
                         {"capacityUnits", kInt},
                         {"status", kText},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) { c.AddIndex("idx_boxes_name", true, "name", ""); }));
  // The unique slug index allows one placement row per slug, so moving a slug to another box means
  // changing its row, not adding a second. boxId is plain text, not a relation: the schema itself
  // does not tie a placement to an existing box.
  return createIfAbsent(app, "placements",
                        {{"slug", kTextReq},
                         {"boxId", kTextReq},
                         {"owner", kText},
                         {"status", kText},
                         {"weight", kInt},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) { c.AddIndex("idx_placements_slug", true, "slug", ""); });
}

// The unique index on date keeps one row per date value. A job that runs twice for the same date
// has to update the row it wrote before, because a second insert is refused. The index compares
// text, so writers must agree on one date format.
qs::Status metricsDailyUp(App& app) {
  return createIfAbsent(app, "metrics_daily",
                        {{"date", kTextReq},
                         {"mrrCents", kInt},
                         {"arrCents", kInt},
                         {"totalApps", kInt},
                         {"totalBuilders", kInt},
                         {"activeSubs", kInt},
                         {"totalQsDataBytes", kInt},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) { c.AddIndex("idx_metrics_daily_date", true, "date", ""); });
}

// Ownership and certificate details are stored as text beside the domain, while dcvRecords takes
// JSON up to the size limit given in its options.
qs::Status customDomainsUp(App& app) {
  return createIfAbsent(app, "custom_domains",
                        {{"domain", kTextReq},
                         {"slug", kTextReq},
                         {"owner", kText},
                         {"status", kText},
                         {"cfHostnameId", kText},
                         {"cnameTarget", kText},
                         {"ownershipName", kText},
                         {"ownershipValue", kText},
                         {"dcvRecords", R"("type":"json","maxSize":8000)"},
                         {"isApex", kBool},
                         {"lastError", kText},
                         {"verifiedAt", kText},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          // A domain can belong to one row in the whole table, whatever its owner
                          // or slug, so two apps cannot both claim it.
                          c.AddIndex("idx_custom_domains_domain", true, "domain", "");
                          // Not unique, unlike the domain index: one slug may carry several
                          // domains, for example an apex and a subdomain.
                          c.AddIndex("idx_custom_domains_slug", false, "slug", "");
                          c.AddIndex("idx_custom_domains_owner", false, "owner", "");
                        });
}

// "v3" when every box token is empty or of the current "v3:" form (or the
// boxes cannot be listed), else "legacy".
std::string boxTokenFormat(App& app) {
  // A missing collection holds no tokens in an older form, so it counts as current.
  auto boxes = control::findCollectionOrNull(app, "boxes");
  if (!boxes) return "v3";
  auto all = app.FindAllRecords(boxes);
  if (!all) return "v3";
  for (const auto& box : *all) {
    const std::string token = box->GetString("token");
    // One token without the prefix settles the answer, and the remaining boxes are not looked at.
    // With tokens "", "v3:abc" and "abc", the third gives "legacy"; without it the loop ends and
    // the answer is "v3".
    if (!token.empty() && !token.starts_with("v3:")) return "legacy";
  }
  return "v3";
}

// Records the token format once, in a named row of a small key and value collection. The format is
// worked out when the marker is first written, so the row describes the boxes as they stood then.
qs::Status boxTokenFormatUp(App& app) {
  QS_TRY(createIfAbsent(app, "tavixd_security_state", {{"name", kTextReq}, {"value", kTextReq}},
                        [](Collection& c) { c.AddIndex("idx_tavixd_security_state_name", true, "name", ""); }));
  // The collection is looked up again after the create step, since a record can be built only from
  // a collection object and the create step hands back just a status.
  QS_ASSIGN_OR_RETURN(CollectionPtr state, mustFind(app, "tavixd_security_state"));
  auto marker = app.FindFirstRecordByFilter(state, "name = {:name}", {{{"name", qs::sqldb::Value("box-token-format")}}});
  // An existing marker is left as it is, even if the box tokens have changed since. This also
  // keeps a rerun from hitting the unique name index.
  if (marker) return qs::ok();
  auto record = qs::core::NewRecord(state);
  record->Set("name", "box-token-format");
  // Both possible answers are non-empty, as the required value field demands.
  record->Set("value", boxTokenFormat(app));
  return app.Save(record);
}

// Gives each placement without a tier the "launch" tier. federationUp does not declare the tier
// field, so it must have been added to placements before this step runs.
qs::Status placementTierBaselineUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr placements, mustFind(app, "placements"));
  // The filter makes the step repeatable: a row that has received its tier no longer matches, and
  // tiers chosen earlier are not overwritten.
  QS_ASSIGN_OR_RETURN(auto rows, app.FindRecordsByFilter(placements, "tier = ''", "created"));
  for (const auto& row : rows) {
    row->Set("tier", "launch");
    // A live placement must not keep a weight of zero or less. An "active" row with weight 0 gets
    // 1, one with weight 5 keeps 5, and a "retired" row with weight 0 stays at 0.
    if (row->GetString("status") != "retired" && row->GetInt("weight") <= 0) row->Set("weight", 1);
    row->IgnoreUnchangedFields(true);
    // The first failed save ends the step with its error, and the rows after it are not touched.
    QS_TRY(app.Save(row));
  }
  return qs::ok();
}

// One row stands for one unit of a subscription item, and the indexes below carry the rules on who
// may hold what. Box, slug, provider and address fields are optional, so a row can exist before
// anything has been assigned to it.
qs::Status dedicatedAllocationsUp(App& app) {
  return createIfAbsent(app, "dedicated_allocations",
                        {{"accountId", R"("type":"text","required":true,"max":64)"},
                         {"subscriptionId", R"("type":"text","required":true,"max":255)"},
                         {"subscriptionItemId", R"("type":"text","required":true,"max":255)"},
                         {"unitIndex", R"("type":"number","required":true,"onlyInt":true,"min":1)"},
                         {"desiredState", R"("type":"text","required":true,"max":32)"},
                         {"state", R"("type":"text","required":true,"max":32)"},
                         {"assignedSlug", R"("type":"text","max":64)"},
                         {"boxId", R"("type":"text","max":64)"},
                         {"provider", R"("type":"text","max":64)"},
                         {"providerResourceId", R"("type":"text","max":255)"},
                         {"publicIP", R"("type":"text","max":64)"},
                         {"privateIP", R"("type":"text","max":64)"},
                         {"lastError", R"("type":"text","max":1000)"},
                         {"retryAt", R"("type":"text","max":64)"},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          // An item with three units has rows with unitIndex 1, 2 and 3; inserting
                          // unit 2 again is refused. Counting starts at 1, as the field's minimum
                          // requires.
                          c.AddIndex("idx_dedicated_allocation_unit", true, "subscriptionItemId, unitIndex", "");
                          // A box serves at most one allocation. The condition leaves out rows
                          // with no box yet; without it, the second unassigned row would clash
                          // with the first on the empty value.
                          c.AddIndex("idx_dedicated_allocation_box", true, "boxId", "boxId != ''");
                          // A slug is exclusive only among rows whose desiredState is 'active'. A
                          // row for "shop" that has left that state does not block a new active
                          // row for "shop", but two active ones clash.
                          c.AddIndex("idx_dedicated_allocation_slug", true, "assignedSlug",
                                     "assignedSlug != '' AND desiredState = 'active'");
                          c.AddIndex("idx_dedicated_allocation_account", false, "accountId", "");
                          c.AddIndex("idx_dedicated_allocation_state", false, "desiredState, state", "");
                        });
}

// The initialiser runs during static initialisation and registers the steps from top to bottom.
// Because of &&, a registration that returns false stops the ones after it. The last two steps are
// registered without a down function.
[[maybe_unused]] const bool registered =
    registerControlMigration("1700001200_control_federation", federationUp,
                             [](App& app) { return deleteWhenFound(app, {"placements", "boxes"}); }) &&
    registerControlMigration("1700001300_control_metrics_daily", metricsDailyUp,
                             [](App& app) { return deleteWhenFound(app, {"metrics_daily"}); }) &&
    registerControlMigration("1700001400_control_custom_domains", customDomainsUp,
                             [](App& app) { return deleteWhenFound(app, {"custom_domains"}); }) &&
    registerControlMigration("1700003000_control_box_token_format", boxTokenFormatUp,
                             [](App& app) { return deleteWhenFound(app, {"tavixd_security_state"}); }) &&
    registerControlMigration("1700004500_control_placement_tier_baseline", placementTierBaselineUp) &&
    registerControlMigration("1700004700_control_dedicated_allocations", dedicatedAllocationsUp);

}  // namespace
}  // namespace tavix::migrations
