#include "internal/appwebhook/counters.h"

#include <fmt/format.h>

#include "framework/tools/sqldb/query.h"

#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/limits.h"

namespace tavix::appwebhook {

namespace {

struct CounterScope {
  qs::core::RecordPtr record;
  int64_t activeRows = 0;
  int64_t activeBytes = 0;
  int64_t totalRows = 0;
  int64_t totalBytes = 0;
};

qs::Result<CounterScope> loadScope(qs::core::App& tx, const qs::core::CollectionConstPtr& c, const std::string& key) {
  auto row = tx.FindFirstRecordByData(c, "scopeKey", qs::Any(key));
  CounterScope s;
  if (!row) {
    if (!qs::is(row.error(), qs::sqldb::ErrNoRows)) {
      return qs::fail(qs::Error::wrap("load webhook delivery counter " + qs::textfmt::quote(key), row.error()));
    }
    s.record = qs::core::NewRecord(c);
    s.record->Set("scopeKey", qs::Any(key));
    return s;
  }
  s.record = *row;
  s.activeRows = s.record->GetInt("activeCount");
  s.activeBytes = s.record->GetInt("activeBytes");
  s.totalRows = s.record->GetInt("totalCount");
  s.totalBytes = s.record->GetInt("totalBytes");
  return s;
}

qs::Status saveScope(qs::core::App& tx, CounterScope& s) {
  s.record->Set("activeCount", qs::Any(std::max<int64_t>(s.activeRows, 0)));
  s.record->Set("activeBytes", qs::Any(std::max<int64_t>(s.activeBytes, 0)));
  s.record->Set("totalCount", qs::Any(std::max<int64_t>(s.totalRows, 0)));
  s.record->Set("totalBytes", qs::Any(std::max<int64_t>(s.totalBytes, 0)));
  return tx.Save(s.record);
}

}  // namespace

std::string deliveryScopeKey(std::string_view subscriptionID) {
  if (subscriptionID.empty()) return "app";
  std::string out = "subscription:";
  out.append(subscriptionID);
  return out;
}

qs::Result<bool> reserveDeliveryCapacity(qs::core::App& tx, std::string_view subscriptionID, int64_t bytes) {
  QS_ASSIGN_OR_RETURN(auto c, tx.FindCachedCollectionByNameOrId(kDeliveryCountersCollection));
  QS_ASSIGN_OR_RETURN(auto app, loadScope(tx, c, "app"));
  QS_ASSIGN_OR_RETURN(auto sub, loadScope(tx, c, deliveryScopeKey(subscriptionID)));
  if (app.activeRows >= kAppActiveRows || app.activeBytes + bytes > kAppActiveBytes ||
      sub.activeRows >= kSubscriptionActiveRows || sub.activeBytes + bytes > kSubscriptionActiveBytes) {
    return true;
  }
  for (CounterScope* s : {&app, &sub}) {
    s->activeRows += 1;
    s->totalRows += 1;
    s->activeBytes += bytes;
    s->totalBytes += bytes;
    if (auto st = saveScope(tx, *s); !st) {
      return qs::fail(qs::Error::wrap("reserve webhook delivery capacity", st.error()));
    }
    if (subscriptionID.empty()) break;  // both scopes are the app's
  }
  return false;
}

qs::Status adjustDeliveryCounters(qs::core::App& app, std::string_view subscriptionID, int64_t activeRows,
                                  int64_t activeBytes, int64_t totalRows, int64_t totalBytes) {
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

qs::Result<QueueUsage> retainedQueueUsage(qs::core::App& app, std::string_view subscriptionID) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  std::string sql = "SELECT COUNT(*) AS n, COALESCE(SUM(payloadBytes), 0) AS b FROM qs_webhook_deliveries";
  if (!subscriptionID.empty()) sql += " WHERE subscriptionId = {:sid}";
  QS_ASSIGN_OR_RETURN(auto row, db->NewQuery(sql).Bind("sid", std::string(subscriptionID)).One());
  return QueueUsage{row["n"].toInt(), row["b"].toInt()};
}

qs::Status pruneTerminalHistory(qs::core::App& app, std::string_view subscriptionID, int64_t addedRows,
                                int64_t addedBytes, int64_t maxRows, int64_t maxBytes, std::string_view excludedID) {
  auto fits = [&](const QueueUsage& u) { return maxRows >= addedRows + u.Rows && maxBytes >= addedBytes + u.Bytes; };
  for (;;) {
    auto usage = retainedQueueUsage(app, subscriptionID);
    if (!usage) return qs::fail(qs::Error::wrap("measure retained webhook history", usage.error()));
    if (fits(*usage)) return qs::ok();
    std::string filter = "(status = 'succeeded' || status = 'dead')";
    qs::sqldb::Params params;
    if (!subscriptionID.empty()) {
      filter += " && subscriptionId = {:sid}";
      params["sid"] = std::string(subscriptionID);
    }
    if (!excludedID.empty()) {
      filter += " && id != {:excluded}";
      params["excluded"] = std::string(excludedID);
    }
    auto c = app.FindCachedCollectionByNameOrId(kDeliveriesCollection);
    if (!c) return qs::fail(qs::Error::wrap("find webhook history to prune", c.error()));
    auto rows = app.FindRecordsByFilter(*c, filter, "created,id", 100, 0, {params});
    if (!rows) return qs::fail(qs::Error::wrap("find webhook history to prune", rows.error()));
    if (rows->empty()) return qs::fail(kQueueAtCapacity);
    for (const auto& r : *rows) {
      if (auto st = app.Delete(r); !st) return qs::fail(qs::Error::wrap("prune webhook history", st.error()));
      usage->Rows -= 1;
      usage->Bytes -= r->GetInt("payloadBytes");
      if (fits(*usage)) break;
    }
  }
}

}  // namespace tavix::appwebhook
