// The outbox on a real app: a write of a subscribed collection and its
// delivery row commit together; writes of other collections, and events
// over the size limit, leave no row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/core/base_app.h"
#include "framework/core/field_text.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/outbox.h"
#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/test_support.h"

namespace tavix::appwebhook::outbox_test {

class Outbox : public testing::WebhookAppTest {
 protected:
  void SetUp() override {
    WebhookAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensureCollections(*app));
    auto posts = qs::core::NewBaseCollection("posts");
    auto title = std::make_shared<qs::core::TextField>();
    title->Name = "title";
    title->Max = 2000000;
    posts->Fields.Add(title);
    ASSERT_TRUE(app->Save(posts));
    registrar = newRegistrar(*app);
    app->OnRecordCreateExecute().BindFunc(
        [r = registrar](qs::core::RecordEvent& e) { return runWithOutbox(*r, "create", e); });
    app->OnRecordUpdateExecute().BindFunc(
        [r = registrar](qs::core::RecordEvent& e) { return runWithOutbox(*r, "update", e); });
    auto sealed = sealWebhookSecret(sealingKeys(*app), "whsec_MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3");
    ASSERT_TRUE(sealed);
    exec(fmt::format(
        "INSERT INTO qs_webhooks (id, endpointId, direction, name, enabled, provider, specHash, config, secret, "
        "secretConfigured) VALUES ('sub0000000000a1', 'posts-out', 'outbound', 'Posts', 1, 'standard-webhooks', "
        "'{}', '{{\"collection\":\"posts\",\"events\":[\"create\",\"update\"],\"url\":"
        "\"http://127.0.0.1:9/h\"}}', '{}', 1)",
        std::string(64, 'a'), *sealed));
    ASSERT_TRUE(registrar->reconcile(*app));
  }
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
  ASSERT_TRUE(save("second", post));
  EXPECT_NE(text("SELECT payload FROM qs_webhook_deliveries WHERE action = 'update'").find("\"changedFields\":["),
            std::string::npos);

  // A write that fails after the outbox step takes its delivery row with it.
  auto st = app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto r = qs::core::NewRecord(*tx.FindCachedCollectionByNameOrId("posts"));
    r->Set("title", qs::Any("rolled back"));
    QS_TRY(tx.Save(r));
    return qs::fail("stop");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM posts"), 1);
}

TEST_F(Outbox, OversizedEventIsDroppedWithABreadcrumb) {
  ASSERT_TRUE(save(std::string(1048576, 'x')));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM posts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 0);
  EXPECT_EQ(text("SELECT lastStatus || '|' || droppedCount FROM qs_webhooks WHERE endpointId = 'posts-out'"),
            "blocked|1");
  EXPECT_TRUE(text("SELECT lastError FROM qs_webhooks").starts_with("Event envelope is "));
}

TEST_F(Outbox, OtherCollectionsProduceNothing) {
  auto c = app->FindCachedCollectionByNameOrId("qs_webhook_delivery_counters");
  ASSERT_TRUE(c);
  auto r = qs::core::NewRecord(*c);
  r->Set("scopeKey", qs::Any("subscription:other"));
  auto st = app->Save(r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_deliveries"), 0);
}

}  // namespace tavix::appwebhook::outbox_test
