/*
 * Checks the once-per-peer warning at three levels: the bounded set alone, the address resolution
 * that decides whether a header was ignored, and an app whose requests end in stored log rows. For
 * the last, the fixture's realIP sends a request through RequestEvent, and warnedPeers makes the
 * logger write what it holds and reads the peers back from the log table. The settings belong to
 * the app, so a change within a test applies to the requests after it.
 */
#include "framework/core/forwarding_notice.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/log.h"
#include "framework/core/request_event.h"
#include "framework/core/settings.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/router/router.h"

namespace qs::core {
namespace {

TEST(ForwardingNoticesTest, EachPeerOnceAndNoMoreThanTheMaximum) {
  ForwardingNotices notices(2);
  EXPECT_TRUE(notices.First("10.0.0.1"));
  EXPECT_FALSE(notices.First("10.0.0.1"));
  EXPECT_TRUE(notices.First("10.0.0.2"));
  EXPECT_FALSE(notices.First("10.0.0.3")) << "the maximum is reached";
  // With two peers held and a maximum of two, the size check refuses this one before the set is
  // searched.
  EXPECT_FALSE(notices.First("10.0.0.2"));
}

// The peers × headers × named proxies whose forwarding header RealIP
// ignores and the operator hears of: a peer that sends a configured header
// and is neither a named proxy nor on loopback.
TEST(ForwardingNoticesTest, TheIgnoredHeaderOfAPeerNeitherNamedNorLoopback) {
  // The name is in lower case while the config spells it X-Forwarded-For: the lookup must ignore
  // case, and the report must carry the configured spelling.
  const std::vector<std::pair<std::string, std::string>> xff = {{"x-forwarded-for", "9.9.9.9"}};
  struct Case {
    const char* what;
    std::vector<std::string> proxies;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::pair<std::string, std::string>> reported;  // peer and header; nullopt: none
  } cases[] = {
      {"a proxy on a private network", {"127.0.0.0/8", "::1"}, "100.64.0.7:9000", xff,
       std::pair{"100.64.0.7", "X-Forwarded-For"}},
      {"a remote peer", {"127.0.0.0/8", "::1"}, "8.8.8.8:9000", xff, std::pair{"8.8.8.8", "X-Forwarded-For"}},
      {"an IPv6 peer", {"127.0.0.0/8", "::1"}, "[fd00::7]:9000", xff,
       std::pair{"fd00:0000:0000:0000:0000:0000:0000:0007", "X-Forwarded-For"}},
      {"the second configured header", {"::1"}, "10.1.2.3:9000", {{"X-Real-IP", "9.9.9.9"}},
       std::pair{"10.1.2.3", "X-Real-IP"}},
      {"no header", {"::1"}, "10.1.2.3:9000", {}, std::nullopt},
      {"an empty header", {"::1"}, "10.1.2.3:9000", {{"X-Forwarded-For", ""}}, std::nullopt},
      {"a header not configured", {"::1"}, "10.1.2.3:9000", {{"Forwarded", "for=9.9.9.9"}}, std::nullopt},
      {"a named proxy", {"100.64.0.0/10"}, "100.64.0.7:9000", xff, std::nullopt},
      {"loopback not named", {"10.0.0.5"}, "127.0.0.2:9000", xff, std::nullopt},
      {"IPv6 loopback not named", {"10.0.0.5"}, "[::1]:9000", xff, std::nullopt},
      {"a peer that does not parse", {"::1"}, "nowhere", xff, std::nullopt},
  };
  for (const auto& c : cases) {
    TrustedProxyConfig config;
    config.Headers = {"X-Forwarded-For", "X-Real-IP"};
    config.ProxyIPs = c.proxies;
    RequestDescription req;
    req.RemoteAddr = c.peer;
    req.Headers = c.headers;
    const auto found = ResolveClientAddress(req, config).Ignored;
    // Fatal, because the comparison below dereferences c.reported, which is only allowed when both
    // sides hold a value.
    ASSERT_EQ(found.has_value(), c.reported.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(std::pair(found->Peer, found->Header), *c.reported) << c.what;
    }
  }
  TrustedProxyConfig none;
  RequestDescription req;
  req.RemoteAddr = "10.1.2.3:9000";
  req.Headers = xff;
  EXPECT_FALSE(ResolveClientAddress(req, none).Ignored) << "no header configured, none ignored";
}

class ForwardingWarningTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would use an app that may not be ready.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(migrations::auxInitMigration().Up(*app));
    app->Settings()->TrustedProxy.Headers = {"X-Forwarded-For"};
  }

  // The client address of a request from `remoteAddr` that forwards 9.9.9.9.
  std::string realIP(const std::string& remoteAddr) {
    router::RecordingResponseWriter w;
    router::Request req;
    req.RemoteAddr = remoteAddr;
    req.Headers.Add("X-Forwarded-For", "9.9.9.9");
    return RequestEvent(app, &w, &req).RealIP();
  }

  // The peers of the stored warnings, in order.
  std::vector<std::string> warnedPeers() {
    auto handler = std::dynamic_pointer_cast<logger::BatchHandler>(app->Logger().handler());
    EXPECT_NE(handler, nullptr);
    if (handler) {
      // The logger keeps entries in batches, so a warning just logged may not be in the table
      // until this write.
      EXPECT_TRUE(handler->WriteAll());
    }
    // A missing or non-text value becomes an empty string, which then fails the comparison it is
    // used in.
    const auto text = [](const Any& v) { return v.isString() ? v.asString() : std::string(); };
    std::vector<std::string> out;
    // The rowid order is the order of insertion, which lets the test compare the peers as a
    // sequence.
    auto rows = app->LogQuery()->OrderBy({"rowid"}).All();
    EXPECT_TRUE(rows);
    for (const auto& row : rows.value_or(std::vector<sqldb::Row>{})) {
      Log log;
      // Level 4 is warn; rows of other levels are not part of the result.
      if (!log.ScanRow(row) || log.Level != 4) continue;
      EXPECT_NE(log.Message.find("not a named proxy"), std::string::npos) << log.Message;
      EXPECT_EQ(text(log.Data.Get("header")), "X-Forwarded-For");
      EXPECT_NE(text(log.Data.Get("hint")).find("trustedProxy.proxyIPs"), std::string::npos);
      out.push_back(text(log.Data.Get("peer")));
    }
    return out;
  }
};

// Every ask for the client address of a request checks; each peer is
// reported once however often it asks, and named proxies and loopback
// never are.
TEST_F(ForwardingWarningTest, OncePerPeer) {
  // Six requests from one address over two ports: the port is not part of the peer, so they add up
  // to a single warning.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(realIP("100.64.0.7:4000"), "100.64.0.7");
    EXPECT_EQ(realIP("100.64.0.7:4001"), "100.64.0.7");
  }
  EXPECT_EQ(realIP("10.9.8.7:4000"), "10.9.8.7");
  // Loopback is believed under the settings the app starts with, so the forwarded address wins
  // here.
  EXPECT_EQ(realIP("127.0.0.1:4000"), "9.9.9.9");
  app->Settings()->TrustedProxy.ProxyIPs = {"10.0.0.5"};
  EXPECT_EQ(realIP("10.0.0.5:4000"), "9.9.9.9");
  EXPECT_EQ(realIP("127.0.0.1:4000"), "127.0.0.1");
  EXPECT_EQ(realIP("10.9.8.7:4000"), "10.9.8.7");
  EXPECT_EQ(warnedPeers(), (std::vector<std::string>{"100.64.0.7", "10.9.8.7"}));
}

}  // namespace
}  // namespace qs::core
