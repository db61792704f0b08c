// Destination rules by mode, the address guard, Retry-After and the send
// refusals that happen before any connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/appwebhook/transport.h"

namespace tavix::appwebhook::transport_test {

using namespace std::chrono;

struct URLCase {
  std::string url;
  bool hosted;
  std::string error;  // "" when allowed
};

// Each row gives a URL, the mode and the exact message expected. The pairs of localhost rows show
// the mode at work: plain HTTP to loopback passes locally, while hosted mode refuses loopback over
// both schemes, with a different message for each.
TEST(ValidateDestinationURL, ByMode) {
  const std::string http = "HTTP destinations are allowed only on loopback in local development";
  const std::string loop = "cloud destinations cannot use loopback addresses";
  const std::vector<URLCase> cases = {
      {"http://localhost/hook", false, ""},
      {"http://localhost:8080/hook", false, ""},
      {"HTTP://127.0.0.1:9/x", false, ""},
      {"https://127.0.0.1/x", false, ""},
      {"http://[::1]:80/x", false, ""},
      {"http://example.com/x", false, http},
      {"http://10.0.0.1/x", false, http},
      {"https://example.com/x", false, ""},
      {"http://localhost/x", true, http},
      {"https://localhost/x", true, loop},
      {"https://api.localhost./x", true, loop},
      {"https://127.0.0.1/x", true, loop},
      {"https://[::ffff:127.0.0.1]/x", true, loop},
      {"https://example.com/x", true, ""},
      {"https://user:pw@example.com/x", false, "destination URL cannot contain credentials or a fragment"},
      {"https://@example.com/x", false, "destination URL cannot contain credentials or a fragment"},
      {"https://example.com/x#top", false, "destination URL cannot contain credentials or a fragment"},
      {"https://example.com/x#", false, ""},
      {"ftp://example.com/x", false, "destination URL must use HTTPS"},
      {"", false, "destination URL must contain 1-2048 characters"},
      {"https://example.com/" + std::string(2049 - 20, 'a'), false, "destination URL must contain 1-2048 characters"},
      {"not a url", false, "destination URL is invalid"},
  };
  for (const auto& c : cases) {
    auto st = validateDestinationURL(c.url, c.hosted);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message();
    } else {
      // Stops the test on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.error) << c.url;
    }
  }
}

TEST(BlockedDestinationIP, Prefixes) {
  for (const char* a : {"::ffff:10.0.0.1", "10.0.0.1", "100.64.1.1", "198.18.0.1", "fd00::1", "2001:db8::1",
                        "127.0.0.1", "::1", "0.0.0.0", "169.254.169.254", "172.16.5.4", "192.168.1.1",
                        "224.0.0.1", "255.255.255.255", "fe80::1", "ff02::1", "::", "nonsense"}) {
    EXPECT_TRUE(blockedDestinationIP(a)) << a;
  }
  for (const char* a : {"8.8.8.8", "1.1.1.1", "2606:4700:4700::1111", "::ffff:8.8.8.8", "172.32.0.1"}) {
    EXPECT_FALSE(blockedDestinationIP(a)) << a;
  }
}

TEST(BlockedDestinationIP, OnlyGlobalUnicastIPv6) {
  // Outside 2000::/3 and outside every prefix of the table: reserved space
  // and the deprecated IPv4-compatible form are refused all the same.
  for (const char* a : {"4000::1", "8000::1", "1::1", "::a00:1", "::8.8.8.8", "1fff:ffff::1", "c000::1", "e000::1"}) {
    EXPECT_TRUE(blockedDestinationIP(a)) << a;
  }
  // The first two sit near the edges of the permitted range: 0x20 and 0x3f both give 0x20 under
  // the mask 0xe0, while 0x1f in the list above gives 0.
  for (const char* a : {"2000::1", "3fff:ffff::1", "2a00:1450:4001::1"}) {
    EXPECT_FALSE(blockedDestinationIP(a)) << a;
  }
}

