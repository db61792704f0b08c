/*
 * Sends GET /api/health through the test app and compares the response bodies as text, so a change
 * in member order fails as well as a change in value. Guests and ordinary users must get an empty
 * data object, while a superuser token brings out the backup state, the client IP and the proxy
 * header found. The last test first makes a restore fail, then looks for that failure in a
 * superuser's answer and for its absence in a guest's.
 */
#include "framework/apis/health.h"

#include <string>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/backup.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

class HealthTest : public ApiAppTest {};

TEST_F(HealthTest, GuestsAndUsersGetNoData) {
  auto user = createAuthRecord("users", "ann@example.com");
  build();
  for (const std::string& token : {std::string(), tokenOf(user)}) {
    auto res = serve("GET", "/api/health", token);
    EXPECT_EQ(res.code, 200);
    EXPECT_EQ(res.body, "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n");
    EXPECT_EQ(res.header.Get("Content-Type"), "application/json");
  }
}

TEST_F(HealthTest, SuperusersSeeTheDeployment) {
  auto superuser = createSuperuser();
  editSettings([](core::SettingsRecord& s) { s.TrustedProxy.Headers = {"X-Real-Client"}; });
  build();
  struct Case {
    const char* name;
    bool backupRunning;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantData;
  } cases[] = {
      {"no proxy header", false, {}, R"({"canBackup":true,"realIP":"127.0.0.1","possibleProxyHeader":""})"},
      {"backup running", true, {}, R"({"canBackup":false,"realIP":"127.0.0.1","possibleProxyHeader":""})"},
      {"configured header first",
       false,
       {{"X-Forwarded-For", "5.5.5.5"}, {"x-real-client", "6.6.6.6"}},
       R"({"canBackup":true,"realIP":"6.6.6.6","possibleProxyHeader":"X-Real-Client"})"},
      {"known header", false, {{"fly-client-ip", "7.7.7.7"}, {"X-Forwarded-For", "5.5.5.5"}},
       R"({"canBackup":true,"realIP":"127.0.0.1","possibleProxyHeader":"Fly-Client-IP"})"},
      {"empty value is no header", false, {{"CF-Connecting-IP", ""}, {"X-Forwarded-For", "5.5.5.5"}},
       R"({"canBackup":true,"realIP":"127.0.0.1","possibleProxyHeader":"X-Forwarded-For"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.backupRunning) {
      app->Store().Set(core::kStoreKeyActiveBackup, Any(""));
    } else {
      // The cases share one app, so the key set by the "backup running" case must go before the
      // next case expects canBackup to be true.
      app->Store().Remove(core::kStoreKeyActiveBackup);
    }
    auto r = request("GET", "/api/health");
    r.Headers.Set("Authorization", tokenOf(superuser));
    for (const auto& [name, value] : c.headers) r.Headers.Set(name, value);
    auto res = serve(std::move(r));
    EXPECT_EQ(res.code, 200);
    EXPECT_EQ(res.body, "{\"message\":\"API is healthy.\",\"code\":200,\"data\":" + c.wantData + "}\n");
  }
}

TEST_F(HealthTest, SuperusersSeeTheLastFailedRestore) {
  auto superuser = createSuperuser();
  build();
  ASSERT_FALSE(app->RestoreBackup(core::Context::background(), "nope.zip"));
  auto r = request("GET", "/api/health");
  r.Headers.Set("Authorization", tokenOf(superuser));
  auto res = serve(std::move(r));
  EXPECT_EQ(res.code, 200);
  // The match stops at the opening quote of "at", because the time of the failure differs from run
  // to run.
  EXPECT_NE(res.body.find(R"("lastRestoreFailure":{"name":"nope.zip","error":"missing or invalid backup file \"nope.zip\" to restore","at":")"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(serve("GET", "/api/health", "").body, "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n");
}

}  // namespace
}  // namespace qs::apis
