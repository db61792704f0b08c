/*
 * Pins down the provider registry, the overlay of configuration on defaults, and the JSON form of
 * a signed-in user. The registry tests go through the public functions, checking names, defaults,
 * independence of created objects and list order. The configuration tests reuse one config with
 * changed fields, building a fresh provider each time, so a value left from an earlier one would
 * show up. Nothing here contacts a provider; the tests look only at object state and text.
 */
#include <gtest/gtest.h>

#include <set>

#include "framework/tools/auth/provider.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/json/json.h"

namespace qs::auth {
namespace {

TEST(ProviderRegistry, ThirtyTwoNamesOfThirtyTypes) {
  const auto& names = ProviderNames();
  EXPECT_EQ(names.size(), 32u);
  std::set<std::string> displayNames;
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(IsProviderName(name));
    auto p = NewProviderByName(name);
    // ASSERT stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(p);
    EXPECT_FALSE((*p)->DisplayName().empty());
    EXPECT_TRUE((*p)->Logo().starts_with("<svg"));
    EXPECT_FALSE((*p)->Extra());
    // Display names stand in for types: 32 names minus the two extra OIDC ones leave 30 distinct
    // values, so two types sharing a label would also fail the count.
    displayNames.insert((*p)->DisplayName());
  }
  EXPECT_EQ(displayNames.size(), 30u);  // the three OIDC names share a type

  // Near misses: Instagram is registered as "instagram2", matching is case-sensitive, and the
  // numbered OIDC names end at oidc3. The empty name fails like any other unknown one.
  for (const char* unknown : {"instagram", "", "GitHub", "oidc4"}) {
    EXPECT_FALSE(IsProviderName(unknown));
    auto p = NewProviderByName(unknown);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "missing provider " + std::string(unknown));
  }
}

TEST(ProviderRegistry, DefaultsOfSomeTypes) {
  struct Case {
    std::string name, displayName;
    int order;
    bool pkce;
    std::vector<std::string> scopes;
    // False means both the authorization and token URLs must start out empty, as for mailcow and
    // oidc2, whose server comes from configuration.
    bool hasEndpoints;
  };
  const std::vector<Case> cases = {
      {"apple", "Apple", 1, true, {"name", "email"}, true},
      {"bitbucket", "Bitbucket", 9, false, {"account"}, true},
      {"vk", "ВКонтакте", 15, false, {"email"}, true},
      {"linear", "Linear", 16, false, {"read"}, true},
      {"notion", "Notion", 17, true, {}, true},
      {"gitea", "Gitea/Forgejo", 11, true, {"read:user", "user:email"}, true},
      {"mailcow", "mailcow", 28, true, {"profile"}, false},
      {"oidc2", "OIDC", 99, true, {"openid", "email", "profile"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewProviderByName(c.name);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->DisplayName(), c.displayName);
    EXPECT_EQ((*p)->Order(), c.order);
    EXPECT_EQ((*p)->PKCE(), c.pkce);
    EXPECT_EQ((*p)->Scopes(), c.scopes);
    EXPECT_EQ(!(*p)->AuthURL().empty(), c.hasEndpoints);
    EXPECT_EQ(!(*p)->TokenURL().empty(), c.hasEndpoints);
  }
}

TEST(ProviderRegistry, EachCallMakesAnIndependentObject) {
  auto a = NewProviderByName("github");
  auto b = NewProviderByName("github");
  ASSERT_TRUE(a && b);
  (*a)->SetClientId("changed");
  (*a)->SetScopes({"x"});
  EXPECT_EQ((*b)->ClientId(), "");
  // One scope was set on the first object, so state shared between the two would give 1 here
  // instead of GitHub's default 2.
  EXPECT_EQ((*b)->Scopes().size(), 2u);
}

TEST(ProviderRegistry, ExtraIsACopy) {
  auto p = NewProviderByName("oidc");
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->Extra());
  (*p)->SetExtra({{"jwksURL", Any("https://id.test/keys")}});
  std::optional<Any::Map> copy = (*p)->Extra();
  ASSERT_TRUE(copy);
  (*copy)["added"] = Any(true);
  // The key added to the returned map must not reach the provider, which still holds just jwksURL.
  EXPECT_EQ((*p)->Extra()->size(), 1u);
}

