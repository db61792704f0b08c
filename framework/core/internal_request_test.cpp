/*
 * Runs Validate over a table of methods and URLs, then checks the message texts separately. To
 * compare codes, the test unwraps the returned error into its field map and each entry into its
 * rule error. Comparing the whole map also catches a key that should not be there.
 */
#include "framework/core/internal_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tools/validation/validation.h"

namespace qs::core {
namespace {

struct Case {
  std::string name;
  std::string method;
  std::string url;
  std::map<std::string, std::string> wantCodes;  // key -> code; empty: valid
};

TEST(InternalRequestTest, Validate) {
  // The URLs of 2000 and 2001 bytes sit on either side of the limit, so an off-by-one in the
  // length rule fails one of them.
  const std::vector<Case> cases{
      {"valid", "POST", "/api/collections/a/records", {}},
      {"every method", "DELETE", std::string(2000, 'u'), {}},
      {"lower-case method", "get", "/x", {{"method", "validation_in_invalid"}}},
      {"unknown method", "HEAD", "/x", {{"method", "validation_in_invalid"}}},
      {"empty url", "GET", "", {{"url", "validation_required"}}},
      {"url too long", "GET", std::string(2001, 'u'), {{"url", "validation_length_too_long"}}},
      {"both", "", "", {{"method", "validation_required"}, {"url", "validation_required"}}},
  };
  for (const auto& c : cases) {
    InternalRequest r;
    r.Method = c.method;
    r.URL = c.url;
    r.Headers = {{"x", ""}};
    const auto st = r.Validate();
    if (c.wantCodes.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      // A valid result holds no error, so the unwrapping below must be skipped.
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    const auto* errs = validation::asErrors(st.error());
    ASSERT_NE(errs, nullptr) << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [key, err] : errs->items()) {
      const auto* rule = validation::asRuleError(err);
      ASSERT_NE(rule, nullptr) << c.name << " " << key;
      got[key] = rule->code();
    }
    EXPECT_EQ(got, c.wantCodes) << c.name;
  }
}

TEST(InternalRequestTest, Messages) {
  InternalRequest r;
  // Both fields fail at their second rule: "put" is present but not in upper case, and the URL is
  // one byte too long.
  r.Method = "put";
  r.URL = std::string(2001, 'u');
  const auto st = r.Validate();
  ASSERT_FALSE(st.has_value());
  const auto* errs = validation::asErrors(st.error());
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs->find("method")->message(), "must be a valid value");
  EXPECT_EQ(errs->find("url")->message(), "the length must be no more than 2000");
  InternalRequest blank;
  const auto st2 = blank.Validate();
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(validation::asErrors(st2.error())->find("method")->message(), "cannot be blank");
}

}  // namespace
}  // namespace qs::core
