// The package's collections and receipt counters on a real app over a
// fresh data directory.

#include <gtest/gtest.h>

#include "framework/core/field_text.h"
#include "framework/tools/sqldb/query.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/test_support.h"

namespace tavix::appwebhook::collections_test {

// Each test starts from ensure() and then checks the tables through SQL helpers, so what it sees
// is stored state and not cached records.
class WebhookCollections : public testing::WebhookAppTest {
 protected:
  // ASSERT_TRUE in a void helper returns from the helper only: when it fails, the test is marked
  // failed but its next lines still run.
  void ensure() {
    auto st = ensureCollections(*app);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The row goes in by plain SQL and bypasses reserveReceiptCapacity, so the counters know nothing
  // of it until they are rebuilt. `bytes` and `persistent` are pasted in as SQL literals, and
  // eventKey reuses the id, so give each row its own id.
  void receipt(const std::string& id, const std::string& endpoint, const std::string& bytes,
               const std::string& persistent = "1") {
    exec("INSERT INTO qs_webhook_events (id, eventKey, endpointId, eventId, eventType, bodySha256, persistent, "
         "receiptBytes, created) VALUES ('" + id + "', '" + id + "', '" + endpoint + "', 'evt', 'type', 'h', " +
         persistent + ", " + bytes + ", '2020-01-01 00:00:00.000Z')");
  }
};

TEST_F(WebhookCollections, CreatedOnceAndIdempotent) {
  ensure();
  // The second run meets collections and an app counter row that exist already; it must succeed
  // and add no duplicate, which the exact counts below check.
  ensure();
  for (const char* name : {"qs_webhooks", "qs_webhook_events", "qs_webhook_deliveries", "qs_webhook_receipt_counters",
                           "qs_webhook_delivery_counters", "qs_webhook_secret_marks"}) {
    EXPECT_TRUE(app->FindCollectionByNameOrId(name)) << name;
  }
  EXPECT_EQ(text("SELECT receiptCount || '/' || receiptBytes FROM qs_webhook_receipt_counters WHERE scopeKey = 'app'"),
            "0/0");
  // Exactly one row: an endpoint has no counter row before it holds a receipt.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_receipt_counters"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_delivery_counters WHERE scopeKey = 'app'"), 1);
}

// Starts from a collection with only two fields and a shorter secret limit, then checks that
// ensure() adds the lacking fields and widens the present one in place.
TEST_F(WebhookCollections, UpgradesAnOlderWebhooksCollection) {
  auto c = qs::core::NewBaseCollection("qs_webhooks");
  auto endpointId = std::make_shared<qs::core::TextField>();
  endpointId->Name = "endpointId";
  auto secret = std::make_shared<qs::core::TextField>();
  secret->Name = "secret";
  secret->Max = 4096;
  c->Fields.Add(endpointId, secret);
  ASSERT_TRUE(app->Save(c));
  ensure();
  auto upgraded = app->FindCollectionByNameOrId("qs_webhooks");
  ASSERT_TRUE(upgraded);
  // The cast gives null both for a field that is absent and for one of another type, so the
  // assertion below covers both cases.
  auto* direction = dynamic_cast<qs::core::TextField*>((*upgraded)->Fields.GetByName("direction").get());
  ASSERT_NE(direction, nullptr);
  EXPECT_FALSE(direction->Required);
  // The limit was saved as 4096 above, so 8192 shows that a field already there is changed too,
  // not just new ones added.
  EXPECT_EQ(dynamic_cast<qs::core::TextField*>((*upgraded)->Fields.GetByName("secret").get())->Max, 8192);
  EXPECT_NE((*upgraded)->Fields.GetByName("secretFingerprint"), nullptr);
}

TEST_F(WebhookCollections, MissingAppRowRebuildsEveryCounter) {
  ensure();
  // Sizes of 0 and -1 both stand for a size that is not yet known and get backfilled, while the
  // 300 of r2 is kept as it is.
  receipt("r1", "gh", "0");
  receipt("r2", "gh", "300");
  receipt("r3", "pay", "-1");
  // With the app row gone, the next ensure() must recount from the receipts instead of starting
  // again at zero.
  exec("DELETE FROM qs_webhook_receipt_counters");
  ensure();
  // Sizes backfilled: 256 + "gh" + "evt" + "type" = 265; "pay": 266.
  EXPECT_EQ(scalar("SELECT receiptBytes FROM qs_webhook_events WHERE id = 'r1'"), 265);
  // Three receipts: 265 + 300 + 266 = 831 bytes. The endpoint "gh" owns the first two, which gives
  // 265 + 300 = 565 below.
  EXPECT_EQ(text("SELECT receiptCount || '/' || receiptBytes FROM qs_webhook_receipt_counters WHERE scopeKey = 'app'"),
            "3/831");
  EXPECT_EQ(
      text("SELECT receiptCount || '/' || receiptBytes FROM qs_webhook_receipt_counters WHERE scopeKey = 'endpoint:gh'"),
      "2/565");
}

TEST_F(WebhookCollections, ReceiptCaps) {
  ensure();
  // Setting the totals directly spares the test from inserting some hundred thousand receipts.
  exec("UPDATE qs_webhook_receipt_counters SET receiptCount = 99998, receiptBytes = 1000 WHERE scopeKey = 'app'");
  // Starts as true so that the later EXPECT_FALSE proves the reservation really assigned it.
  bool full = true;
  auto st = app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(full, reserveReceiptCapacity(tx, "gh", 300));
    return qs::ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(full);
  // This row exists only because the reservation above created it; without that the UPDATE would
  // match nothing. The app total now stands at 99999, and the endpoint is put at 100000.
  exec("UPDATE qs_webhook_receipt_counters SET receiptCount = 100000 WHERE scopeKey = 'endpoint:gh'");
  st = app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(full, reserveReceiptCapacity(tx, "gh", 300));
    return qs::ok();
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(full);
  // Still 99999, so a refused reservation leaves the app total alone even when the endpoint scope
  // is the one that is full.
  EXPECT_EQ(scalar("SELECT receiptCount FROM qs_webhook_receipt_counters WHERE scopeKey = 'app'"), 99999);
}

TEST_F(WebhookCollections, ReleasingReceipts) {
  ensure();
  // Only errors surface here: the "full" answer is dropped, which is fine for one small
  // reservation on empty counters.
  auto reserve = [&](int64_t size) {
    return app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      QS_TRY(reserveReceiptCapacity(tx, "gh", size));
      return qs::ok();
    });
  };
  auto release = [&](int64_t size) {
    return app->RunInTransaction([&](qs::core::App& tx) { return releaseReceiptCapacity(tx, "gh", size); });
  };
  ASSERT_TRUE(reserve(300));
  // Releasing 299 of 300 bytes would leave zero receipts that still hold one byte, so it must fail
  // and roll back. The exact release below works only because nothing was taken off here.
  auto inconsistent = release(299);
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().message(), "app webhook receipt counter is inconsistent");
  ASSERT_TRUE(release(300));
  // A scope that drops to zero loses its row, but the app row stays at 0/0, as its absence would
  // trigger a rebuild.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_receipt_counters WHERE scopeKey = 'endpoint:gh'"), 0);
  EXPECT_EQ(text("SELECT receiptCount || '/' || receiptBytes FROM qs_webhook_receipt_counters WHERE scopeKey = 'app'"),
            "0/0");
  // The endpoint's row is gone by now, so one release too many ends in ErrNoRows and does not push
  // a total below zero.
  auto underflow = release(300);
  ASSERT_FALSE(underflow);
  EXPECT_TRUE(qs::is(underflow.error(), qs::sqldb::ErrNoRows)) << underflow.error().message();
}

