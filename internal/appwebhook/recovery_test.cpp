// Recovery, clean-up, quotas and the capacity bounds on a real app over a
// fresh data directory, with rows written straight into the table.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/tools/sqldb/query.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/counters.h"
#include "internal/appwebhook/recovery.h"
#include "internal/appwebhook/test_support.h"

namespace tavix::appwebhook::recovery_test {

// Gives the tests rows with chosen statuses, ages and leases. They are inserted with plain SQL, so
// a test that depends on the counters rebuilds them after its inserts.
class DeliveryHistory : public testing::WebhookStoreTest {
 protected:
  // Returns the same text form that the tables store, so the result can be compared with their
  // date columns directly.
  static std::string ago(std::chrono::hours h) {
    return qs::types::NowDateTime().Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(h)).String();
  }
  // The deliveryId and eventId are derived from the id, so a distinct id is enough to keep rows
  // apart. Attempts is fixed at 2, and updated equals created.
  void row(const std::string& id, const std::string& sub, const std::string& status, const std::string& created,
           int64_t bytes = 10, const std::string& lease = "") {
    // The values are pasted into the SQL text, so no argument may contain an apostrophe. The
    // doubled braces come out of fmt as a plain {} payload.
    exec(fmt::format(
        "INSERT INTO qs_webhook_deliveries (id, deliveryId, subscriptionId, eventId, eventType, sourceCollection, "
        "sourceRecordId, action, payload, payloadBytes, status, attempts, leaseUntil, created, updated) VALUES "
        "('{0}', 'del_{0}', '{1}', 'evt_{0}', 'posts.created', 'posts', 'r', 'create', '{{}}', {2}, '{3}', 2, "
        "'{4}', '{5}', '{5}')",
        id, sub, bytes, status, lease, created));
  }
};

// Rows past the age limit go whatever their status: a row that can never
// leave the queue would otherwise hold its capacity for good. Each goes
// with its share of the counters, before any rebuild.
TEST_F(DeliveryHistory, CleanupDeletesOldRowsOfEveryStatus) {
  // One day past the 30-day limit, while the recent rows are far inside it.
  const std::string old = ago(std::chrono::hours(24 * 31));
  const std::string recent = ago(std::chrono::hours(1));
  int n = 0;
  // The first four statuses count as active and the last two as finished. Old rows carry 10 bytes
  // and recent ones 100, so the byte sums show which of them are left.
  for (const char* status : {"pending", "retrying", "paused", "delivering", "succeeded", "dead"}) {
    row(fmt::format("old{:012}", n), "a", status, old, 10);
    row(fmt::format("new{:012}", n), "a", status, recent, 100);
    ++n;
  }
  // The counters must know the old rows before these are deleted, or there would be nothing to
  // subtract from.
  ASSERT_TRUE(app->RunInTransaction([](qs::core::App& tx) { return rebuildDeliveryCounters(tx); }));
  deleteOldDeliveries(*app, std::chrono::system_clock::now());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries WHERE id LIKE 'old%'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries WHERE id LIKE 'new%'"), 6);
  // Prints each scope as active count, active bytes, total count and total bytes. The inner ORDER
  // BY keeps the order of the scopes fixed.
  const char* counts =
      "SELECT group_concat(scopeKey || '=' || activeCount || '/' || activeBytes || '/' || totalCount || '/' || "
      "totalBytes, ' ') FROM (SELECT * FROM qs_webhook_delivery_counters ORDER BY scopeKey)";
  // Before the deletion the counters stood at 8/440 active and 12/660 in total. The old rows take
  // away 4/40 and 6/60, which leaves 4/400 and 6/600.
  EXPECT_EQ(text(counts), "app=4/400/6/600 subscription:a=4/400/6/600");
  // The whole run leaves the same, the rebuild included.
  row("old000000000099", "a", "paused", old, 10);
  // The row just added was never counted, so these figures rely on the rebuild that ends the run.
  cleanupDeliveryHistory(*app, std::chrono::system_clock::now());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 6);
  EXPECT_EQ(text(counts), "app=4/400/6/600 subscription:a=4/400/6/600");
}

