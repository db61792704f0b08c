/*
 * Exercises the client through lists of NAME=value entries, so no test depends on the environment
 * of the process. The configuration tests compare the filled maps and the exact problem text. The
 * REST tests check encoding and webhook signatures, and use a local capture server to see whether
 * a request was sent at all. The remaining tests cover the health record, the wait gate, the
 * thread deadline and the decoding of subscriptions. Times are fixed values except for the
 * deadline test, which reads the steady clock and so compares ranges.
 */
#include "internal/control/stripe_client.h"

#include <gtest/gtest.h>

#include "framework/tools/filesystem/s3/fake_s3_server_test_support.h"
#include "framework/tools/security/digest.h"

namespace tavix::control {
namespace {

using namespace std::chrono_literals;

// Supplies the two secrets that configured() demands. A test that wants a configured client must
// still add at least one price.
std::vector<std::string> baseEnv(std::vector<std::string> extra) {
  std::vector<std::string> env = {"STRIPE_SECRET_KEY=sk_test_x", "STRIPE_WEBHOOK_SECRET=whsec_x"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The second piece lacks the price_ prefix and is dropped, and the repeated price_a is not listed
// again. STRIPE_APPS_GROW is set because a sellable tier without app capacity would be reported as
// a problem.
TEST(StripeConfig, PriceListsAreTrimmedFilteredAndDeduplicated) {
  auto c = newStripeClientFromEnvList(
      baseEnv({"STRIPE_PRICE_GROW= price_a , bad id,price_b,price_a", "STRIPE_APPS_GROW=3"}));
  EXPECT_EQ(c->configurationError, "");
  EXPECT_TRUE(c->configured());
  EXPECT_EQ(c->tierToPrices["grow"], (std::vector<std::string>{"price_a", "price_b"}));
  EXPECT_EQ(c->tierToPrice["grow"], "price_a");
  EXPECT_EQ(c->priceToTier["price_a"], "grow");
  EXPECT_EQ(c->priceToTier["price_b"], "grow");
  EXPECT_EQ(c->priceToTier.size(), 2u);
}

// Each case compares the whole joined text, so a second, unexpected problem would fail it too.
TEST(StripeConfig, Problems) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string error;
  };
  // Order matters in the first case: grow is read first and so is named first in the message. The
  // cases without a Builder tier use relay or test environment prices, which need no app capacity.
  const std::vector<Case> cases = {
      {"one price, two tiers",
       {"STRIPE_PRICE_GROW=price_a", "STRIPE_APPS_GROW=1", "STRIPE_ARCHIVED_PRICE_LAUNCH=price_a"},
       "price price_a is assigned to tiers grow and launch"},
      {"no app capacity", {"STRIPE_PRICE_GROW=price_a"}, "sellable Builder price price_a for tier grow has no nonzero STRIPE_APPS_GROW capacity"},
      {"zero app capacity", {"STRIPE_PRICE_GROW=price_a", "STRIPE_APPS_GROW=0"},
       "sellable Builder price price_a for tier grow has no nonzero STRIPE_APPS_GROW capacity"},
      {"unlimited is capacity", {"STRIPE_PRICE_GROW=price_a", "STRIPE_APPS_GROW=Unlimited"}, ""},
      {"relay and test environment share a price", {"STRIPE_RELAY_PRICE=price_r", "STRIPE_TESTENV_PRICE=price_r"},
       "price price_r is both test environment and relay"},
      {"plain http to another host", {"STRIPE_RELAY_PRICE=price_r", "STRIPE_API_BASE=http://stripe.example.com"},
       "STRIPE_API_BASE must be an https origin (plain http only for a loopback host)"},
  };
  for (const auto& c : cases) {
    auto client = newStripeClientFromEnvList(baseEnv(c.env));
    EXPECT_EQ(client->configurationError, c.error) << c.name;
    // Works as a plain inverse only because each case also carries both secrets and at least one
    // price.
    EXPECT_EQ(client->configured(), c.error.empty()) << c.name;
  }
  auto conflict = newStripeClientFromEnvList(
      baseEnv({"STRIPE_PRICE_GROW=price_a", "STRIPE_APPS_GROW=1", "STRIPE_ARCHIVED_PRICE_LAUNCH=price_a"}));
  // The conflict is reported, but the first assignment is not overwritten.
  EXPECT_EQ(conflict->priceToTier["price_a"], "grow");
}

// Covers values that look set but are not, the clean-up of the origin, the defaults, and the
// switches per tier.
TEST(StripeConfig, SecretsSwitchesAndOrigin) {
  // The key is a placeholder once trimmed, and the blank after the 1 keeps tax off because that
  // switch is compared untrimmed. The origin, in contrast, loses its blanks first and then its
  // trailing slashes.
  auto unset = newStripeClientFromEnvList({"STRIPE_SECRET_KEY= replace_me ", "STRIPE_WEBHOOK_SECRET=whsec_x",
                                           "STRIPE_RELAY_PRICE=price_r", "STRIPE_TAX=1 ",
                                           "STRIPE_API_BASE= http://127.0.0.1:8080/// "});
  EXPECT_EQ(unset->secretKey, "");
  EXPECT_FALSE(unset->configured());
  EXPECT_FALSE(unset->taxEnabled);
  EXPECT_EQ(unset->apiBase, "http://127.0.0.1:8080");
  EXPECT_EQ(unset->relayPrice, "price_r");
  auto none = newStripeClientFromEnvList(baseEnv({}));
  EXPECT_FALSE(none->configured());
  // No pass has ever completed here; an unconfigured client is ready all the same.
  EXPECT_TRUE(none->reconciliationReady(std::chrono::system_clock::now()));
  EXPECT_EQ(none->apiBase, kDefaultStripeAPIBase);
  // The default return URL already has a query, so the addition is joined with '&'.
  EXPECT_EQ(appendQuery(none->returnURL, "checkout=success"), std::string(kDefaultStripeReturnURL) + "&checkout=success");
  auto tiers = newStripeClientFromEnvList(baseEnv({"STRIPE_TESTENV_PRICE=price_t", "STRIPE_TESTENV_GROW=yes",
                                                   "STRIPE_RELAY_GROW=off", "STRIPE_CRONS_GROW=unlimited",
                                                   "STRIPE_ROLLBACK_GROW=all", "TAVIX_MIXED_APP_TIERS=1"}));
  EXPECT_TRUE(tiers->testEnvByTier["grow"]);
  EXPECT_FALSE(tiers->relayByTier["grow"]);
  EXPECT_TRUE(tiers->relayByTier.contains("grow"));
  // "unlimited" is no number for crons, so the tier gets no entry, while "all" for rollback
  // becomes -1.
  EXPECT_FALSE(tiers->cronsByTier.contains("grow"));
  EXPECT_EQ(tiers->rollbackByTier["grow"], -1);
  EXPECT_TRUE(tiers->mixedTiersEnabled);
  // STRIPE_TESTENV_PRICE must be taken as a price list and not as the switch of a tier called
  // "price".
  EXPECT_FALSE(tiers->testEnvByTier.contains("price"));
}

// The last two ids sit on either side of the length bound: 3 + 252 = 255 characters pass, 3 + 253
// = 256 do not.
TEST(StripeConfig, SmallParsers) {
  for (auto [id, prefix, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"price_A1_b", "price_", true},
           {"price_", "price_", false},
           {"price_a-b", "price_", false},
           {"sub_x", "price_", false},
           {"cs_" + std::string(252, 'a'), "cs_", true},
           {"cs_" + std::string(253, 'a'), "cs_", false}}) {
    EXPECT_EQ(validStripeID(id, prefix), ok) << id;
  }
  EXPECT_EQ(parseRollbackDepth(" ALL "), -1);
  EXPECT_EQ(parseRollbackDepth("12"), 12);
  // -1 is a word for unlimited, but other negative numbers are refused.
  EXPECT_EQ(parseRollbackDepth("-2"), std::nullopt);
  EXPECT_EQ(parseRollbackDepth("x"), std::nullopt);
  EXPECT_TRUE(parseBoolish(" On "));
  EXPECT_FALSE(parseBoolish("2"));
  EXPECT_EQ(unixToRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(appendQuery("https://x.test/a", "q=1"), "https://x.test/a?q=1");
  // The two evil.test cases begin with a loopback name, yet the name goes on or turns into user
  // info, so the real host is another one.
  for (auto [base, ok] : std::vector<std::pair<std::string, bool>>{{"https://api.stripe.com", true},
                                                                    {"http://127.0.0.1:9", true},
                                                                    {"http://localhost", true},
                                                                    {"http://[::1]:80", true},
                                                                    {"http://127.0.0.1.evil.test", false},
                                                                    {"http://localhost@evil.test", false},
                                                                    {"ftp://x", false}}) {
    EXPECT_EQ(acceptableStripeAPIBase(base), ok) << base;
  }
}

TEST(StripeRest, FormEncodingAndIdentifiers) {
  // The form is a sorted map, so email comes before line_items and mode whatever the order written
  // here. The blank becomes "+", which is why a real plus sign has to become %2B.
  EXPECT_EQ(stripeFormEncode({{"line_items[0][price]", "price_a"}, {"email", "a b+c@x.test"}, {"mode", "subscription"}}),
            "email=a+b%2Bc%40x.test&line_items%5B0%5D%5Bprice%5D=price_a&mode=subscription");
  const std::string id = checkoutIntegrationIdentifier("token-1");
  EXPECT_EQ(id, checkoutIntegrationIdentifier("token-1"));
  EXPECT_NE(id, checkoutIntegrationIdentifier("token-2"));
  // Fifteen characters of prefix and eight letters.
  ASSERT_EQ(id.size(), 23u);
  EXPECT_TRUE(id.starts_with("tavix_checkout_"));
  for (char ch : id.substr(15)) EXPECT_TRUE(ch >= 'a' && ch <= 'z');
}

// The clock is passed in, so the timestamps in the cases stay at a fixed distance from it.
TEST(StripeRest, VerifyWebhook) {
  auto c = newStripeClientFromEnvList(baseEnv({}));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string body = R"({"id":"evt_1"})";
  // The signed text is the timestamp, a dot and the body. A header is right only if its t is the
  // same value that was signed, so the shifted cases sign their own shifted time.
  const auto sign = [&](int64_t t, const std::string& secret = "whsec_x") {
    return qs::security::hexEncode(qs::security::hmacSha256(secret, std::to_string(t) + "." + body));
  };
  const int64_t t = 1'800'000'000;
  struct Case {
    const char* name;
    std::string header;
    std::string error;
  };
  // One matching v1 is enough even beside a wrong one, and the unknown v0 is ignored. The two time
  // cases lie just inside and just outside a tolerance of about 300 s, one on each side of the
  // clock. The bad timestamp carries a valid signature for t, so the error comes from the number
  // itself.
  const std::vector<Case> cases = {
      {"right", "t=" + std::to_string(t) + ",v1=" + sign(t), ""},
      {"one wrong one right", "t=" + std::to_string(t) + ", v1=" + sign(t, "other") + ", v1=" + sign(t) + ",v0=zz", ""},
      {"299 s ahead", "t=" + std::to_string(t + 299) + ",v1=" + sign(t + 299), ""},
      {"301 s old", "t=" + std::to_string(t - 301) + ",v1=" + sign(t - 301), "signature timestamp outside tolerance"},
      {"wrong secret", "t=" + std::to_string(t) + ",v1=" + sign(t, "other"), "no matching signature"},
      {"not hex", "t=" + std::to_string(t) + ",v1=zz", "no matching signature"},
      {"no v1", "t=" + std::to_string(t), "malformed Stripe-Signature header"},
      {"no timestamp", "v1=" + sign(t), "malformed Stripe-Signature header"},
      {"bad timestamp", "t=soon,v1=" + sign(t), "invalid signature timestamp"},
  };
  for (const auto& k : cases) {
    auto st = c->verifyWebhook(body, k.header, now);
    EXPECT_EQ(st ? std::string() : st.error().message(), k.error) << k.name;
  }
  // The header is the one accepted above; only the missing webhook secret makes the call fail.
  auto unsigned_ = newStripeClientFromEnvList({});
  EXPECT_EQ(unsigned_->verifyWebhook(body, cases[0].header, now).error().message(), "webhook secret not configured");
}

// Every refused base below still names the loopback host, so the old
// behaviour (sending anyway) shows up in the capture and nothing leaves
// the machine.
TEST(StripeRest, TheSecretKeyReachesOnlyAnAcceptedOrigin) {
  using qs::filesystem::s3::testing::FakeResponse;
  // Answers 404 to whatever arrives, so the calls fail in both kinds of case. What tells them
  // apart is the number of captured requests and the kind of error.
  qs::filesystem::s3::testing::FakeS3Server capture([](const auto&) {
    return FakeResponse{404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"No such object"}})"};
  });
  const std::string port = std::to_string(capture.port());
  struct Case {
    const char* what;
    std::string base;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"plain http to the loopback host", capture.endpoint(), true},
      {"a path after the loopback host", capture.endpoint() + "/v0", false},
      {"user info before the loopback host", "http://tavix@127.0.0.1:" + port, false},
      {"no scheme", "127.0.0.1:" + port, false},
  };
  for (const auto& k : cases) {
    // Set up by hand, without the environment reader, so it is the check inside the REST calls
    // that has to refuse the base.
    stripeClient c;
    c.apiBase = k.base;
    c.secretKey = "sk_test_capture";
    // One server serves the whole loop, so only the growth of its list belongs to this case.
    const size_t before = capture.requests().size();
    auto read = c.retrieveSubscription("sub_1");
    auto created = c.createCustomer("a@example.com", "account1");
    ASSERT_FALSE(read) << k.what;
    ASSERT_FALSE(created) << k.what;
    const auto seen = capture.requests();
    // One GET and one POST when the base is accepted, and nothing at all otherwise.
    EXPECT_EQ(seen.size() - before, k.reaches ? 2u : 0u) << k.what;
    if (k.reaches) {
      EXPECT_EQ(seen.back().Header("Authorization"), "Bearer sk_test_capture") << k.what;
      EXPECT_EQ(stripeHTTPStatus(read.error()), 404) << k.what;
    } else {
      EXPECT_TRUE(qs::is(read.error(), ErrStripeOriginRefused)) << k.what << ": " << read.error().message();
      EXPECT_TRUE(qs::is(created.error(), ErrStripeOriginRefused)) << k.what << ": " << created.error().message();
    }
  }
}

