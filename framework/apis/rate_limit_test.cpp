/*
 * Tests the window counter and the IP list on their own, then the whole rate limit through
 * requests to a test app. The counter tests pass the time with each call, so their windows can be
 * worked out by hand. The RateLimitTest fixture instead replaces the limiters' clock with its
 * member `now`, which stands still until a test moves it. There, rules() saves the settings, which
 * also drops the earlier counters, and send() returns the status: 204 when the test handler ran,
 * 429 when the limit refused it.
 */
#include "framework/apis/rate_limit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/ip_list.h"
#include "framework/apis/rate_limiter.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/store/store.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

// Two requests per three seconds. The window opened at 100 ends at 103, so the third and fourth
// requests at 101 and 102 are refused and the one at 103 opens a new window. That one ends at 106,
// and after the long gap the next opens at 200, not at a multiple of three.
TEST(RateLimiterTest, WindowsOpenWithTheFirstRequestAfterTheLastOneEnded) {
  rateLimiter limiter(2, 3);
  struct Step {
    int64_t at;
    bool want;
  } steps[] = {
      {100, true},  {100, true}, {101, false}, {102, false},  // refused ones do not extend the window
      {103, true},  {103, true}, {105, false},                // the window opened at 103
      {106, true},  {200, true}, {201, true},  {202, false},
  };
  for (const auto& s : steps) EXPECT_EQ(limiter.isAllowed("ip", s.at), s.want) << "at " << s.at;
  EXPECT_TRUE(limiter.isAllowed("other", 202)) << "each key counts alone";
}

TEST(RateLimiterTest, CleanDropsLongEndedWindowsAndRebuildsAfterManyDeletions) {
  rateLimiter limiter(1, 10);
  // All 310 windows open at 1000 and end at 1010.
  for (int i = 0; i < 310; ++i) (void)limiter.isAllowed("old" + std::to_string(i), 1000);
  (void)limiter.isAllowed("recent", 2500);
  limiter.clean(1000 + 10 + 1800);  // ended exactly 1800 s ago: kept
  EXPECT_EQ(limiter.clientCount(), 311u);
  // At 2811 the old windows ended 1801 seconds ago and go. The window of "recent" ended at 2510,
  // only 301 seconds ago, and stays.
  limiter.clean(1000 + 10 + 1801);
  EXPECT_EQ(limiter.clientCount(), 1u);
  EXPECT_EQ(limiter.totalDeleted(), 0) << "310 deletions rebuilt the map";
  EXPECT_FALSE(limiter.isAllowed("recent", 2501)) << "the kept counter kept its window";
}

TEST(RateLimiterTest, AFullTableDropsEndedWindowsAndThenLetsNewClientsThroughUncounted) {
  // The third argument caps the table at three clients.
  rateLimiter limiter(1, 10, 3);
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(limiter.isAllowed(key, 100));
  // The windows of a, b and c run until 110, so at 105 there is no room for d, which passes
  // without a counter.
  EXPECT_TRUE(limiter.isAllowed("d", 105));
  EXPECT_TRUE(limiter.isAllowed("d", 105)) << "not counted while every window is open";
  EXPECT_EQ(limiter.clientCount(), 3u);
  EXPECT_FALSE(limiter.isAllowed("a", 105)) << "the counted ones keep their windows";
  // At 110 all three windows have ended and are dropped; d gets a counter and is the only client
  // left.
  EXPECT_TRUE(limiter.isAllowed("d", 110)) << "the ended windows made room";
  EXPECT_FALSE(limiter.isAllowed("d", 111));
  EXPECT_EQ(limiter.clientCount(), 1u);
}

TEST(RateLimiterTest, AFullTableMakesRoomAsSoonAsItsEarliestWindowEnds) {
  // Room for two clients, whose windows end at different times, so that one place at a time
  // becomes free.
  rateLimiter limiter(1, 10, 2);
  EXPECT_TRUE(limiter.isAllowed("a", 100));  // ends at 110
  EXPECT_TRUE(limiter.isAllowed("b", 104));  // ends at 114
  for (int64_t at : {105, 105, 109}) {
    EXPECT_TRUE(limiter.isAllowed("c", at)) << "uncounted at " << at;
  }
  EXPECT_EQ(limiter.clientCount(), 2u);
  EXPECT_FALSE(limiter.isAllowed("b", 109)) << "the counted ones keep their windows";
  EXPECT_TRUE(limiter.isAllowed("c", 110)) << "a's window ended";
  EXPECT_FALSE(limiter.isAllowed("c", 111)) << "c is counted now";
  // The table now holds b until 114 and c, counted since 110, until 120, so d passes uncounted.
  EXPECT_TRUE(limiter.isAllowed("d", 112));
  EXPECT_TRUE(limiter.isAllowed("d", 113)) << "uncounted while b and c are open";
  EXPECT_TRUE(limiter.isAllowed("d", 114)) << "b's window ended";
  EXPECT_FALSE(limiter.isAllowed("d", 115)) << "d is counted now";
  EXPECT_EQ(limiter.clientCount(), 2u);
  // The two deleted are a, dropped at 110, and b, dropped at 114.
  EXPECT_EQ(limiter.totalDeleted(), 2);
}

