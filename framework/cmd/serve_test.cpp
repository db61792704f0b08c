/*
 * Checks the address defaults and then the whole serve command, run through Execute with a fake
 * server function that records its configuration and returns a chosen status.
 */
#include "framework/cmd/serve.h"

#include <gtest/gtest.h>


namespace qs::cmd {
namespace {

TEST(ServeConfigTest, AddressDefaults) {
  struct Case {
    std::vector<std::string> domains;
    std::string http, https;
    std::string wantHttp, wantHttps;
  } cases[] = {
      {{}, "", "", "127.0.0.1:8090", ""},
      {{"example.com"}, "", "", "0.0.0.0:80", "0.0.0.0:443"},
      {{}, "127.0.0.1:9000", "", "127.0.0.1:9000", ""},
      {{}, "", "0.0.0.0:8443", "127.0.0.1:8090", "0.0.0.0:8443"},
      {{"a.com", "b.com"}, ":8080", "", ":8080", "0.0.0.0:443"},
      {{"a.com"}, "", ":8443", "0.0.0.0:80", ":8443"},
  };
  for (const auto& c : cases) {
    // Fields go in declaration order: origins, HTTP address, HTTPS address.
    ServeFlags flags{{"*"}, c.http, c.https};
    auto config = serveConfigFor(flags, c.domains, true);
    EXPECT_EQ(config.HttpAddr, c.wantHttp);
    EXPECT_EQ(config.HttpsAddr, c.wantHttps);
    EXPECT_EQ(config.CertificateDomains, c.domains);
    EXPECT_EQ(config.AllowedOrigins, std::vector<std::string>{"*"});
    EXPECT_TRUE(config.ShowStartBanner);
  }
}

TEST(ServeCommandTest, ParsedFlagsReachTheServerAndClosedMeansSuccess) {
  auto root = std::make_shared<Command>();
  root->Use = "app";
  ServeConfig seen;
  Status result = fail(ErrServerClosed);
  // The lambda captures `result` by reference, so changing it later changes what the next run
  // returns. The null app is never used by it.
  root->AddCommand(NewServeCommand(nullptr, false, [&](const std::shared_ptr<core::App>&, const ServeConfig& c) {
    seen = c;
    return result;
  }));
  ASSERT_TRUE(Execute(*root, {"serve", "shop.example.com", "--origins=https://a,https://b", "--https=:8443"}));
  EXPECT_EQ(seen.HttpAddr, "0.0.0.0:80");
  EXPECT_EQ(seen.HttpsAddr, ":8443");
  EXPECT_EQ(seen.CertificateDomains, std::vector<std::string>{"shop.example.com"});
  // The comma splits one flag value into two origins.
  EXPECT_EQ(seen.AllowedOrigins, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_FALSE(seen.ShowStartBanner);

  std::string err, out;
  // Writers set on the root reach serve through its parent pointer.
  root->SetErr([&](std::string_view t) { err += t; });
  root->SetOut([&](std::string_view t) { out += t; });
  // Not the closed sentinel, so the failure comes back from Execute and is printed.
  result = fail("listen tcp: address already in use");
  EXPECT_FALSE(Execute(*root, {"serve"}));
  EXPECT_EQ(err, "Error: listen tcp: address already in use\n");
  EXPECT_EQ(out, "") << "serve prints no usage on failure";
}

}  // namespace
}  // namespace qs::cmd
