#include <gtest/gtest.h>

#include "internal/appwebhook/receipts.h"

namespace tavix::appwebhook::receipts_test {

Endpoint endpoint(std::string provider, std::string specHash = std::string(64, 'a')) {
  Endpoint e;
  e.ID = "orders";
  e.Provider = provider;
  e.SpecHash = std::move(specHash);
  e.Config.Verification.Type = std::move(provider);
  return e;
}

Endpoint timestampedHmac(bool signedTimestamp) {
  Endpoint e = endpoint("hmac");
  SigningPart t;
  t.Header = "X-Time";
  SigningPart body;
  body.Body = true;
  e.Config.Verification.SigningString = signedTimestamp ? std::vector<SigningPart>{t, body}
                                                        : std::vector<SigningPart>{body};
  e.Config.Verification.Timestamp = TimestampSpec{t, 300};
  return e;
}

TEST(EventKey, SignedBodySchemesArePersistentAndSurviveRedeploys) {
  const auto a = eventKeyFor(endpoint("github"), "d-1", "{}", "{}");
  const auto b = eventKeyFor(endpoint("github", std::string(64, 'b')), "d-2", "{}", "{}");
  EXPECT_TRUE(a.persistent);
  EXPECT_EQ(a.key, b.key);
  EXPECT_NE(a.key, eventKeyFor(endpoint("github"), "d-1", "{\"x\":1}", "{\"x\":1}").key);
  EXPECT_EQ(a.key.size(), 64u);
}

TEST(EventKey, EventIDSchemesFollowTheDeclaration) {
  const auto a = eventKeyFor(endpoint("stripe"), "evt_1", "body", "body");
  const auto b = eventKeyFor(endpoint("stripe", std::string(64, 'b')), "evt_1", "body", "body");
  EXPECT_FALSE(a.persistent);
  EXPECT_NE(a.key, b.key);
  EXPECT_TRUE(eventKeyFor(endpoint("bearer"), "evt_1", "", "x").persistent);
  EXPECT_FALSE(eventKeyFor(endpoint("mailgun"), "t", "123tok", "x").persistent);
}

TEST(EventKey, ResignedHmacRetryIsTheSameEvent) {
  const Endpoint e = timestampedHmac(true);
  EXPECT_TRUE(hasAuthenticatedTimestamp(e.Config.Verification));
  // The same body and event id, signed again at another second.
  const auto first = eventKeyFor(e, "evt-7", "1700000000{\"a\":1}", "{\"a\":1}");
  const auto retry = eventKeyFor(e, "evt-7", "1700000060{\"a\":1}", "{\"a\":1}");
  EXPECT_FALSE(first.persistent);
  EXPECT_EQ(first.key, retry.key);
  EXPECT_NE(first.key, eventKeyFor(e, "evt-8", "1700000060{\"a\":1}", "{\"a\":1}").key);
}

TEST(EventKey, UnsignedTimestampKeepsPersistentKeys) {
  const Endpoint e = timestampedHmac(false);
  EXPECT_FALSE(hasAuthenticatedTimestamp(e.Config.Verification));
  EXPECT_TRUE(eventKeyFor(e, "evt-7", "{}", "{}").persistent);
}

TEST(Receipts, StorageBytes) { EXPECT_EQ(receiptStorageBytes("ab", "cde", "f"), 262); }

}  // namespace tavix::appwebhook::receipts_test
