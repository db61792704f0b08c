/*
 * Keeps running totals of delivery rows, one scope for the whole app and one per subscription, and
 * deletes finished rows to make room. A reservation reads both scopes, compares them with the
 * limits and raises both; it belongs in the same transaction as the insert of the delivery row, or
 * totals and rows drift apart. Deletion goes the other way, taking the row out first and then
 * lowering the same two scopes. Pruning measures the delivery table itself, not the totals, and
 * repeats in batches until the quota fits.
 */
#include "internal/appwebhook/counters.h"

#include <fmt/format.h>

#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"

#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/outbox.h"

namespace tavix::appwebhook {

namespace {

// Counter rows are inserted by plain SQL, so their 15-character ids are made here from this
// alphabet.
constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// One more active row of `bytes` in the scope; a missing scope row is made.
qs::Status raiseScope(qs::sqldb::Builder& writer, const std::string& key, int64_t bytes) {
  // The inner MAX lifts a null or negative total to zero before adding: a stored activeCount of -3
  // becomes 1, not -2.
  QS_ASSIGN_OR_RETURN(auto res, writer
                                    .NewQuery("UPDATE qs_webhook_delivery_counters SET "
                                              "activeCount = MAX(COALESCE(activeCount, 0), 0) + 1, "
                                              "activeBytes = MAX(COALESCE(activeBytes, 0), 0) + {:b}, "
                                              "totalCount = MAX(COALESCE(totalCount, 0), 0) + 1, "
                                              "totalBytes = MAX(COALESCE(totalBytes, 0), 0) + {:b} "
                                              "WHERE scopeKey = {:k}")
                                    .Bind({{"b", bytes}, {"k", key}})
                                    .Execute());
  // No updated row means the scope does not exist yet. The insert below starts it at one row and
  // not zero, because the row being reserved is already counted in.
  if (res.rowsAffected > 0) return qs::ok();
  QS_TRY(writer
             .NewQuery("INSERT INTO qs_webhook_delivery_counters (id, scopeKey, activeCount, activeBytes, totalCount, "
                       "totalBytes) VALUES ({:id}, {:k}, 1, {:b}, 1, {:b})")
             .Bind({{"id", qs::security::RandomStringWithAlphabet(15, kIdAlphabet)}, {"k", key}, {"b", bytes}})
             .Execute());
  return qs::ok();
}

}  // namespace

// The prefix keeps the two kinds of scope apart: a subscription called "app" gets
// "subscription:app" and cannot share the app's row.
std::string deliveryScopeKey(std::string_view subscriptionID) {
  if (subscriptionID.empty()) return "app";
  std::string out = "subscription:";
  out.append(subscriptionID);
  return out;
}

// The counters move by direct statements inside the caller's transaction:
// a capacity check costs two indexed reads and two writes, and runs no
// record hook.
qs::Result<bool> reserveDeliveryCapacity(qs::core::App& tx, std::string_view subscriptionID, int64_t bytes) {
  QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
  const std::string scope = deliveryScopeKey(subscriptionID);
  QS_ASSIGN_OR_RETURN(auto rows, writer
                                     ->NewQuery("SELECT scopeKey, COALESCE(activeCount, 0) AS n, "
                                                "COALESCE(activeBytes, 0) AS b FROM qs_webhook_delivery_counters "
                                                "WHERE scopeKey IN ('app', {:scope})")
                                     .Bind("scope", scope)
                                     .All());
  // A scope without a row keeps these zeros, so a new subscription counts as empty.
  int64_t appRows = 0, appBytes = 0, subRows = 0, subBytes = 0;
  for (const auto& r : rows) {
    const std::string key = r["scopeKey"].toText();
    if (key == "app") {
      appRows = r["n"].toInt();
      appBytes = r["b"].toInt();
    }
    // Not an else branch: with an empty subscription id the scope is "app" as well, and the single
    // row fills both pairs.
    if (key == scope) {
      subRows = r["n"].toInt();
      subBytes = r["b"].toInt();
    }
  }
  // Counts use >= because one more row is coming, bytes use > because the new size is already in
  // the sum. With 1999 active rows a subscription may add its 2000th, and the next one is refused.
  if (appRows >= kAppActiveRows || appBytes + bytes > kAppActiveBytes || subRows >= kSubscriptionActiveRows ||
      subBytes + bytes > kSubscriptionActiveBytes) {
    return true;
  }
  auto raised = raiseScope(*writer, "app", bytes);
  // When the scope is the app itself, a second raise would count the row twice. If this raise
  // fails the app scope has already moved, so the caller must let the error roll its transaction
  // back.
  if (raised && scope != "app") raised = raiseScope(*writer, scope, bytes);
  if (!raised) return qs::fail(qs::Error::wrap("reserve webhook delivery capacity", raised.error()));
  return false;
}

qs::Status adjustDeliveryCounters(qs::core::App& app, std::string_view subscriptionID, int64_t activeRows,
                                  int64_t activeBytes, int64_t totalRows, int64_t totalBytes) {
  // One statement moves both scopes, so they cannot end up half changed. For an empty id the IN
  // list names "app" twice, which still updates that row once.
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  auto res = writer
                 ->NewQuery(
                     "UPDATE qs_webhook_delivery_counters SET "
                     "activeCount = MAX(COALESCE(activeCount, 0) + {:ar}, 0), "
                     "activeBytes = MAX(COALESCE(activeBytes, 0) + {:ab}, 0), "
                     "totalCount = MAX(COALESCE(totalCount, 0) + {:tr}, 0), "
                     "totalBytes = MAX(COALESCE(totalBytes, 0) + {:tb}, 0) "
                     "WHERE scopeKey IN ('app', {:scope})")
                 .Bind({{"ar", activeRows},
                        {"ab", activeBytes},
                        {"tr", totalRows},
                        {"tb", totalBytes},
                        {"scope", deliveryScopeKey(subscriptionID)}})
                 .Execute();
  if (!res) return qs::fail(qs::Error::wrap("release webhook delivery capacity", res.error()));
  return qs::ok();
}

// Size and status come from the record in memory, so it must match what is stored. An unfinished
// row of 500 bytes changes the totals by -1, -500, -1, -500; a finished one by 0, 0, -1, -500.
qs::Status deleteDeliveryRow(qs::core::App& tx, const qs::core::RecordPtr& row) {
  QS_TRY(tx.Delete(row));
  const int64_t bytes = row->GetInt("payloadBytes");
  const bool active = !terminalStatus(row->GetString("status"));
  return adjustDeliveryCounters(tx, row->GetString("subscriptionId"), active ? -1 : 0, active ? -bytes : 0, -1, -bytes);
}

// Counts rows of any status, so active deliveries use up the quota too. SUM over no rows is NULL,
// hence the COALESCE to zero.
qs::Result<QueueUsage> retainedQueueUsage(qs::core::App& app, std::string_view subscriptionID) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  std::string sql = "SELECT COUNT(*) AS n, COALESCE(SUM(payloadBytes), 0) AS b FROM qs_webhook_deliveries";
  if (!subscriptionID.empty()) sql += " WHERE subscriptionId = {:sid}";
  QS_ASSIGN_OR_RETURN(auto row, db->NewQuery(sql).Bind("sid", std::string(subscriptionID)).One());
  return QueueUsage{row["n"].toInt(), row["b"].toInt()};
}