TEST(RateLimiterTest, TheFirstWindowOpensWhateverTheClockReads) {
  // The steady clock may read less than a window's length after boot.
  rateLimiter limiter(1, 3600);
  EXPECT_TRUE(limiter.isAllowed("ip", 5));
  EXPECT_FALSE(limiter.isAllowed("ip", 6));
}

TEST(IPListTest, Entries) {
  const std::vector<std::string> list = {"10.0.0.0/8", "192.168.1.7", "2001:db8::/32", "::ffff:172.16.0.0/112",
                                         "not an ip", "1.2.3.4/40"};
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"11.1.2.3", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"::ffff:10.1.2.3", true},
      {"0000:0000:0000:0000:0000:ffff:0a01:0203", true},
      {"2001:db8:1::5", true},
      {"2001:db9::5", false},
      {"172.16.5.5", true},
      {"172.17.5.5", false},
      {"1.2.3.4", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPInList(list, c.ip), c.want) << c.ip;
  EXPECT_FALSE(isIPInList(std::vector<std::string>{}, "10.1.2.3"));
}

// Runs requests through the real middleware chain under a clock the test controls. Two of the
// routes replace the global rate limit with a collection check; "/plain" keeps the global one.
class RateLimitTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    if (HasFatalFailure()) return;
    // The lambda reads `now` through `this`, so TearDown has to put the previous clock back before
    // the fixture is destroyed.
    previousClock = setRateLimitClock([this] { return now; });
    for (const char* name : {"posts", "tags"}) ASSERT_TRUE(app->Save(core::NewBaseCollection(name)));
    build([](core::ApiRouter& r) {
      auto& api = r.Group("/api");
      api.POST("/collections/{collection}/test-sign-in",
               [](core::RequestEvent& e) { return e.NoContent(204); })
          .Bind(collectionPathRateLimit("collection", {"authWithPassword", "auth"}));
      api.GET("/collections/{collection}/test-list", [](core::RequestEvent& e) { return e.NoContent(204); })
          .Bind(collectionPathRateLimit("collection", {"list"}));
      api.GET("/plain", [](core::RequestEvent& e) { return e.NoContent(204); });
    });
  }
  void TearDown() override {
    setRateLimitClock(previousClock);
    ApiAppTest::TearDown();
  }

  // Replaces all rules and excluded addresses. Saving them reloads the settings, so counting
  // starts again after each call.
  void rules(std::vector<core::RateLimitRule> list, std::vector<std::string> excluded = {}) {
    editSettings([&](core::SettingsRecord& s) {
      s.RateLimits.Enabled = true;
      s.RateLimits.Rules = std::move(list);
      s.RateLimits.ExcludedIPs = std::move(excluded);
    });
  }

  int send(std::string method, std::string_view path, std::string ip = "1.1.1.1", const std::string& token = "") {
    auto r = request(std::move(method), path);
    // The limit counts by the address, so a test plays another client by passing another `ip`.
    r.RemoteAddr = ip + ":5000";
    if (!token.empty()) r.Headers.Set("Authorization", token);
    return serve(std::move(r)).code;
  }

  std::vector<int> sendTimes(int n, std::string method, std::string_view path, std::string ip = "1.1.1.1",
                             const std::string& token = "") {
    std::vector<int> codes;
    for (int i = 0; i < n; ++i) codes.push_back(send(method, path, ip, token));
    return codes;
  }

  int64_t now = 1'700'000'000;
  RateLimitClock previousClock;
};

TEST_F(RateLimitTest, DefaultSignInRule) {
  editSettings([](core::SettingsRecord& s) { s.RateLimits.Enabled = true; });  // the default rules
  const auto path = "/api/collections/users/test-sign-in";
  EXPECT_EQ(sendTimes(3, "POST", path), (std::vector<int>{204, 204, 429}));
  EXPECT_EQ(send("POST", path, "2.2.2.2"), 204) << "other clients are unaffected";
  // Two seconds after the first request its window is still open. One more second ends it, and the
  // refused request in between has not extended it.
  now += 2;
  EXPECT_EQ(send("POST", path), 429);
  now += 1;
  EXPECT_EQ(sendTimes(3, "POST", path), (std::vector<int>{204, 204, 429})) << "one window after the first request";
}

TEST_F(RateLimitTest, WhoIsNeverLimited) {
  auto superuser = createSuperuser();
  const auto path = "/api/collections/users/test-sign-in";
  // A rule lists label, audience, duration in seconds and maximum: here one request in three
  // seconds. A second 204 in a row therefore shows that the rule was skipped.
  rules({{"*:auth", "", 3, 1}}, {"9.9.9.0/24"});
  EXPECT_EQ(sendTimes(3, "POST", path, "9.9.9.9"), (std::vector<int>{204, 204, 204})) << "excluded IP";
  EXPECT_EQ(sendTimes(3, "POST", path, "1.1.1.1", tokenOf(superuser)), (std::vector<int>{204, 204, 204}));

  editSettings([](core::SettingsRecord& s) { s.RateLimits.Enabled = false; });
  EXPECT_EQ(sendTimes(3, "POST", path), (std::vector<int>{204, 204, 204})) << "disabled";
}

