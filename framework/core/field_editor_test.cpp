/*
 * Checks the editor field's size limit on values and the allowed range of its maxSize setting. The
 * settings test runs the JSON field through the same cases, since both types must accept the same
 * range.
 */
#include "framework/core/field_editor.h"

#include <gtest/gtest.h>

#include "framework/core/field_json.h"
#include "framework/core/field_test_support.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class EditorFieldTest : public testing::NoDBAppTest {};

TEST_F(EditorFieldTest, SizeLimit) {
  struct Case {
    int64_t maxSize;
    bool required;
    std::string value;
    std::string code;
    int64_t limit;
  };
  // The default limit is tested at its edge: 5242880 bytes pass, one more fails, and -1 behaves
  // like 0. The last column is the limit expected in the error's parameters.
  const Case cases[] = {
      {0, false, std::string(5242880, 'a'), "", 0},
      {0, false, std::string(5242881, 'a'), "validation_content_size_limit", 5242880},
      {-1, false, std::string(5242881, 'a'), "validation_content_size_limit", 5242880},
      {10, false, std::string(11, 'a'), "validation_content_size_limit", 10},
      {10, true, "", "validation_required", 0},
      {10, false, "", "", 0},
  };
  for (const auto& cs : cases) {
    auto f = newField<EditorField>("body");
    f->MaxSize = cs.maxSize;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    r->Set("body", Any(cs.value));
    const auto o = outcome(f->ValidateValue(ctx, *app, *r));
    EXPECT_EQ(o.code, cs.code) << cs.value.size();
    // Zero marks a case without a size error; at() would throw there, as the parameter is missing.
    if (cs.limit) {
      EXPECT_EQ(o.params.at("maxSize"), Any(cs.limit));
    }
  }
  EditorField f;
  EXPECT_EQ(f.CalculateMaxBodySize(), 5242880);
  f.MaxSize = 100;
  EXPECT_EQ(f.CalculateMaxBodySize(), 100);
  // Both sides are compared as pointers to the calculator base, so this shows that the interface
  // leads back to the same object.
  EXPECT_EQ(static_cast<const Field&>(f).AsMaxBodySizeCalculator(), &f);
}

TEST_F(EditorFieldTest, MaxSizeSettingOfEditorAndJSON) {
  struct Case {
    int64_t maxSize;
    std::string code;
  };
  // The largest accepted value is 9007199254740991, or 2^53 - 1; one more is refused.
  const Case cases[] = {{0, ""}, {100, ""}, {-1, "validation_min_greater_equal_than_required"},
                        {9007199254740991, ""}, {9007199254740992, "validation_max_less_equal_than_required"}};
  for (const auto& cs : cases) {
    auto e = newField<EditorField>("e");
    e->Id = "e1";
    e->MaxSize = cs.maxSize;
    auto j = newField<JSONField>("j");
    j->Id = "j1";
    j->MaxSize = cs.maxSize;
    auto c = makeCollection({e, j});
    auto codes = testing::settingsCodes(e->ValidateSettings(ctx, *app, *c));
    // operator[] gives an empty string for a missing key, so a case without an error matches the
    // empty code.
    EXPECT_EQ(codes["maxSize"], cs.code) << cs.maxSize;
    codes = testing::settingsCodes(j->ValidateSettings(ctx, *app, *c));
    EXPECT_EQ(codes["maxSize"], cs.code) << cs.maxSize;
  }
}

}  // namespace
}  // namespace qs::core