// Feeds raw socket structures to the check, the form in which the address arrives during a real
// connect, so no text parsing is involved in the verdict.
TEST(BlockedDestinationSocket, JudgesTheDialledAddress) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "169.254.169.254", &v4.sin_addr), 1);
  EXPECT_TRUE(blockedDestinationSocket(reinterpret_cast<const sockaddr*>(&v4)));
  ASSERT_EQ(inet_pton(AF_INET, "8.8.8.8", &v4.sin_addr), 1);
  EXPECT_FALSE(blockedDestinationSocket(reinterpret_cast<const sockaddr*>(&v4)));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // The structure is reused, with only the address bytes changing between rounds; family stays
  // AF_INET6 even for the mapped address, which must still be judged as IPv4.
  for (const char* a : {"::1", "::ffff:10.0.0.1", "4000::1", "fe80::1"}) {
    ASSERT_EQ(inet_pton(AF_INET6, a, &v6.sin6_addr), 1) << a;
    EXPECT_TRUE(blockedDestinationSocket(reinterpret_cast<const sockaddr*>(&v6))) << a;
  }
  for (const char* a : {"2606:4700:4700::1111", "::ffff:8.8.8.8"}) {
    ASSERT_EQ(inet_pton(AF_INET6, a, &v6.sin6_addr), 1) << a;
    EXPECT_FALSE(blockedDestinationSocket(reinterpret_cast<const sockaddr*>(&v6))) << a;
  }

  sockaddr other{};
  other.sa_family = AF_UNIX;
  // An unsupported family and a null pointer are both refused, so the check blocks whatever it
  // cannot read.
  EXPECT_TRUE(blockedDestinationSocket(&other));
  EXPECT_TRUE(blockedDestinationSocket(nullptr));
}

// A fixed now makes the date results exact. The plain numbers cover surrounding spaces, both signs
// and a value too large for 64 bits, which gives the longest wait rather than an error.
TEST(ParseRetryAfter, SecondsAndDates) {
  const auto now = system_clock::from_time_t(1700000000);
  EXPECT_EQ(parseRetryAfter("120", now), minutes(2));
  EXPECT_EQ(parseRetryAfter("  120 ", now), minutes(2));
  EXPECT_EQ(parseRetryAfter("+120", now), minutes(2));
  EXPECT_EQ(parseRetryAfter("0", now), nanoseconds(0));
  EXPECT_EQ(parseRetryAfter("-5", now), nanoseconds(0));
  EXPECT_EQ(parseRetryAfter("soon", now), nanoseconds(0));
  EXPECT_EQ(parseRetryAfter("", now), nanoseconds(0));
  EXPECT_EQ(parseRetryAfter("99999999999999999999", now), nanoseconds::max());
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  EXPECT_EQ(parseRetryAfter("Tue, 14 Nov 2023 22:14:50 GMT", now), seconds(90));
  // The same moment in the other two date forms, with a full weekday and two-digit year, then with
  // the year last and no zone. All three must give 90 seconds, from 22:13:20 to 22:14:50.
  EXPECT_EQ(parseRetryAfter("Tuesday, 14-Nov-23 22:14:50 GMT", now), seconds(90));
  EXPECT_EQ(parseRetryAfter("Tue Nov 14 22:14:50 2023", now), seconds(90));
  // Dates beyond the clock's range wait as long as it allows, or not at all.
  EXPECT_GT(parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), hours(24 * 365 * 200));
  // Dates before now give 0, not a negative wait, which would read as kNoRetry.
  EXPECT_EQ(parseRetryAfter("Mon, 01 Jan 0001 00:00:00 GMT", now), nanoseconds(0));
  EXPECT_EQ(parseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), nanoseconds(0));
}

TEST(SendWebhook, RefusedBeforeConnecting) {
  // Validation refusals are never retried.
  auto r = sendWebhookWith("http://example.com/x", "{}", {}, SendOptions{});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.retryAfter, kNoRetry);
  // Status stays 0 because no answer was received.
  EXPECT_EQ(r.status, 0);

  // A name that resolves only to loopback or private addresses is refused
  // by the guard on the address about to be dialled: no socket is opened.
  for (const char* pin : {"hook.example.test:443:127.0.0.1", "hook.example.test:443:10.0.0.7"}) {
    r = sendWebhookWith("https://hook.example.test/x", "{}", {}, SendOptions{false, {pin}});
    ASSERT_TRUE(r.err) << pin;
    EXPECT_EQ(r.err->message(), "destination request failed: destination resolves only to a private or unsafe address")
        << pin;
    // Unlike the validation refusal above, a refusal by the address guard is not marked as final.
    EXPECT_EQ(r.retryAfter, nanoseconds(0));
  }
  // A literal private address passes the URL check, which looks only for loopback, and is stopped
  // by the same guard without any name lookup.
  r = sendWebhookWith("https://10.1.2.3/x", "{}", {}, SendOptions{true, {}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "destination request failed: destination resolves only to a private or unsafe address");
}

TEST(DeliveryResult, ErrorMessage) {
  DeliveryResult r;
  r.status = 503;
  EXPECT_EQ(r.ErrorMessage(), "Destination returned HTTP 503.");
  // Status is still 503 here, which shows that a set error takes precedence over the status text.
  r.err = qs::Error("boom");
  EXPECT_EQ(r.ErrorMessage(), "boom");
}

}  // namespace tavix::appwebhook::transport_test
