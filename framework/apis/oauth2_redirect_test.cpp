// The OAuth2 redirect relay: what the realtime client waiting for the
// provider's answer receives, and where the browser lands.

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/oauth2_redirect.h"
#include "framework/apis/record_auth_oauth2.h"
#include "framework/apis/record_auth_test_support.h"
#include "framework/tools/subscriptions/broker.h"
#include "framework/tools/subscriptions/default_client.h"

namespace qs::apis {
namespace {

using testing::Device;
using testing::RecordAuthTest;

class OAuth2RedirectTest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    // A fatal failure in the base set-up only leaves that function, so this one has to stop by
    // itself before it uses `app`.
    if (HasFatalFailure()) return;
    client = subscriptions::NewDefaultClient();
    client->Set(kRealtimeClientIPKey, Any(std::string("127.0.0.1")));
    client->Subscribe({std::string(kOAuth2RealtimeTopic)});
    app->SubscriptionsBroker().Register(client);
    build();
  }
  void TearDown() override {
    // Goes before the base tear-down because it still needs `app`.
    app->SubscriptionsBroker().Unregister(client->Id());
    RecordAuthTest::TearDown();
  }

  // What the client's stream takes within a few seconds ("" when nothing).
  std::future<subscriptions::Received> receive() {
    // Waits on a thread of its own, since the test thread is busy serving the redirect. The lambda
    // holds its own shared pointer, which keeps the client alive until the wait ends.
    return std::async(std::launch::async, [c = client] { return c->Channel().ReceiveFor(std::chrono::seconds(3)); });
  }

  testing::Response redirect(std::string method, const std::string& query, std::string body = "",
                             const Device& device = {}) {
    auto r = request(std::move(method), "/api/oauth2-redirect" + query, std::move(body));
    // Marks a body as a form so that BindBody reads it as one; GET requests here have no body and
    // get no header.
    if (r.ContentLength > 0) r.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.RemoteAddr = device.ip + ":5000";
    return serve(std::move(r));
  }

  std::shared_ptr<subscriptions::DefaultClient> client;
};

TEST_F(OAuth2RedirectTest, DeliversTheCodeToTheWaitingClient) {
  auto received = receive();
  auto res = redirect("GET", "?state=" + client->Id() + "&code=abc");
  EXPECT_EQ(res.code, 307);
  EXPECT_EQ(res.header.Get("Location"), "../_/#/auth/oauth2-redirect-success");
  auto got = received.get();
  ASSERT_TRUE(got.hasMessage());
  EXPECT_EQ(got.message.Name, "@oauth2");
  EXPECT_EQ(got.message.Data, "{\"state\":\"" + client->Id() + "\",\"code\":\"abc\"}");
  EXPECT_FALSE(client->HasSubscription("@oauth2")) << "used once";
}

TEST_F(OAuth2RedirectTest, AProviderErrorReachesTheClientAndTheFailurePage) {
  auto received = receive();
  auto res = redirect("GET", "?state=" + client->Id() + "&error=access_denied");
  EXPECT_EQ(res.code, 307);
  EXPECT_EQ(res.header.Get("Location"), "../_/#/auth/oauth2-redirect-failure");
  auto got = received.get();
  ASSERT_TRUE(got.hasMessage());
  // The empty code stays in the message, and "error" is appended after it.
  EXPECT_EQ(got.message.Data, "{\"state\":\"" + client->Id() + "\",\"code\":\"\",\"error\":\"access_denied\"}");
}

TEST_F(OAuth2RedirectTest, NothingReachesAClientOfAnotherAddress) {
  auto received = receive();
  auto res = redirect("GET", "?state=" + client->Id() + "&code=abc", "", Device{"192.0.2.9", "elsewhere"});
  EXPECT_EQ(res.header.Get("Location"), "../_/#/auth/oauth2-redirect-failure");
  EXPECT_EQ(received.get().status, subscriptions::ReceiveStatus::kTimedOut);
  // A refused attempt uses up the subscription as well.
  EXPECT_FALSE(client->HasSubscription("@oauth2"));
}

TEST_F(OAuth2RedirectTest, UnknownOrUnsubscribedStatesFail) {
  auto other = subscriptions::NewDefaultClient();
  app->SubscriptionsBroker().Register(other);
  // One state for each way to fail: empty stops before the lookup, the unknown id fails in the
  // broker, and the third client is registered but never subscribed to the topic.
  for (const std::string& state : {std::string(), std::string("no-such-client"), other->Id()}) {
    SCOPED_TRACE(state);
    auto res = redirect("GET", "?state=" + state + "&code=abc");
    EXPECT_EQ(res.code, 307);
    EXPECT_EQ(res.header.Get("Location"), "../_/#/auth/oauth2-redirect-failure");
  }
  app->SubscriptionsBroker().Unregister(other->Id());
}

TEST_F(OAuth2RedirectTest, APostedAppleAnswerKeepsTheNameForTheSignIn) {
  auto received = receive();
  // The user field decodes to {"name":{"firstName":"Ann","lastName":"Lee"}}.
  auto res = redirect("POST", "",
                      "state=" + client->Id() +
                          "&code=c-1&user=%7B%22name%22%3A%7B%22firstName%22%3A%22Ann%22%2C%22lastName%22%3A%22Lee%22%7D%7D");
  EXPECT_EQ(res.code, 303);
  EXPECT_EQ(res.header.Get("Location"), "../_/#/auth/oauth2-redirect-success");
  auto got = received.get();
  ASSERT_TRUE(got.hasMessage());
  EXPECT_EQ(got.message.Data.find("user"), std::string::npos) << "the Apple data stays on the server";
  // The key ends in the posted code, which is how a later sign-in with that code can find the
  // name.
  const Any name = app->Store().Get(std::string(kAppleRedirectNamePrefix) + "c-1");
  ASSERT_TRUE(name.isString());
  EXPECT_EQ(name.asString(), "Ann Lee");
}

TEST(AppleRedirectNameTest, Parsing) {
  // A null app works because each call returns before the store is reached: on empty data, on a
  // key of 1001 bytes against the limit of 1000, and on text that does not parse.
  EXPECT_TRUE(parseAndStoreAppleRedirectName(nullptr, "k", ""));
  EXPECT_FALSE(parseAndStoreAppleRedirectName(nullptr, std::string(1001, 'k'), R"({"name":{}})"));
  EXPECT_FALSE(parseAndStoreAppleRedirectName(nullptr, "k", "{not json"));
}

}  // namespace
}  // namespace qs::apis
