/*
 * Checks the policy parser, the file readers and the small decision functions with GoogleTest. The
 * parser and the decisions get texts and policies built in memory. The file readers run against a
 * temporary directory that starts without either file, so a test writes just what it needs.
 */
#include "internal/appsession/policy.h"

#include <fstream>

#include <gtest/gtest.h>

#include "framework/core/core_test_models.h"

namespace tavix::appsession {
namespace {

// A member name may differ in letter case, as "AuthCollections" shows, and the unknown member is
// passed over without an error.
TEST(AudiencePolicy, ParsesAudiencesAndCollections) {
  auto policy = parseAudiencePolicy(
      R"({"audiences":{"/private/a":{"kind":"roles","roles":["admin"]},"/private/b":{"kind":"signed-in"}},)"
      R"("AuthCollections":["members"],"unknown":1})");
  // Stops here on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(policy) << policy.error().message();
  ASSERT_EQ(policy->audiences.size(), 2u);
  EXPECT_EQ(policy->audiences.at("/private/a").kind, "roles");
  EXPECT_EQ(policy->audiences.at("/private/a").roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(policy->authCollections, std::vector<std::string>{"members"});
}

// Covers text that is not JSON, a wrong type at each level (the document, a map, a list, a kind)
// and text after a complete document.
TEST(AudiencePolicy, RefusesWhatIsNotThePolicyShape) {
  for (const char* text : {"", "{", "[]", R"({"audiences":[]})", R"({"authCollections":"users"})",
                           R"({"audiences":{"/p":{"kind":3}}})", R"({} trailing)"}) {
    EXPECT_FALSE(parseAudiencePolicy(text)) << text;
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// no file from another.
class PolicyFileTest : public ::testing::Test {
 protected:
  void write(const char* name, std::string_view content) {
    std::ofstream(std::filesystem::path(dir.path()) / name) << content;
  }
  qs::core::testing::TempDir dir;
};

TEST_F(PolicyFileTest, MissingFileMeansNoPolicy) {
  EXPECT_EQ(readAudiencePolicy(dir.path()).state, policyRead::State::None);
}

TEST_F(PolicyFileTest, ValidFileIsThePolicy) {
  write(kAudiencesFile, R"({"authCollections":["users","members"]})");
  auto read = readAudiencePolicy(dir.path());
  ASSERT_EQ(read.state, policyRead::State::Policy);
  EXPECT_TRUE(collectionAdmitted(read.policy, "members"));
  EXPECT_FALSE(collectionAdmitted(read.policy, "staff"));
}

TEST_F(PolicyFileTest, BrokenFileIsUnusable) {
  write(kAudiencesFile, "{not json");
  auto read = readAudiencePolicy(dir.path());
  EXPECT_EQ(read.state, policyRead::State::Unusable);
  // The parse error must travel along, as the verify route logs it.
  EXPECT_TRUE(read.error);
}

// Must not be taken for a missing file, which would let any valid session in.
TEST_F(PolicyFileTest, UnreadableFileIsUnusable) {
  // A directory in the file's place: it exists but cannot be read as one.
  std::filesystem::create_directory(std::filesystem::path(dir.path()) / kAudiencesFile);
  EXPECT_EQ(readAudiencePolicy(dir.path()).state, policyRead::State::Unusable);
}

// The first read finds no file; the second shows the blanks and the newline trimmed away.
TEST_F(PolicyFileTest, SignInPathFromTheLoginFile) {
  EXPECT_FALSE(readSignInPath(dir.path()));
  write(kLoginFile, "  /login\n");
  EXPECT_EQ(readSignInPath(dir.path()), "/login");
}

// The fallback name is compared exactly, so "Users" is refused.
TEST(AudiencePolicy, EmptyCollectionListAdmitsOnlyUsers) {
  audiencePolicy policy;
  EXPECT_TRUE(collectionAdmitted(policy, "users"));
  EXPECT_FALSE(collectionAdmitted(policy, "Users"));
  EXPECT_FALSE(collectionAdmitted(policy, "members"));
}

// A query is allowed in the path; a blank is refused only inside it, as the ends are trimmed
// before the test.
TEST(SignInPath, Rules) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/login", "/login"},        {"\t/sign-in?x=1 \n", "/sign-in?x=1"},
      {"", std::nullopt},          {"login", std::nullopt},
      {"//evil.example", std::nullopt}, {"/a b", std::nullopt},
      {"/a\\b", std::nullopt},     {"/a\rb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signInPathFrom(c.content), c.want) << c.content;
}

TEST(RequestedPath, CutsQueryAndFragment) {
  EXPECT_EQ(requestedPath("/private/a?x=1"), "/private/a");
  EXPECT_EQ(requestedPath("/private/a#top"), "/private/a");
  EXPECT_EQ(requestedPath("private/a"), "");
  EXPECT_EQ(requestedPath(""), "");
}

// A request with a slash finds the entry without one, not the reverse, so "/private/b" gets the
// default audience.
TEST(AudienceFor, TrailingSlashMatchesOnlyOneWay) {
  audiencePolicy policy;
  policy.audiences["/private/a"] = {"roles", {"admin"}};
  policy.audiences["/private/b/"] = {"roles", {"staff"}};
  EXPECT_EQ(audienceFor(policy, "/private/a").kind, "roles");
  EXPECT_EQ(audienceFor(policy, "/private/a/").kind, "roles");
  EXPECT_EQ(audienceFor(policy, "/private/b").kind, "signed-in");
  EXPECT_EQ(audienceFor(policy, "/private/b/").roles, std::vector<std::string>{"staff"});
  EXPECT_EQ(audienceFor(policy, "/other").kind, "signed-in");
}

// An unknown kind ignores its role list, while "roles" with an empty list refuses even an admin.
TEST(SatisfiedBy, Kinds) {
  struct Case {
    manifestAudience audience;
    std::vector<std::string> roles;
    bool want;
  };
  const Case cases[] = {
      {{"signed-in", {}}, {}, true},
      {{"anything", {"admin"}}, {}, true},
      {{"roles", {"admin"}}, {"admin"}, true},
      {{"roles", {"admin", "staff"}}, {"staff"}, true},
      {{"roles", {"admin"}}, {}, false},
      {{"roles", {}}, {"admin"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(satisfiedBy(c.audience, c.roles), c.want) << c.audience.kind;
}

TEST(IsSafeNext, Rules) {
  EXPECT_TRUE(isSafeNext("/private/x"));
  EXPECT_TRUE(isSafeNext("/private/"));
  EXPECT_FALSE(isSafeNext("/private"));
  EXPECT_FALSE(isSafeNext("/public/xyz"));
  EXPECT_FALSE(isSafeNext("/private/a\nb"));
  EXPECT_FALSE(isSafeNext("/private/a\\b"));
}

}  // namespace
}  // namespace tavix::appsession