TEST(ProviderRegistry, ListSortsByOrderThenName) {
  const std::vector<ProviderListEntry> list = ProviderList();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().Name, "apple");
  EXPECT_EQ(list[1].Name, "google");
  // The three OIDC names tie on order 99, the last place, so these positions check the fallback to
  // name order.
  EXPECT_EQ(list[29].Name, "oidc");
  EXPECT_EQ(list[30].Name, "oidc2");
  EXPECT_EQ(list[31].Name, "oidc3");
  EXPECT_EQ(list[31].DisplayName, "OIDC");
}

TEST(InitProvider, AppliesTheNonEmptySettings) {
  ProviderConfig config;
  config.Name = "gitlab";
  config.ClientId = "id";
  config.ClientSecret = "secret";
  config.AuthURL = "https://git.test/oauth/authorize";
  config.TokenURL = "";  // keeps the default
  config.UserInfoURL = "https://git.test/api/v4/user";
  config.DisplayName = "Our GitLab";
  config.PKCE = false;
  config.Extra = Any::Map{{"k", Any(1.0)}};
  auto p = InitProvider(config);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->ClientId(), "id");
  EXPECT_EQ((*p)->ClientSecret(), "secret");
  EXPECT_EQ((*p)->AuthURL(), "https://git.test/oauth/authorize");
  EXPECT_EQ((*p)->TokenURL(), "https://gitlab.com/oauth/token");
  EXPECT_EQ((*p)->UserInfoURL(), "https://git.test/api/v4/user");
  EXPECT_EQ((*p)->DisplayName(), "Our GitLab");
  // GitLab's default is true, as the second half of this test shows, so false here proves that an
  // explicit false is applied.
  EXPECT_FALSE((*p)->PKCE());
  ASSERT_TRUE((*p)->Extra());
  // ProviderConfig sets no scopes here, so the provider's own default must survive the other
  // settings.
  EXPECT_EQ((*p)->Scopes(), std::vector<std::string>{"read_user"});

  // Clearing the optionals means "not configured", which differs from false or an empty map; the
  // new provider must go back to its defaults.
  config.PKCE.reset();
  config.Extra.reset();
  p = InitProvider(config);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->PKCE());
  EXPECT_FALSE((*p)->Extra());

  // The lookup error must come through InitProvider unchanged, even though the config still holds
  // other settings.
  config.Name = "nope";
  p = InitProvider(config);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "missing provider nope");
}

TEST(InitProvider, MicrosoftAsksForOpenIdWhenItReadsIdTokenClaims) {
  ProviderConfig config;
  config.Name = "microsoft";
  config.Extra = Any::Map{{"idTokenEmailClaim", Any("email")}};
  auto p = InitProvider(config);
  ASSERT_TRUE(p);
  // Setting Extra has a side effect on this type: a non-empty idTokenEmailClaim appends "openid"
  // to the scopes.
  EXPECT_EQ((*p)->Scopes(), (std::vector<std::string>{"User.Read", "openid"}));
  (*p)->SetExtra({{"idTokenEmailClaim", Any("any_verified")}});
  EXPECT_EQ((*p)->Scopes().size(), 2u);  // not twice

  // An empty claim name counts as none, so the scope isn't added. This needs a fresh provider,
  // since the previous one already has it.
  config.Extra = Any::Map{{"idTokenEmailClaim", Any("")}};
  p = InitProvider(config);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Scopes(), std::vector<std::string>{"User.Read"});
}

TEST(AuthUser, WritesItsTenKeys) {
  AuthUser user;
  user.RawUser = {{"b", Any(1.0)}, {"a", Any("<x>")}};
  user.Id = "1";
  user.AvatarURL = "https://img.test/a.png";
  // Both avatar keys are written from AvatarURL, so this differing value must not appear in the
  // output.
  user.AvatarUrl = "stale";
  user.Email = "u@test";
  // Set to true although it has no key of its own in the expected JSON, which shows that it is
  // left out.
  user.EmailVerified = true;
  auto json = user.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"expiry":"","rawUser":{"a":"\u003cx\u003e","b":1},"id":"1","name":"","username":"",)"
            R"("avatarURL":"https://img.test/a.png","accessToken":"","refreshToken":"","email":"u@test",)"
            R"("avatarUrl":"https://img.test/a.png"})");

  // An unset expiry was written as an empty string above; a set one is UTC text with milliseconds,
  // so 123456789 nanoseconds appear as .123.
  user.Expiry = types::DateTime::fromUnix(1700000000, 123456789);
  json = user.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(R"({"expiry":"2023-11-14 22:13:20.123Z")")) << *json;
}

}  // namespace
}  // namespace qs::auth