TEST_F(WebhookCollections, OnlyNonPersistentReceiptsExpire) {
  ensure();
  // Both years old; the persistent one guards a request that still
  // verifies, however old it is.
  receipt("kept", "gh", "265", "1");
  receipt("expired", "gh", "265", "0");
  // The two receipts were inserted behind the counters' back. The rebuild brings the app total to
  // 2/530, and expiring one receipt of 265 then leaves 1/265.
  exec("DELETE FROM qs_webhook_receipt_counters");
  ensure();
  auto st = deleteOldReceipts(*app, std::chrono::system_clock::now());
  ASSERT_TRUE(st) << st.error().message();
  // With no grouping this joins the ids of all rows, so a bare "kept" also proves that nothing
  // else is left.
  EXPECT_EQ(text("SELECT group_concat(id) FROM qs_webhook_events"), "kept");
  EXPECT_EQ(text("SELECT receiptCount || '/' || receiptBytes FROM qs_webhook_receipt_counters WHERE scopeKey = 'app'"),
            "1/265");
}

TEST_F(WebhookCollections, StartupSealsOlderSecrets) {
  ensure();
  const std::string local = "local:v1:bG9jYWwtc2VjcmV0LTAxMjM0NQ";  // "local-secret-012345"
  // One row holds a bare secret and the other the local:v1 form, so both kinds of older value pass
  // through the same migration.
  exec("INSERT INTO qs_webhooks (id, endpointId, direction, provider, config, secret, secretConfigured) VALUES "
       "('aaaaaaaaaaaaaaa', 'a', 'inbound', 'github', '{}', 'plain-secret-0123456', 1), "
       "('bbbbbbbbbbbbbbb', 'b', 'inbound', 'github', '{}', '" + local + "', 1)");
  auto st = migrateWebhookSecrets(*app);
  ASSERT_TRUE(st) << st.error().message();
  const sealkey::Keys keys = sealkey::keysOf(*app);
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"aaaaaaaaaaaaaaa", "plain-secret-0123456"}, {"bbbbbbbbbbbbbbb", "local-secret-012345"}}) {
    const std::string stored = text("SELECT secret FROM qs_webhooks WHERE id = '" + id + "'");
    EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
    // A failed open turns into an empty string and shows up as a mismatch, without ending the loop
    // early.
    EXPECT_EQ(openWebhookSecret(keys, stored).value_or(""), want);
    EXPECT_EQ(text("SELECT length(secretFingerprint) FROM qs_webhooks WHERE id = '" + id + "'"), "64");
  }
  // The prefix marks this value as already sealed, but its content cannot be opened. The migration
  // must report that and name the endpoint id "a", not the record id.
  exec("UPDATE qs_webhooks SET secret = 'enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id = 'aaaaaaaaaaaaaaa'");
  auto broken = migrateWebhookSecrets(*app);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("validate webhook \"a\" secret: ")) << broken.error().message();
}

}  // namespace tavix::appwebhook::collections_test