// Each round either deletes at least one finished row or returns, which is what ends the loop.
qs::Status pruneTerminalHistory(qs::core::App& app, std::string_view subscriptionID, int64_t addedRows,
                                int64_t addedBytes, int64_t maxRows, int64_t maxBytes, std::string_view excludedID) {
  auto fits = [&](const QueueUsage& u) { return maxRows >= addedRows + u.Rows && maxBytes >= addedBytes + u.Bytes; };
  for (;;) {
    // Measured afresh in each round, because other writers may add or remove rows between two
    // batches.
    auto usage = retainedQueueUsage(app, subscriptionID);
    if (!usage) return qs::fail(qs::Error::wrap("measure retained webhook history", usage.error()));
    if (fits(*usage)) return qs::ok();
    std::string filter = "(status = 'succeeded' || status = 'dead')";
    qs::sqldb::Params params;
    if (!subscriptionID.empty()) {
      filter += " && subscriptionId = {:sid}";
      params["sid"] = std::string(subscriptionID);
    }
    // The excluded row is spared from deletion but still counts in the usage.
    if (!excludedID.empty()) {
      filter += " && id != {:excluded}";
      params["excluded"] = std::string(excludedID);
    }
    bool found = false;
    QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      auto c = tx.FindCachedCollectionByNameOrId(kDeliveriesCollection);
      if (!c) return qs::fail(qs::Error::wrap("find webhook history to prune", c.error()));
      // Oldest first, with the id breaking ties between equal times, and at most 100 rows in one
      // transaction.
      auto rows = tx.FindRecordsByFilter(*c, filter, "created,id", 100, 0, {params});
      if (!rows) return qs::fail(qs::Error::wrap("find webhook history to prune", rows.error()));
      found = !rows->empty();
      // Tracking what is left stops the batch as soon as the quota fits. With 103 rows kept, a
      // limit of 100 and one row to add, four deletions bring it to 99 and the rest of the batch
      // stays.
      QueueUsage left = *usage;
      for (const auto& r : *rows) {
        if (auto st = deleteDeliveryRow(tx, r); !st) return qs::fail(qs::Error::wrap("prune webhook history", st.error()));
        left.Rows -= 1;
        left.Bytes -= r->GetInt("payloadBytes");
        if (fits(left)) break;
      }
      return qs::ok();
    }));
    // No finished row was left to delete, so another round could not free anything.
    if (!found) return qs::fail(kQueueAtCapacity);
  }
}

}  // namespace tavix::appwebhook
