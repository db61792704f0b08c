/*
 * Sends requests through guarded routes and compares status and body with what each guard should
 * answer. The fixture creates one record in each of three auth collections, so every guard can be
 * tried with a matching record and a foreign one. A second test reads the request log back to see
 * which requests left an entry.
 */
#include "framework/apis/guards.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

class GuardsTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before app is used.
    if (HasFatalFailure()) return;
    // The fixed id lets the table address this collection by id as well as by name.
    ASSERT_TRUE(app->Save(core::NewAuthCollection("services", "svc_collection_1")));
    superuser = createSuperuser();
    user = createAuthRecord("users", "ann@example.com");
    service = createAuthRecord("services", "svc@example.com");
    // Guarded routes share this handler, so a 204 means that the guard let the request through.
    auto ok204 = [](core::RequestEvent& e) { return e.NoContent(204); };
    build([&](core::ApiRouter& r) {
      r.GET("/users-only", ok204).Bind(RequireAuth({"users"}));
      r.GET("/any-auth", ok204).Bind(RequireAuth());
      r.GET("/superusers", ok204).Bind(RequireSuperuserAuth());
      r.GET("/c/{collection}/refresh", ok204).Bind(RequireSameCollectionContextAuth());
      // Here the path parameter is not called "collection", so the guard works only if it reads
      // the name it was given.
      r.GET("/named/{target}/refresh", ok204).Bind(RequireSameCollectionContextAuth("target"));
    });
  }

  core::RecordPtr superuser, user, service;
};

TEST_F(GuardsTest, Table) {
  const std::string kNoAuth =
      R"({"data":{},"message":"The request requires valid record authorization token.","status":401})"
      "\n";
  const std::string kNotAllowed =
      R"({"data":{},"message":"The authorized record is not allowed to perform this action.","status":403})"
      "\n";
  auto fromCollection = [](const std::string& name) {
    return R"({"data":{},"message":"The request requires auth record from )" + name +
           R"( collection.","status":403})" "\n";
  };
  // A null who stands for a guest. Bodies are compared whole, so a 403 also shows which guard text
  // was used, for example "services" for a path that held svc_collection_1.
  struct Case {
    const char* name;
    std::string path;
    core::RecordPtr who;
    int code;
    std::string body;
  } cases[] = {
      {"named list, guest", "/users-only", nullptr, 401, kNoAuth},
      {"named list, other collection", "/users-only", service, 403, kNotAllowed},
      {"named list, superuser is not exempt", "/users-only", superuser, 403, kNotAllowed},
      {"named list, member", "/users-only", user, 204, ""},
      {"any auth, guest", "/any-auth", nullptr, 401, kNoAuth},
      {"any auth, service", "/any-auth", service, 204, ""},
      {"any auth, superuser", "/any-auth", superuser, 204, ""},
      {"superuser guard, user", "/superusers", user, 403, kNotAllowed},
      {"superuser guard, superuser", "/superusers", superuser, 204, ""},
      {"same collection by name", "/c/users/refresh", user, 204, ""},
      {"same collection by id", "/c/" + std::string("_qs_users_auth_") + "/refresh", user, 204, ""},
      {"same collection, superuser", "/c/users/refresh", superuser, 403, fromCollection("users")},
      {"same collection, by id names the collection", "/c/svc_collection_1/refresh", user, 403,
       fromCollection("services")},
      {"same collection, unknown path value", "/c/nope/refresh", user, 403, fromCollection("nope")},
      {"same collection, guest", "/c/users/refresh", nullptr, 401, kNoAuth},
      {"same collection, own parameter", "/named/services/refresh", service, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve("GET", c.path, c.who ? tokenOf(c.who) : "");
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(GuardsTest, SkipSuccessActivityLogKeepsOnlyFailures) {
  build([](core::ApiRouter& r) {
    r.GET("/quiet", [](core::RequestEvent& e) -> Status {
       // One route gives both outcomes, so the mark is the same and only the result differs.
       if (e.Request->Query().contains("fail")) return fail(e.BadRequestError("no"));
       return e.NoContent(204);
     }).Bind(SkipSuccessActivityLog());
    // The unmarked route shows that a success is normally logged, so a missing /quiet entry is the
    // mark's doing.
    r.GET("/loud", [](core::RequestEvent& e) { return e.NoContent(204); });
  });
  EXPECT_EQ(serve("GET", "/quiet").code, 204);
  EXPECT_EQ(serve("GET", "/quiet?fail=1").code, 400);
  EXPECT_EQ(serve("GET", "/loud").code, 204);
  // Three requests should leave two entries: the failed /quiet and the unmarked /loud.
  auto logs = settledRequestLogs(2);
  std::vector<std::string> urls;
  for (const auto& log : logs) urls.push_back(log.Data.Get("url").asString());
  // Sorting keeps the comparison independent of the order in which the entries come back.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"/loud", "/quiet?fail=1"}));
}

}  // namespace
}  // namespace qs::apis