// Follows one failed pass and then a successful one, with times given by the test.
TEST(StripeHealth, ReadinessFollowsTheLastCompletedRun) {
  auto c = newStripeClientFromEnvList(baseEnv({"STRIPE_RELAY_PRICE=price_r"}));
  ASSERT_TRUE(c->configured());
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // Configured, but no pass has completed yet.
  EXPECT_FALSE(c->reconciliationReady(t0));
  c->beginReconciliation(t0);
  c->setReconciliationAccounts(4);
  EXPECT_TRUE(c->reconciliationStatus().InProgress);
  // The message has 611 characters and its secret stands after the 500 that are kept. This checks
  // the cut; redaction itself is checked at the end of the test.
  c->finishReconciliation(t0, qs::Error("x" + std::string(600, 'y') + " sk_test_x"));
  const auto h = c->reconciliationStatus();
  EXPECT_FALSE(h.InProgress);
  EXPECT_EQ(h.Accounts, 4);
  EXPECT_EQ(h.LastCompleted, "2027-01-15T08:00:00Z");
  EXPECT_EQ(h.LastSuccess, "");
  EXPECT_EQ(h.LastError.size(), 500u);
  // The failed pass still counts as completed, so it opens the 72 hours; LastSuccess stays empty.
  // The second before the end is ready, the end itself is not.
  EXPECT_TRUE(c->reconciliationReady(t0 + 72h - 1s));
  EXPECT_FALSE(c->reconciliationReady(t0 + 72h));
  c->finishReconciliation(t0 + 1h, std::nullopt);
  // A success clears the error of the pass before it.
  EXPECT_EQ(c->reconciliationStatus().LastError, "");
  EXPECT_EQ(c->reconciliationStatus().LastSuccess, "2027-01-15T09:00:00Z");
  EXPECT_EQ(c->redactSecrets("key sk_test_x and whsec_x"), "key [redacted] and [redacted]");
}