TEST_F(RateLimitTest, AudienceRules) {
  auto user = createAuthRecord("users", "ann@example.com");
  const std::string token = tokenOf(user);
  rules({{"/api/plain", "@guest", 10, 1}, {"/api/plain", "@auth", 10, 2}});
  EXPECT_EQ(sendTimes(2, "GET", "/api/plain"), (std::vector<int>{204, 429}));
  // The same address gets a full count of two although its guest window is used up, because the
  // limiter id ends in the audience.
  EXPECT_EQ(sendTimes(3, "GET", "/api/plain", "1.1.1.1", token), (std::vector<int>{204, 204, 429}))
      << "an authenticated request falls through to its own rule";

  // Without a rule for "@auth" or for everybody, a signed-in request matches nothing and is not
  // counted.
  rules({{"/api/plain", "@guest", 10, 1}});
  EXPECT_EQ(sendTimes(3, "GET", "/api/plain", "3.3.3.3", token), (std::vector<int>{204, 204, 204}));
}

TEST_F(RateLimitTest, CollectionLabelsBeatWildcardLabels) {
  // The limits differ so that the status codes tell which rule was taken: posts stops after one
  // request, tags only after the wildcard's two.
  rules({{"posts:list", "", 10, 1}, {"*:list", "", 10, 2}});
  EXPECT_EQ(sendTimes(2, "GET", "/api/collections/posts/test-list"), (std::vector<int>{204, 429}));
  EXPECT_EQ(sendTimes(3, "GET", "/api/collections/tags/test-list"), (std::vector<int>{204, 204, 429}));
  EXPECT_EQ(sendTimes(1, "GET", "/api/plain"), (std::vector<int>{204})) << "not a list route";
  EXPECT_EQ(send("GET", "/api/collections/missing/test-list"), 404);
}

TEST_F(RateLimitTest, PrefixRule) {
  // Three requests in ten seconds. The 200 and the 404 below use up the window just like the 204,
  // so the fourth request is refused.
  rules({{"/api/", "", 10, 3}});
  // Through the global middleware every path below /api/ shares one counter.
  EXPECT_EQ(send("GET", "/api/plain"), 204);
  EXPECT_EQ(send("GET", "/api/health"), 200);
  EXPECT_EQ(send("GET", "/api/nothing-here"), 404);
  EXPECT_EQ(send("GET", "/api/plain"), 429);
  EXPECT_EQ(send("GET", "/elsewhere"), 404) << "outside the prefix";
  // A collection check that falls back to it counts per collection and route.
  EXPECT_EQ(sendTimes(4, "GET", "/api/collections/posts/test-list"), (std::vector<int>{204, 204, 204, 429}));
  // The limiter id begins with the collection's id, so tags still has its full count after posts
  // was refused.
  EXPECT_EQ(send("GET", "/api/collections/tags/test-list"), 204);
}

TEST_F(RateLimitTest, SettingsChangeResetsTheCounters) {
  rules({{"/api/plain", "", 100, 1}});
  EXPECT_EQ(sendTimes(2, "GET", "/api/plain"), (std::vector<int>{204, 429}));
  EXPECT_TRUE(app->Store().Has(kRateLimitersStoreKey));
  auto jobs = app->Cron().Jobs();
  ASSERT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->Id() == kRateLimitersCronId; }), 1);

  // Saving the settings unchanged is enough to drop the store and the job.
  ASSERT_TRUE(app->Save(app->Settings()));  // any change reloads the settings
  EXPECT_FALSE(app->Store().Has(kRateLimitersStoreKey));
  jobs = app->Cron().Jobs();
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->Id() == kRateLimitersCronId; }), 0);
  // The window lasts 100 seconds and `now` has not moved, so the first 204 can only come from a
  // new counter.
  EXPECT_EQ(sendTimes(2, "GET", "/api/plain"), (std::vector<int>{204, 429})) << "counting starts again";
}

TEST_F(RateLimitTest, TheErrorNamesTheRuleInTheLogOnly) {
  rules({{"/api/plain", "", 100, 1}});
  (void)send("GET", "/api/plain");
  auto r = request("GET", "/api/plain");
  r.RemoteAddr = "1.1.1.1:5000";
  auto res = serve(std::move(r));
  EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"Too Many Requests.\",\"status\":429}\n");
  // Two requests were sent, so two log entries are expected; the loop looks through both instead
  // of relying on their order.
  auto logs = requestLogs(2);
  ASSERT_EQ(logs.size(), 2u);
  bool found = false;
  for (const auto& log : logs) {
    const auto& details = log.Data.Get("details");
    if (details.isString()) {
      found = true;
      // The rule's text reaches the log as the raw error behind the 429, while the response body
      // above has only the general message.
      EXPECT_EQ(details.asString(),
                "triggered rate limit rule: "
                "{\"label\":\"/api/plain\",\"audience\":\"\",\"duration\":100,\"maxRequests\":1}");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qs::apis
