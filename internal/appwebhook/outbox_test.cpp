// The outbox on a real app: a write of a subscribed collection and its
// delivery row commit together; writes of other collections, and events
// over the size limit, leave no row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/core/base_app.h"
#include "framework/core/field_text.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/logger/batch_handler.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/outbox.h"
#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/test_support.h"

namespace tavix::appwebhook::outbox_test {

// Gives each test a "posts" collection, the create and update hooks, and one enabled subscription,
// "posts-out", that listens to both actions.
class Outbox : public testing::WebhookStoreTest {
 protected:
  void SetUp() override {
    WebhookStoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here before app is used.
    if (HasFatalFailure()) return;
    auto posts = qs::core::NewBaseCollection("posts");
    auto title = std::make_shared<qs::core::TextField>();
    title->Name = "title";
    // Wide enough for the 1048576-character title of the oversized test, so that the envelope
    // limit is what stops the event and not the field's validation.
    title->Max = 2000000;
    posts->Fields.Add(title);
    ASSERT_TRUE(app->Save(posts));
    registrar = newRegistrar(*app);
    // The lambdas hold their own shared pointer, which keeps the registrar alive for as long as
    // the hooks are bound.
    app->OnRecordCreateExecute().BindFunc(
        [r = registrar](qs::core::RecordEvent& e) { return runWithOutbox(*r, "create", e); });
    app->OnRecordUpdateExecute().BindFunc(
        [r = registrar](qs::core::RecordEvent& e) { return runWithOutbox(*r, "update", e); });
    // The subscription needs a sealed secret to capture events at all, as the last test shows with
    // "no-secret".
    auto sealed = sealWebhookSecret(sealkey::keysOf(*app), "whshe_XHGwNpF8Sac0SNSxU0EjHcEkAmP0HAE6");
    ASSERT_TRUE(sealed);
    // Doubled braces are literal JSON braces to fmt. The two single pairs take the 64-character
    // hash and the sealed secret.
    exec(fmt::format(
        "INSERT INTO qs_webhooks (id, endpointId, direction, name, enabled, provider, specHash, config, secret, "
        "secretConfigured) VALUES ('sub0000000000a1', 'posts-out', 'outbound', 'Posts', 1, 'standard-webhooks', "
        "'{}', '{{\"collection\":\"posts\",\"events\":[\"create\",\"update\"],\"url\":"
        "\"http://127.0.0.1:9/h\"}}', '{}', 1)",
        std::string(64, 'a'), *sealed));
    // The registrar was created before the subscription row existed, so it has to reconcile before
    // the tests write posts.
    ASSERT_TRUE(registrar->reconcile(*app));
  }
  // Without a record this creates a new post; passing one that was saved before runs the update
  // hook instead.
  qs::Status save(const std::string& title, qs::core::RecordPtr r = nullptr) {
    if (!r) r = qs::core::NewRecord(*app->FindCachedCollectionByNameOrId("posts"));
    r->Set("title", qs::Any(title));
    return app->Save(r);
  }
  std::shared_ptr<Registrar> registrar;
};

TEST_F(Outbox, WriteAndDeliveryRowCommitTogether) {
  auto post = qs::core::NewRecord(*app->FindCachedCollectionByNameOrId("posts"));
  ASSERT_TRUE(save("first", post));
  EXPECT_EQ(text("SELECT status || '|' || action || '|' || eventType || '|' || subscriptionRecordId FROM "
                 "qs_webhook_deliveries"),
            "pending|create|posts.created|sub0000000000a1");
  EXPECT_EQ(scalar("SELECT activeCount FROM qs_webhook_delivery_counters WHERE scopeKey = 'subscription:posts-out'"),
            1);
  // Saving the same record again is an update, so runWithOutbox loads the previous state and the
  // payload can list the changed fields.
  ASSERT_TRUE(save("second", post));
  EXPECT_NE(text("SELECT payload FROM qs_webhook_deliveries WHERE action = 'update'").find("\"changedFields\":["),
            std::string::npos);

  // A write that fails after the outbox step takes its delivery row with it.
  auto st = app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    // tx is already transactional, so the hook adds its row to this transaction, and the failure
    // returned below discards the post and the delivery together.
    auto r = qs::core::NewRecord(*tx.FindCachedCollectionByNameOrId("posts"));
    r->Set("title", qs::Any("rolled back"));
    QS_TRY(tx.Save(r));
    return qs::fail("stop");
  });
  EXPECT_FALSE(st);
  // The two rows are from the create and the update above; a row surviving the rollback would make
  // three.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM posts"), 1);
}