// Three places in all and two per key, small enough to reach each bound on its own.
TEST(StripeWaits, FewRequestsWaitOnStripeInAllAndPerKeyAndTheirPlacesComeBack) {
  StripeWaitGate gate(3, 2);
  auto a1 = gate.tryEnter("acct-a");
  auto a2 = gate.tryEnter("acct-a");
  ASSERT_TRUE(a1 && a2);
  // One place is still free in all, so only the bound per key can refuse this.
  EXPECT_FALSE(gate.tryEnter("acct-a")) << "an account has two places at most";
  auto b1 = gate.tryEnter("webhook");
  ASSERT_TRUE(b1);
  // This key holds nothing, so here it is the total that refuses.
  EXPECT_FALSE(gate.tryEnter("acct-c")) << "three in all";
  EXPECT_EQ(gate.waiting(), 3);
  // Resetting the optional destroys the Slot, and its destructor gives the place back.
  a1.reset();
  auto c1 = gate.tryEnter("acct-c");
  EXPECT_TRUE(c1) << "a place given back is taken again";
  c1.reset();
  a2.reset();
  b1.reset();
  EXPECT_EQ(gate.waiting(), 0);
}

// Nests two deadlines and checks that each scope restores what was in force before it.
TEST(StripeWaits, APassDeadlineShortensEveryCallOfItsThread) {
  using std::chrono::milliseconds;
  EXPECT_EQ(StripeCallDeadline::remaining(milliseconds(20'000)), milliseconds(20'000)) << "no deadline: the limit";
  {
    const StripeCallDeadline pass(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const auto left = StripeCallDeadline::remaining(milliseconds(20'000));
    // The lower bound leaves a second of slack for a slow machine; the upper one is exact, since
    // time only runs down.
    EXPECT_GT(left, milliseconds(4'000));
    EXPECT_LE(left, milliseconds(5'000));
    EXPECT_EQ(StripeCallDeadline::remaining(milliseconds(100)), milliseconds(100)) << "never longer than the limit";
    {
      // Already over when set. It must yield 1 ms and not zero, which would mean no timeout.
      const StripeCallDeadline past(std::chrono::steady_clock::now() - std::chrono::seconds(1));
      EXPECT_EQ(StripeCallDeadline::remaining(milliseconds(20'000)), milliseconds(1)) << "a passed deadline still bounds";
    }
    EXPECT_GT(StripeCallDeadline::remaining(milliseconds(20'000)), milliseconds(4'000)) << "the outer deadline is back";
  }
  EXPECT_EQ(StripeCallDeadline::remaining(milliseconds(20'000)), milliseconds(20'000));
  auto c = newStripeClientFromEnvList(baseEnv({"STRIPE_TIMEOUT_MS=1500"}));
  EXPECT_EQ(c->timeout, milliseconds(1500));
  // Just below the range, just above it, and not a number: each keeps the default of 20 s.
  for (const char* refused : {"STRIPE_TIMEOUT_MS=99", "STRIPE_TIMEOUT_MS=20001", "STRIPE_TIMEOUT_MS=soon"}) {
    EXPECT_EQ(newStripeClientFromEnvList(baseEnv({refused}))->timeout, milliseconds(20'000)) << refused;
  }
}

// Customer is given as an expanded object and the first price as a bare id, so both forms are read
// in one pass.
TEST(StripeObjects, ExpandablesDecodeAndStoredFormRoundTrips) {
  auto s = decodeStripeSubscription(
      R"({"id":"sub_1","customer":{"id":"cus_1","object":"customer"},"status":"active","current_period_end":5,
          "items":{"data":[{"id":"si_1","price":"price_a"},{"id":"si_2","quantity":2,"price":{"id":"price_b",
          "unit_amount":100,"currency":"usd","recurring":{"interval":"year","interval_count":1}}}],"has_more":false},
          "latest_invoice":"in_1","metadata":{"k":"v"}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Customer, "cus_1");
  EXPECT_EQ(s->Items.Data[0].Price.ID, "price_a");
  // A quantity that is absent stays empty and does not turn into 0.
  EXPECT_FALSE(s->Items.Data[0].Quantity);
  EXPECT_EQ(*s->Items.Data[1].Price.UnitAmount, 100);
  EXPECT_EQ(s->LatestInvoice.ID, "in_1");
  const std::string stored = encodeStripeSubscription(*s);
  auto back = decodeStripeSubscription(stored);
  ASSERT_TRUE(back);
  // The snapshot types define no equality, so the round trip is compared on the encoded text.
  EXPECT_EQ(encodeStripeSubscription(*back), stored);
  // A customer that is neither an id nor an object makes the whole decode fail.
  EXPECT_FALSE(decodeStripeSubscription(R"({"id":"sub_1","customer":5})"));
}

}  // namespace
}  // namespace tavix::control
