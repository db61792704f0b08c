#pragma once

// The fixture of the sign-in route tests: the API over a fresh app with
// every outgoing mail captured, a guarded route that tells whether a token
// works, and requests as a client device (address and User-Agent) sends
// them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/guards.h"
#include "framework/apis/record_auth.h"
#include "framework/core/auth_origin.h"
#include "framework/core/mail_test_support.h"
#include "framework/core/mfa.h"
#include "framework/tools/json/json.h"
#include "framework/tools/security/jwt.h"

namespace qs::apis::testing {

// Who sends a request.
struct Device {
  std::string ip = "127.0.0.1";
  std::string userAgent = "test-agent/1.0";
};

class RecordAuthTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    if (HasFatalFailure()) return;
    // Every mail ends in the capture; the sign-in waits for the alert mail,
    // so once a response is back the capture is settled.
    app->OnMailerSend().BindFunc([this](core::MailerEvent& e) {
      e.Mailer = mails;
      return e.Next();
    });
  }

  // The router with a route that answers 204 to any auth record, plus
  // `extra`.
  void buildWithGuardedRoute(const std::function<void(core::ApiRouter&)>& extra = {}) {
    build([&](core::ApiRouter& r) {
      r.Group("/api").GET("/test-guarded", [](core::RequestEvent& e) { return e.NoContent(204); }).Bind(RequireAuth());
      if (extra) extra(r);
    });
  }

  Response send(std::string method, std::string_view target, std::string body = "", const std::string& token = "",
                const Device& device = {}) {
    auto r = request(std::move(method), target, std::move(body));
    if (r.ContentLength > 0) r.Headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.Headers.Set("Authorization", token);
    r.RemoteAddr = device.ip + ":5000";
    r.Headers.Set("User-Agent", device.userAgent);
    return serve(std::move(r));
  }

  Response signIn(std::string_view collection, std::string_view identity, std::string_view password = "1234567890",
                  const Device& device = {}) {
    boost::json::object body{{"identity", identity}, {"password", password}};
    return send("POST", "/api/collections/" + std::string(collection) + "/auth-with-password",
                boost::json::serialize(body), "", device);
  }

  // The "token" of a 200 sign-in answer ("" otherwise).
  static std::string tokenIn(const Response& res) {
    auto doc = json::parse(res.body);
    if (!doc || !doc->is_object()) return "";
    const auto* token = doc->as_object().if_contains("token");
    return token && token->is_string() ? std::string(token->as_string()) : "";
  }
  static boost::json::value parsed(const Response& res) {
    auto doc = json::parse(res.body);
    EXPECT_TRUE(doc) << res.body;
    return doc ? *doc : boost::json::value();
  }
  static Any::Map claimsOf(const std::string& token) { return security::ParseUnverifiedJWT(token).claims; }

  bool tokenWorks(const std::string& token) { return send("GET", "/api/test-guarded", "", token).code == 204; }

  std::vector<std::shared_ptr<core::AuthOrigin>> originsOf(const core::RecordPtr& record) {
    auto origins = app->FindAllAuthOriginsByRecord(*record);
    EXPECT_TRUE(origins) << origins.error().message();
    return origins ? *origins : std::vector<std::shared_ptr<core::AuthOrigin>>{};
  }
  std::vector<std::shared_ptr<core::MFA>> mfasOf(const core::RecordPtr& record) {
    auto mfas = app->FindAllMFAsByRecord(*record);
    EXPECT_TRUE(mfas) << mfas.error().message();
    return mfas ? *mfas : std::vector<std::shared_ptr<core::MFA>>{};
  }

  // Changes a stored collection through `edit` and saves it.
  void editCollection(std::string_view name, const std::function<void(core::Collection&)>& edit) {
    auto c = app->FindCollectionByNameOrId(name);
    ASSERT_TRUE(c) << name;
    edit(**c);
    auto st = app->Save(*c);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::shared_ptr<core::testing::CapturingMailer> mails = std::make_shared<core::testing::CapturingMailer>();
};

}  // namespace qs::apis::testing
