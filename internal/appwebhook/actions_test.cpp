// An inbound declaration whose conditions and fixed values are JSON null,
// from the deploy through the stored row to the reply and the write.

#include <gtest/gtest.h>

#include "framework/core/field_text.h"
#include "internal/appwebhook/actions.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/payload.h"
#include "internal/appwebhook/reconcile.h"
#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/test_support.h"

namespace tavix::appwebhook::actions_test {

// Null stands in three places: the fixed value of the update, the equals of the condition and the
// response body. Each must stay distinct from a member that is absent. The adjacent literals join
// into one JSON text.
const std::string kNullConfig =
    R"({"events":["order.paid"],"verification":{"type":"hmac-sha256","header":"X-Sig","encoding":"hex"},)"
    R"("eventId":{"path":"/id"},"eventType":{"path":"/type"},)"
    R"("actions":[{"type":"update","collection":"orders","match":{"field":"ref","from":"/ref"},)"
    R"("values":[{"field":"note","value":null}]}],)"
    R"("responses":[{"when":{"path":"/challenge","equals":null},"status":200,"contentType":"application/json",)"
    R"("body":{"value":null}}]})";

// Adds the orders collection to the store, so that the action has a target with the two text
// fields it names.
class NullValues : public testing::WebhookStoreTest {
 protected:
  void SetUp() override {
    WebhookStoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the check keeps the
    // code below from using an app that was not set up.
    if (HasFatalFailure()) return;
    auto orders = qs::core::NewBaseCollection("orders");
    for (const char* name : {"ref", "note"}) {
      auto f = std::make_shared<qs::core::TextField>();
      f->Name = name;
      orders->Fields.Add(f);
    }
    ASSERT_TRUE(app->Save(orders));
  }

  // Records a failure without stopping, as ASSERT macros cannot be used in a function that returns
  // a value; the caller then goes on with an empty payload.
  static Payload payload(const char* json) {
    auto p = parseWebhookPayload(json, "application/json");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Payload{};
  }
};

TEST_F(NullValues, DeployStoreReplyAndWrite) {
  RuntimeWebhookDefinition d;
  d.EndpointID = "orders-in";
  d.Direction = "inbound";
  d.Name = "Orders";
  d.Enabled = true;
  d.Provider = "hmac-sha256";
  d.Config = kNullConfig;
  d.SpecHash = std::string(64, 'c');
  auto registrar = newRegistrar(*app);
  auto deployed = reconcileWebhookDefinitions(*app, *registrar, {d}, webhookRuntimeStateHash({d}), "");
  ASSERT_TRUE(deployed) << deployed.error().message();

  // Stored and handed back as declared.
  auto current = currentRuntimeWebhookDefinitions(*app, false);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  // Compares raw text, so these two lines also depend on compact output and on the key order.
  EXPECT_NE(definitionsJSON(*current).find(R"("equals":null)"), std::string::npos);
  EXPECT_NE(definitionsJSON(*current).find(R"({"field":"note","value":null})"), std::string::npos);

  auto e = loadEndpoint(*app, "orders-in");
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->Config.Responses.size(), 1u);
  // The loaded endpoint holds JSON text: four characters, not an empty string. The matching and
  // writing code parses it again later.
  EXPECT_EQ(e->Config.Responses[0].WhenEquals, "null");
  EXPECT_EQ(e->Config.Responses[0].BodyValue, "null");
  EXPECT_EQ(e->Config.Actions[0].Values[0].Value, "null");

  // The condition holds for a null member only.
  struct Case {
    const char* payload;
    bool matches;
  };
  // False, 0 and the string "null" check that the types are not mixed up; the empty object checks
  // that a missing member does not pass for null.
  for (const auto& c : std::vector<Case>{{R"({"challenge":null})", true},
                                         {R"({"challenge":false})", false},
                                         {R"({"challenge":0})", false},
                                         {R"({"challenge":"null"})", false},
                                         {R"({})", false}}) {
    const Payload p = payload(c.payload);
    auto matched = matchEndpointResponse(e->Config.Responses, p);
    ASSERT_TRUE(matched) << c.payload;
    EXPECT_EQ(*matched != nullptr, c.matches) << c.payload;
  }

  // The fixed null clears the field.
  auto order = qs::core::NewRecord(*app->FindCachedCollectionByNameOrId("orders"));
  order->Set("ref", qs::Any("A1"));
  // Starts with text, so that the clearing shows.
  order->Set("note", qs::Any("old"));
  ASSERT_TRUE(app->Save(order));
  const Payload p = payload(R"({"id":"e1","type":"order.paid","ref":"A1"})");
  EventInput in;
  // The event only points at the endpoint and the payload, so both must outlive the runActions
  // call.
  in.endpoint = &*e;
  in.eventID = "e1";
  in.eventType = "order.paid";
  in.handled = true;
  in.payload = &p;
  auto affected = runActions(*app, in);
  ASSERT_TRUE(affected) << affected.error().message();
  // One order has ref A1, so the single update action counts 1.
  EXPECT_EQ(*affected, 1);
  // The null reads back from the text field as empty text in place of "old".
  EXPECT_EQ(text("SELECT note FROM orders WHERE ref = 'A1'"), "");
}

}  // namespace tavix::appwebhook::actions_test
