/*
 * Tests the calculations behind bandwidth metering, without a database or a request: bucket
 * validation, the bucket id, tiers and overage, and the monthly summary. Validation runs against
 * the fixed time kNow, and its cases start from bucketAt, which builds a bucket for box-1 with a
 * matching id. The larger tests are tables whose case name is printed on failure.
 */
#include "internal/control/bandwidth.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

using namespace std::chrono;

// Fixed, so the cases don't age. The window of 120 days then opens on 2026-02-15 at 12:30, which
// puts February 14 outside it.
const SysSeconds kNow = sys_days(year(2026) / 6 / 15) + hours(12) + minutes(30);

BandwidthBucket bucketAt(std::string_view start, int64_t bytes = 10) {
  BandwidthBucket b;
  b.owner = "owner1";
  b.slug = "shop";
  b.tier = "grow";
  b.bucketStart = std::string(start);
  b.bytes = bytes;
  auto parsed = parseRfc3339(start);
  // An unreadable start leaves the id empty. That doesn't disturb the case, because validation
  // refuses the time before it looks at the id.
  if (parsed) b.bucketId = bandwidthBucketIdentity("box-1", b.owner, b.slug, parsed->seconds);
  return b;
}

TEST(ValidateBandwidthBucket, RefusesEachFaultWithItsMessage) {
  struct Case {
    const char* name;
    std::string box;
    BandwidthBucket bucket;
    const char* message;  // null: accepted
  };
  BandwidthBucket blankOwner = bucketAt("2026-06-15T11:00:00Z");
  // Changed after the id was computed, so the id no longer fits either. The expected message
  // therefore also pins that the blank check comes first.
  blankOwner.owner = " owner1";
  BandwidthBucket longSlug = bucketAt("2026-06-15T11:00:00Z");
  // One character over the limit of 128.
  longSlug.slug = std::string(129, 's');
  BandwidthBucket wrongId = bucketAt("2026-06-15T11:00:00Z");
  wrongId.bucketId = "bw_0";
  const std::vector<Case> cases = {
      {"valid", "box-1", bucketAt("2026-06-15T11:00:00Z"), nullptr},
      {"zero bytes", "box-1", bucketAt("2026-06-15T11:00:00Z", 0), nullptr},
      {"offset on a whole UTC hour", "box-1", bucketAt("2026-06-15T13:00:00+02:00"), nullptr},
      {"blank around owner", "box-1", blankOwner, "owner and slug must be normalized"},
      {"no box", "", bucketAt("2026-06-15T11:00:00Z"), "boxId, owner, and slug are required"},
      {"slug too long", "box-1", longSlug, "boxId, owner, and slug are required"},
      {"a second past the hour", "box-1", bucketAt("2026-06-15T11:00:01Z"), "bucketStart must be a UTC RFC3339 hour"},
      {"a fraction past the hour", "box-1", bucketAt("2026-06-15T11:00:00.5Z"), "bucketStart must be a UTC RFC3339 hour"},
      {"not a time", "box-1", bucketAt("yesterday"), "bucketStart must be a UTC RFC3339 hour"},
      {"121 days back", "box-1", bucketAt("2026-02-14T11:00:00Z"),
       "bucketStart is outside the accepted reconciliation window"},
      {"6 minutes ahead", "box-1", bucketAt("2026-06-15T13:00:00Z"),
       "bucketStart is outside the accepted reconciliation window"},
      {"in the year 9999", "box-1", bucketAt("9999-12-31T23:00:00Z"),
       "bucketStart is outside the accepted reconciliation window"},
      {"negative bytes", "box-1", bucketAt("2026-06-15T11:00:00Z", -1), "bytes is outside the accepted range"},
      {"too many bytes", "box-1", bucketAt("2026-06-15T11:00:00Z", 1'000'000'000'000'001),
       "bytes is outside the accepted range"},
      {"identity of other dimensions", "box-1", wrongId, "bucketId does not match its immutable dimensions"},
      {"identity of another box", "box-2", bucketAt("2026-06-15T11:00:00Z"),
       "bucketId does not match its immutable dimensions"},
  };
  for (const auto& c : cases) {
    auto got = validateBandwidthBucket(c.box, c.bucket, kNow);
    if (!c.message) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
    } else {
      // Has to stop the test, since the next line reads an error that exists only on refusal.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
  }
}

TEST(BandwidthBucketIdentity, IsTheHexDigestOfTheUTCDimensions) {
  const auto start = sys_days(year(2026) / 6 / 15) + hours(11);
  const std::string id = bandwidthBucketIdentity("box-1", "owner1", "shop", start);
  // The prefix has 3 characters, and the 32 bytes of a SHA-256 digest give 64 hex digits.
  EXPECT_EQ(id.size(), 3u + 64u);
  EXPECT_TRUE(id.starts_with("bw_"));
  // Starts at 3 because the "w" of the prefix is no hex digit; upper-case digits would fail too.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(id, bandwidthBucketIdentity("box-1", "owner1", "shop", start + hours(1)));
  // Both texts name the same instant, and the id is built from the instant rather than from the
  // text sent.
  EXPECT_EQ(bucketAt("2026-06-15T13:00:00+02:00").bucketId, bucketAt("2026-06-15T11:00:00Z").bucketId);
}

TEST(BandwidthAllowance, TiersIncludedBytesAndOverage) {
  EXPECT_EQ(normalizeBandwidthTier(" Grow "), "grow");
  EXPECT_EQ(normalizeBandwidthTier("LAUNCH"), "launch");
  // An unknown tier becomes "", which carries no included traffic.
  EXPECT_EQ(normalizeBandwidthTier("scale"), "");
  EXPECT_EQ(bandwidthIncludedBytes("grow"), 400'000'000'000);
  EXPECT_EQ(bandwidthIncludedBytes("launch"), 100'000'000'000);
  EXPECT_EQ(bandwidthIncludedBytes(""), 0);
  EXPECT_EQ(estimatedOverageCents(0), 0);
  // A single byte is far below a cent and is rounded up.
  EXPECT_EQ(estimatedOverageCents(1), 1);
  EXPECT_EQ(estimatedOverageCents(400'000'000'000), 2000);
}

TEST(BandwidthUsageSummary, TotalsSaturateInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One app's month on one box: 744 hours at the largest accepted bucket.
  constexpr int64_t kFullMonth = 744 * 1'000'000'000'000'000;
  // Each full month is 7.44e17 bytes. Twelve make about 8.93e18 and still fit in 64 bits, where
  // the limit is about 9.22e18; thirteen make 9.67e18 and don't.
  std::vector<BandwidthPlacement> thirteen;
  std::map<std::string, int64_t> thirteenFull;
  for (int i = 0; i < 13; ++i) {
    const std::string slug = "app" + std::to_string(10 + i);
    thirteen.push_back({slug, "grow"});
    thirteenFull[slug] = kFullMonth;
  }
  struct Case {
    const char* what;
    std::vector<BandwidthPlacement> placements;
    std::map<std::string, int64_t> used;
    int64_t usedBytes, includedBytes, billableBytes, cents;
  };
  // The first case also covers the tier clean-up through " Grow ". The two sums around the maximum
  // differ by one byte of input yet expect the same total, one reached exactly and the other by
  // saturation. Their cents are computed with the same floating-point steps as the code, because
  // at this size a double no longer holds every integer.
  const std::vector<Case> cases = {
      {"one byte over a grow app", {{"shop", " Grow "}}, {{"shop", 400'000'000'001}}, 400'000'000'001,
       400'000'000'000, 1, 1},
      {"500 GB on a launch app", {{"shop", "launch"}}, {{"shop", 500'000'000'000}}, 500'000'000'000,
       100'000'000'000, 400'000'000'000, 2000},
      {"an app that moved away counts without allowance", {{"shop", "grow"}}, {{"gone", 7}, {"shop", 0}}, 7,
       400'000'000'000, 0, 0},
      {"a sum of exactly the largest count", {{"a", ""}, {"b", ""}}, {{"a", kMax - 1}, {"b", 1}}, kMax, 0, kMax,
       static_cast<int64_t>(std::ceil(static_cast<double>(kMax) / 1e9 * 5.0))},
      {"one byte more saturates", {{"a", ""}, {"b", ""}}, {{"a", kMax}, {"b", 1}}, kMax, 0, kMax,
       static_cast<int64_t>(std::ceil(static_cast<double>(kMax) / 1e9 * 5.0))},
      {"thirteen apps with full months", thirteen, thirteenFull, kMax, 13 * 400'000'000'000,
       kMax - 13 * 400'000'000'000,
       static_cast<int64_t>(std::ceil(static_cast<double>(kMax - 13 * 400'000'000'000) / 1e9 * 5.0))},
  };
  for (const auto& c : cases) {
    const auto s = summarizeBandwidthUsage(c.placements, c.used);
    EXPECT_EQ(s.usedBytes, c.usedBytes) << c.what;
    EXPECT_EQ(s.includedBytes, c.includedBytes) << c.what;
    EXPECT_EQ(s.billableBytes, c.billableBytes) << c.what;
    EXPECT_EQ(s.estimatedOverageCents, c.cents) << c.what;
  }
  // Unlike the table's case, shop has no usage entry at all here. It must still be listed, with 0
  // bytes, and ahead of the app that has usage but no placement.
  const auto moved = summarizeBandwidthUsage({{"shop", "grow"}}, {{"gone", 7}});
  // Stops the test before the indexing below could run past a shorter list.
  ASSERT_EQ(moved.apps.size(), 2u);
  EXPECT_EQ(moved.apps[0].slug, "shop");
  EXPECT_EQ(moved.apps[0].usedBytes, 0);
  EXPECT_EQ(moved.apps[1].slug, "gone");
  EXPECT_EQ(moved.apps[1].tier, "");
  EXPECT_EQ(moved.apps[1].usedBytes, 7);
}

}  // namespace
}  // namespace tavix::control
