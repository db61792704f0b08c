/*
 * Checks the JSON field in two stages: the text PrepareValue stores for an input, and the code
 * ValidateValue gives for a stored value. Most validation cases go through Record::Set, so they
 * include the conversion; the last ones use SetRaw to store values that the conversion would have
 * changed. Inputs beyond the reader's limits appear in both tests, first kept unchanged and then
 * refused.
 */
#include "framework/core/field_json.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class JSONFieldTest : public testing::NoDBAppTest {};

// The marker avoids a null dereference and differs from "", the text of an empty value, so a wrong
// type cannot pass for an empty one.
std::string rawText(const Any& v) {
  const auto* raw = types::objectValue<types::JSONRaw>(v);
  return raw ? raw->bytes() : "<not raw>";
}

// An array nested `depth` levels deep.
std::string deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(JSONFieldTest, Prepare) {
  auto f = newField<JSONField>("data");
  auto r = NewRecord(makeCollection({f}));
  struct Case {
    Any input;
    std::string stored;
  };
  // Null input gives empty text, while an empty string gives two quote characters. An object is
  // written with its keys in sorted order, whatever order the case lists them in.
  const Case cases[] = {
      {Any("abc"), R"("abc")"},
      {Any("12abc"), R"("12abc")"},
      {Any("[1,2]"), "[1,2]"},
      {Any(R"( {"a":1})"), R"(" {\"a\":1}")"},
      {Any(""), R"("")"},
      {Any("null"), "null"},
      {Any("true"), "true"},
      {Any("-5"), "-5"},
      {Any("line\nbreak"), R"("line\nbreak")"},
      {Any(), ""},
      {Any(Any::Map{{"b", Any(1)}, {"a", Any("x")}}), R"({"a":"x","b":1})"},
      {Any(Any::List{Any(1.5), Any(true)}), "[1.5,true]"},
      {Any(3), "3"},
      // Beyond the reader's limits, kept as written for validation to refuse.
      {Any("1e400"), "1e400"},
      {Any(deep(json::kMaxDepth + 1)), deep(json::kMaxDepth + 1)},
  };
  for (const auto& c : cases) {
    auto prepared = f->PrepareValue(*r, c.input);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(prepared);
    EXPECT_EQ(rawText(*prepared), c.stored) << c.stored;
  }
  EXPECT_EQ(rawText(r->GetRaw("data")), "") << "a new record holds the empty value";
  EXPECT_EQ(f->ColumnType(*app), "JSON DEFAULT NULL");
}

TEST_F(JSONFieldTest, Values) {
  struct Case {
    bool required;
    int64_t maxSize;
    Any input;
    std::string code;
  };
  // The text " [] " passes Required because Set stores it as a quoted JSON string, not as an empty
  // array. [1,2,3] has 7 bytes against a limit of 5, and 1048577 blanks are over the 1 MiB default
  // even before quoting. An array of kMaxDepth levels is the deepest accepted.
  const Case cases[] = {
      {true, 0, Any("0"), ""},
      {true, 0, Any("false"), ""},
      {true, 0, Any("{}"), "validation_required"},
      {true, 0, Any(" [] "), ""},
      {true, 0, Any(""), "validation_required"},
      {true, 0, Any(), "validation_required"},
      {true, 0, Any("null"), "validation_required"},
      {false, 0, Any(""), ""},
      {false, 5, Any("[1,2,3]"), "validation_json_size_limit"},
      {false, 0, Any(std::string(1048577, ' ')), "validation_json_size_limit"},
      {false, 0, Any(deep(json::kMaxDepth)), ""},
      {false, 0, Any(deep(json::kMaxDepth + 1)), "validation_invalid_json"},
      {false, 0, Any("1e400"), "validation_invalid_json"},
      {false, 0, Any(R"({"a":[-1e400]})"), "validation_invalid_json"},
  };
  for (const auto& cs : cases) {
    auto f = newField<JSONField>("data");
    f->Required = cs.required;
    f->MaxSize = cs.maxSize;
    auto r = NewRecord(makeCollection({f}));
    r->Set("data", cs.input);
    // The input is cut to 20 characters to keep the very long cases out of the failure message.
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << textfmt::formatValue(cs.input).substr(0, 20);
  }
  auto f = newField<JSONField>("data");
  auto r = NewRecord(makeCollection({f}));
  f->Required = true;
  // SetRaw skips the conversion, so the blanks stay outside the array and trimming leaves [].
  r->SetRaw("data", types::toAny(types::JSONRaw(" [] ")));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_required") << "blanks around [] are blank";
  f->Required = false;
  r->SetRaw("data", types::toAny(types::JSONRaw("{broken")));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_invalid_json");
  // A plain string is refused whatever its content, since validation looks for a JSONRaw object.
  r->SetRaw("data", Any("{}"));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_unsupported_value_type");
  EXPECT_EQ(f->CalculateMaxBodySize(), 1048576);
}

}  // namespace
}  // namespace qs::core
