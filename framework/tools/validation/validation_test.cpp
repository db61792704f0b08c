/*
 * Checks the error values through their message text and through the details found again in an
 * Error. Template cases cover filled, missing and unclosed placeholders. The map tests nest one
 * Errors in another by way of toError, then look at the joined text and the serialised map.
 */
#include "framework/tools/validation/validation.h"

#include <gtest/gtest.h>

namespace qs::validation {
namespace {

TEST(RuleError, FillsPlaceholdersFromParams) {
  struct Case {
    std::string tmpl;
    Any::Map params;
    std::string text;
  } cases[] = {
      {"cannot be blank", {}, "cannot be blank"},
      {"the length must be between {{.min}} and {{.max}}", {{"min", Any(1)}, {"max", Any(255)}},
       "the length must be between 1 and 255"},
      {"Invalid files: {{.invalidFiles}}", {{"invalidFiles", Any(Any::List{Any("a.txt"), Any("b.png")})}},
       "Invalid files: [a.txt b.png]"},
      {"must be no less than {{ .threshold }}", {{"threshold", Any(0.5)}}, "must be no less than 0.5"},
      {"missing {{.nope}}", {{"other", Any(1)}}, "missing <no value>"},
      {"unclosed {{.min", {{"min", Any(1)}}, "unclosed {{.min"},
  };
  // The message is filled while the detail keeps the raw template, so both are compared for each
  // case.
  for (const auto& c : cases) {
    Error e = newError("validation_x", c.tmpl, c.params);
    EXPECT_EQ(e.message(), c.text);
    const RuleError* r = asRuleError(e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code(), "validation_x");
    EXPECT_EQ(r->messageTemplate(), c.tmpl);
  }
}

TEST(Errors, TextIsSortedAndNested) {
  Errors inner;
  inner.set("0", newError("validation_required", "cannot be blank"));
  Errors outer;
  outer.set("type", newError("validation_in_invalid", "must be a valid value"));
  // Set after "type" but expected before it: the order comes from the map's sorted keys, not from
  // insertion.
  outer.set("name", newError("validation_required", "cannot be blank"));
  outer.set("fields", *inner.toError());
  EXPECT_EQ(outer.text(), "fields: (0: cannot be blank.); name: cannot be blank; type: must be a valid value.");
  auto err = outer.toError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), outer.text());
  // The map must still be found after another error has been wrapped around it.
  const Errors* found = asErrors(Error::wrap("save", *err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->size(), 3u);
  EXPECT_FALSE(Errors().toError());
}

TEST(Errors, ToAnySerialisesMembers) {
  Errors inner;
  inner.set("subject", newError("validation_required", "cannot be blank"));
  Errors outer;
  outer.set("template", *inner.toError());
  // A plain error carries no map, so it serialises as its message string beside the nested map.
  outer.set("other", Error("plain failure"));
  Any a = toAny(*outer.toError());
  ASSERT_TRUE(a.isMap());
  EXPECT_EQ(a.find("other")->asString(), "plain failure");
  EXPECT_EQ(a.find("template")->find("subject")->asString(), "cannot be blank");
}

}  // namespace
}  // namespace qs::validation
