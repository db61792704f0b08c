/*
 * Checks which field names the fixed-list resolver accepts, and that accepted ones come back as
 * the expected SQL identifier and null fallback without bound parameters.
 */
#include "framework/tools/search/simple_field_resolver.h"

#include <gtest/gtest.h>

namespace qs::search {
namespace {

TEST(SimpleFieldResolverTest, Resolve) {
  // An entry has to cover the whole field: "names" is not "name", and plain "meta" fails because
  // the pattern wants a dot and at least one more character.
  auto resolver = NewSimpleFieldResolver("name", "^meta\\.[\\w\\.]+$", "created");
  const struct {
    std::string field;
    std::string want;
    NullFallbackPreference fallback;
  } cases[] = {
      {"name", "[[name]]", NullFallbackPreference::Auto},
      {"meta.a.1", "JSON_EXTRACT([[meta]], '$.a[1]')", NullFallbackPreference::Disabled},
      {"meta.tags.2.name", "JSON_EXTRACT([[meta]], '$.tags[2].name')", NullFallbackPreference::Disabled},
      {"other", "error: failed to resolve field \"other\"", NullFallbackPreference::Auto},
      {"names", "error: failed to resolve field \"names\"", NullFallbackPreference::Auto},
      {"meta", "error: failed to resolve field \"meta\"", NullFallbackPreference::Auto},
  };
  for (const auto& c : cases) {
    auto got = resolver.Resolve(c.field);
    if (!got) {
      EXPECT_EQ("error: " + got.error().message(), c.want) << c.field;
      continue;
    }
    EXPECT_EQ(got->Identifier, c.want) << c.field;
    EXPECT_EQ(got->NullFallback, c.fallback) << c.field;
    EXPECT_TRUE(got->Params.empty());
  }
}

TEST(SimpleFieldResolverTest, PathPartsCannotLeaveTheirLiteral) {
  SimpleFieldResolver resolver({"^.*$"});
  // The pattern accepts any text here, so the result shows the cleaning of path parts alone:
  // quote, brackets, bars and blank are dropped, while letters, digits and dashes stay.
  auto got = resolver.Resolve("data.x')||(SELECT 1)--.y");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Identifier, "JSON_EXTRACT([[data]], '$.xSELECT1--.y')");
}

}  // namespace
}  // namespace qs::search