TEST_F(DeliveryHistory, PruneDeletesOldestFinishedRowsFirst) {
  row("r1aaaaaaaaaaaaa", "a", "dead", ago(std::chrono::hours(5)));
  row("r2aaaaaaaaaaaaa", "a", "pending", ago(std::chrono::hours(4)));
  row("r3aaaaaaaaaaaaa", "a", "succeeded", ago(std::chrono::hours(3)));
  row("r4aaaaaaaaaaaaa", "a", "succeeded", ago(std::chrono::hours(2)));
  row("r5aaaaaaaaaaaaa", "b", "dead", ago(std::chrono::hours(6)));
  ASSERT_TRUE(app->RunInTransaction([](qs::core::App& tx) { return rebuildDeliveryCounters(tx); }));
  // Subscription a has four rows and may keep two. The oldest, r1, goes; r2 is older than r3 but
  // still pending, so r3 goes instead. The oldest row of all, r5, stays because it belongs to b.
  auto st = pruneTerminalHistory(*app, "a", 0, 0, 2, 1000, "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM qs_webhook_deliveries ORDER BY id)"),
            "r2aaaaaaaaaaaaa,r4aaaaaaaaaaaaa,r5aaaaaaaaaaaaa");
  // The pruned rows leave the totals; the active counts stay.
  EXPECT_EQ(text("SELECT group_concat(scopeKey || '=' || activeCount || '/' || totalCount || '/' || totalBytes, ' ') "
                 "FROM (SELECT * FROM qs_webhook_delivery_counters ORDER BY scopeKey)"),
            "app=1/3/30 subscription:a=1/2/20 subscription:b=0/1/10");
  // Only active rows over the quota: nothing more can go.
  st = pruneTerminalHistory(*app, "a", 1, 0, 1, 1000, "r4aaaaaaaaaaaaa");
  // Being unable to get under the limit is reported as an error, not as a partial success.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kQueueAtCapacity);
  // The refused call has deleted nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 3);
}

// The limit itself is still allowed: all but 10 bytes fit, the last 10 fit, and a single byte more
// is refused.
TEST_F(DeliveryHistory, CapacityBoundsAreExact) {
  // The callback returns ok even after the refusal, so the two accepted reservations are committed
  // and can be read below. The checks inside use EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  ASSERT_TRUE(app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(bool full, reserveDeliveryCapacity(tx, "a", kSubscriptionActiveBytes - 10));
    EXPECT_FALSE(full);
    QS_ASSIGN_OR_RETURN(full, reserveDeliveryCapacity(tx, "a", 10));
    EXPECT_FALSE(full);  // exactly at the limit
    QS_ASSIGN_OR_RETURN(full, reserveDeliveryCapacity(tx, "a", 1));
    EXPECT_TRUE(full);
    return qs::ok();
  }));
  // The refused third request must leave no trace in the count.
  EXPECT_EQ(scalar("SELECT activeCount FROM qs_webhook_delivery_counters WHERE scopeKey = 'subscription:a'"), 2);
  // A reservation is booked for the app as well as for the subscription, so the app row shows the
  // same bytes.
  EXPECT_EQ(scalar("SELECT activeBytes FROM qs_webhook_delivery_counters WHERE scopeKey = 'app'"),
            kSubscriptionActiveBytes);
  // A release never drives a count below zero; totals stay.
  ASSERT_TRUE(adjustDeliveryCounters(*app, "a", -5, -1, 0, 0));
  // Five were taken from an active count of 2, which stops at 0, while the total keeps both
  // reservations.
  EXPECT_EQ(text("SELECT activeCount || '/' || totalCount FROM qs_webhook_delivery_counters WHERE scopeKey = "
                 "'subscription:a'"),
            "0/2");
}

TEST_F(DeliveryHistory, StrandedRowsGoBackToTheQueue) {
  const std::string now = qs::types::NowDateTime().String();
  // Both rows are "delivering" and differ in their lease: this one ended an hour ago, the next has
  // five minutes left.
  row("passed000000001", "a", "delivering", now, 10, ago(std::chrono::hours(1)));
  row("ahead0000000001", "a", "delivering", now, 10,
      qs::types::NowDateTime().Add(std::chrono::minutes(5)).String());
  recoverExpiredLeases(*app);
  // Attempts still reads 2, as inserted, because recovery does not count as a try.
  EXPECT_EQ(text("SELECT status || '|' || lastError || '|' || attempts FROM qs_webhook_deliveries WHERE id = "
                 "'passed000000001'"),
            "retrying|Delivery lease expired before its result was committed.|2");
  EXPECT_EQ(text("SELECT status FROM qs_webhook_deliveries WHERE id = 'ahead0000000001'"), "delivering");
  // Ignores the lease, so it takes the row that the previous call had to leave alone.
  recoverInterrupted(*app);
  // The text ends in a bare separator because the lease has been emptied.
  EXPECT_EQ(text("SELECT status || '|' || lastError || '|' || leaseUntil FROM qs_webhook_deliveries WHERE id = "
                 "'ahead0000000001'"),
            "retrying|Delivery interrupted by process restart.|");
}

}  // namespace tavix::appwebhook::recovery_test