TEST_F(Outbox, OversizedEventIsDroppedWithABreadcrumb) {
  // The title alone is 1048576 bytes and the envelope adds its own fields around it.
  ASSERT_TRUE(save(std::string(1048576, 'x')));
  // Dropping the event must not cost the user the write: the post is there although no delivery
  // is.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM posts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 0);
  EXPECT_EQ(text("SELECT lastStatus || '|' || droppedCount FROM qs_webhooks WHERE endpointId = 'posts-out'"),
            "blocked|1");
  EXPECT_TRUE(text("SELECT lastError FROM qs_webhooks").starts_with("Event envelope is "));
}

// Saves a record of the package's own counters collection, which no subscription matches, so the
// hook goes straight to e.Next().
TEST_F(Outbox, OtherCollectionsProduceNothing) {
  auto c = app->FindCachedCollectionByNameOrId("qs_webhook_delivery_counters");
  ASSERT_TRUE(c);
  auto r = qs::core::NewRecord(*c);
  r->Set("scopeKey", qs::Any("subscription:other"));
  auto st = app->Save(r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 0);
}

// A subscription that cannot deliver captures nothing: its rows would stay
// queued and hold the app's capacity, so five such subscriptions would
// fill the queue and every other subscription's events would be dropped.
TEST_F(Outbox, OnlySubscriptionsThatCanDeliverCapture) {
  // The log entry checked at the end is read from the auxiliary database, so its schema is set up
  // first.
  ASSERT_TRUE(qs::migrations::auxInitMigration().Up(*app));
  auto sealed = sealWebhookSecret(sealkey::keysOf(*app), "whshe_XHGwNpF8Sac0SNSxU0EjHcEkAmP0HAE6");
  ASSERT_TRUE(sealed);
  struct Case {
    std::string id;
    int enabled;
    bool secret;
    std::string events;
  };
  // Each case has one defect: a missing secret, a cleared enabled flag, or the event name
  // "created" where the action is "create".
  const std::vector<Case> cases = {
      {"no-secret", 1, false, R"(["create"])"},
      {"disabled", 0, true, R"(["create"])"},
      {"invalid", 1, true, R"(["created"])"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The loop index ends the record id, giving b0, b1 and b2, so the three rows do not collide.
    exec(fmt::format(
        "INSERT INTO qs_webhooks (id, endpointId, direction, name, enabled, provider, specHash, config, secret, "
        "secretConfigured) VALUES ('sub0000000000b{}', '{}', 'outbound', 'Other', {}, 'standard-webhooks', '{}', "
        "'{{\"collection\":\"posts\",\"events\":{},\"url\":\"http://127.0.0.1:9/h\"}}', '{}', {})",
        i, c.id, c.enabled, std::string(64, 'b'), c.events, c.secret ? *sealed : "", c.secret ? 1 : 0));
  }
  // Reloaded twice and written twice: the reason is logged once.
  ASSERT_TRUE(registrar->reconcile(*app));
  ASSERT_TRUE(registrar->reconcile(*app));
  ASSERT_TRUE(save("one"));
  ASSERT_TRUE(save("two"));
  EXPECT_EQ(text("SELECT group_concat(DISTINCT subscriptionId) FROM qs_webhook_deliveries"), "posts-out");
  // Two posts times the one subscription that can deliver; if all four captured, there would be
  // eight rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 2);
  // The inner ORDER BY fixes the order of the joined keys. No key for the other three means that
  // they reserved no capacity either.
  EXPECT_EQ(text("SELECT group_concat(scopeKey) FROM (SELECT scopeKey FROM qs_webhook_delivery_counters ORDER BY "
                 "scopeKey)"),
            "app,subscription:posts-out");

  auto logs = std::dynamic_pointer_cast<qs::logger::BatchHandler>(app->Logger().handler());
  ASSERT_TRUE(logs);
  // The handler collects entries in batches, so they are flushed before _logs is queried.
  ASSERT_TRUE(logs->WriteAll());
  auto aux = app->AuxConcurrentDB();
  ASSERT_TRUE(aux);
  auto said = (*aux)->NewQuery(
                        "SELECT COUNT(*) FROM _logs WHERE message = 'appwebhook: subscription without a signing secret "
                        "captures no events' AND json_extract(data, '$.subscription') = 'no-secret'")
                  .Scalar();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->toInt(), 1);
}

}  // namespace tavix::appwebhook::outbox_test
