/*
 * Checks the box rules by their exact error texts, so rewording a message or reordering the checks
 * in Validate fails a test here. The record test starts from one valid active box and changes a
 * little in each case, while the others call the URL, address and DNS name checks directly. An
 * empty expected error means the input is accepted.
 */
#include "internal/boxmeta/boxmeta.h"

#include <gtest/gtest.h>

namespace tavix::boxmeta {
namespace {

// Turns success into an empty string, so accepted and refused inputs fit the same table column.
std::string errorOf(const qs::Status& st) { return st ? std::string() : st.error().message(); }

// Valid under the domain "box.test" and close to the limits: the token has exactly 32 characters,
// the minimum for an active box. The origin host repeats the name, so a case that changes one to
// another valid value must deal with the other.
Box activeBox() {
  Box b;
  b.name = "box-7";
  b.apiURL = "https://api.fleet.example";
  b.publicIP = "203.0.113.7";
  b.originHost = "origin-box-7.box.test";
  b.token = std::string(32, 't');
  b.capacityUnits = 10;
  b.status = "active";
  return b;
}

// Each refused case breaks one rule of an otherwise valid box, so the expected text shows which
// check answered.
TEST(BoxValidate, RulesInOrder) {
  const Validator v("box.test");
  struct Case {
    const char* what;
    std::function<void(Box&)> change;
    std::string error;
  };
  const std::string nameError = "name must be a lowercase DNS label (1-63 characters)";
  // Some cases are shaped to get past other rules. The 63-character name clears the origin host,
  // which would no longer match, and so cannot stay active. The token with a space has 33
  // characters, so its length is not what fails.
  const std::vector<Case> cases{
      {"valid", [](Box&) {}, ""},
      {"upper-case name", [](Box& b) { b.name = "Box-7"; }, nameError},
      {"leading hyphen", [](Box& b) { b.name = "-box"; }, nameError},
      {"trailing hyphen", [](Box& b) { b.name = "box-"; }, nameError},
      {"64 characters", [](Box& b) { b.name = std::string(64, 'a'); }, nameError},
      {"63 characters", [](Box& b) { b.name = std::string(63, 'a'); b.status = "draining"; b.originHost = ""; }, ""},
      {"capacity -1", [](Box& b) { b.capacityUnits = -1; }, "capacityUnits must be between 0 and 1000000"},
      {"capacity over", [](Box& b) { b.capacityUnits = 1000001; }, "capacityUnits must be between 0 and 1000000"},
      {"capacity 1000000", [](Box& b) { b.capacityUnits = 1000000; }, ""},
      {"bad status", [](Box& b) { b.status = "up"; }, "status must be active, draining, or down"},
      {"31-byte token", [](Box& b) { b.token = std::string(31, 't'); }, "active box token must be at least 32 characters"},
      {"token with a space", [](Box& b) { b.token = std::string(31, 't') + " x"; },
       "token contains invalid whitespace/control characters or is too long"},
      {"trailing slash", [](Box& b) { b.apiURL += "/"; }, "apiURL: must not contain userinfo, path, query, or fragment"},
      {"private public IP", [](Box& b) { b.publicIP = "10.1.2.3"; }, "publicIP: must be a public global-unicast address"},
      {"other box's origin", [](Box& b) { b.originHost = "origin-box-8.box.test"; }, "originHost: must match the box name"},
      {"zero-led origin", [](Box& b) { b.originHost = "origin-box-07.box.test"; },
       "originHost: must match origin-box-N.box.test"},
      {"active without addresses", [](Box& b) { b.apiURL = ""; }, "active box requires apiURL, publicIP, and originHost"},
  };
  for (const auto& c : cases) {
    // A new box for every case keeps the changes from adding up.
    Box b = activeBox();
    c.change(b);
    EXPECT_EQ(errorOf(v.Validate(b)), c.error) << c.what;
  }
  // This box has neither token nor addresses. The token error is expected because the token is
  // checked before the addresses an active box requires.
  Box empty;
  empty.name = "box-1";
  EXPECT_EQ(errorOf(v.Validate(empty)), "active box token must be at least 32 characters")
      << "an empty status counts as active";
  // The same box passes once it is draining, since tokens and addresses are then optional.
  empty.status = "draining";
  EXPECT_EQ(errorOf(v.Validate(empty)), "");
}

// The port cases cover different paths: "abc" is refused as a malformed URL, 0 and 70000 by their
// value, and a bare colon counts as no port, which matters for http alone. The bare "?" shows that
// even an empty query is refused.
TEST(BoxValidate, APIURLs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://api.fleet.example", ""},
      {"https://api.fleet.example:8443", ""},
      {" https://api.fleet.example", "must be a bounded URL without surrounding whitespace"},
      {"api.fleet.example", "must be an absolute URL"},
      {"https://api.fleet.example:abc", "must be an absolute URL"},
      {"https://u@api.fleet.example", "must not contain userinfo, path, query, or fragment"},
      {"https://api.fleet.example?", "must not contain userinfo, path, query, or fragment"},
      {"ftp://api.fleet.example", "scheme must be http or https"},
      {"https://Api.fleet.example", "host must be lowercase"},
      {"https://api.fleet.example:0", "port is invalid"},
      {"https://api.fleet.example:70000", "port is invalid"},
      {"https://10.0.0.5", "https host must be a DNS name"},
      {"https://printer.local", "https host is not a valid routable DNS name"},
      {"https://localhost", "https host is not a valid routable DNS name"},
      {"https://single", "https host is not a valid routable DNS name"},
      {"http://10.0.0.5:8080", ""},
      {"http://100.70.1.2:8080", ""},
      {"http://[::1]:8080", ""},
      {"http://10.0.0.5", "http mesh URL requires an explicit port"},
      {"http://10.0.0.5:", "http mesh URL requires an explicit port"},
      {"http://203.0.113.7:8080", "http is allowed only for loopback, RFC1918/ULA, or CGNAT mesh IPs"},
      {"http://mesh.example:8080", "http mesh URL host must be a literal IP"},
  };
  for (const auto& [url, error] : cases) EXPECT_EQ(errorOf(ValidateAPIURL(url)), error) << url;
}

// The accepted addresses come from ranges reserved for documentation, which the rules do not
// exclude. The refused ones form two groups: those that parse but lie in a refused range, and
// those that do not parse at all.
TEST(BoxValidate, PublicAddresses) {
  EXPECT_EQ(errorOf(ValidatePublicIP("203.0.113.7")), "");
  EXPECT_EQ(errorOf(ValidatePublicIP("2001:db8::1")), "");
  for (const char* bad : {"10.1.2.3", "100.64.0.1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0",
                          "255.255.255.255", "::ffff:10.0.0.1", "fd00::1", "fe80::1", "::1"}) {
    EXPECT_EQ(errorOf(ValidatePublicIP(bad)), "must be a public global-unicast address") << bad;
  }
  for (const char* bad : {" 203.0.113.7", "203.0.113", "host.example", "010.1.2.3"}) {
    EXPECT_EQ(errorOf(ValidatePublicIP(bad)), "must be a literal address") << bad;
  }
}

TEST(BoxValidate, DNSNames) {
  EXPECT_TRUE(validDNSName("api.fleet.example"));
  for (const char* bad : {"", "single", "trailing.dot.", "1.2.3.4", "Upper.example", "a..b"}) {
    EXPECT_FALSE(validDNSName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavix::boxmeta
