/*
 * Runs check and its two numeric helpers against a clock fixed at 1800000000 seconds, so the
 * results do not depend on when the tests run. The outcomes table pairs a header with the result
 * it must give, and sign builds the matching signature for a chosen timestamp text.
 */
#include "internal/stripesig/stripesig.h"

#include <gtest/gtest.h>

#include <limits>

#include "framework/tools/security/digest.h"

namespace tavix::stripesig {
namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
const std::string kBody = R"({"id":"evt_1"})";

// Signs the text exactly as given, so a case can have a correct signature over an unusable
// timestamp and still show which test refused it.
std::string sign(std::string_view t, std::string_view secret = "whsec_x") {
  return qs::security::hexEncode(qs::security::hmacSha256(secret, std::string(t) + "." + kBody));
}

TEST(StripeSignature, Outcomes) {
  struct Case {
    const char* name;
    std::string header;
    Outcome want;
  };
  // 300 seconds is the last accepted distance and 301 the first refused. In "far past", now minus
  // the timestamp exceeds int64, which exercises the wide subtraction.
  const std::vector<Case> cases = {
      {"right", "t=1800000000,v1=" + sign("1800000000"), Outcome::Valid},
      {"upper-case hex", "t=1800000000,v1=" + [] {
         std::string h = sign("1800000000");
         for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return h;
       }(), Outcome::Valid},
      {"signed with its sign", "t=+1800000000,v1=" + sign("+1800000000"), Outcome::Valid},
      {"second candidate", " t=1800000000 , v1=00, v1=" + sign("1800000000"), Outcome::Valid},
      {"300 s old", "t=1799999700,v1=" + sign("1799999700"), Outcome::Valid},
      {"301 s ahead", "t=1800000301,v1=" + sign("1800000301"), Outcome::OutsideWindow},
      {"far past", "t=-9223372036854775808,v1=" + sign("-9223372036854775808"), Outcome::OutsideWindow},
      {"not a number", "t=soon,v1=" + sign("soon"), Outcome::BadTimestamp},
      {"past int64", "t=9223372036854775808,v1=00", Outcome::BadTimestamp},
      {"no v1", "t=1800000000", Outcome::Malformed},
      {"empty t", "t=,v1=00", Outcome::Malformed},
      {"odd hex", "t=1800000000,v1=" + sign("1800000000").substr(1), Outcome::NoMatch},
      {"wrong secret", "t=1800000000,v1=" + sign("1800000000", "other"), Outcome::NoMatch},
  };
  for (const auto& k : cases) EXPECT_EQ(check("whsec_x", kBody, k.header, kNow), k.want) << k.name;
}

TEST(StripeSignature, Pieces) {
  EXPECT_EQ(parseUnixSeconds("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(parseUnixSeconds("+"));
  EXPECT_FALSE(parseUnixSeconds(" 1"));
  // The difference is about -9.2e18, far below -300.
  EXPECT_FALSE(withinWindow(std::numeric_limits<int64_t>::max(), 300, kNow));
}

}  // namespace
}  // namespace tavix::stripesig
