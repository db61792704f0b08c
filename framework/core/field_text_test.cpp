/*
 * Exercises the text field at three levels: single values without a record, records and settings
 * with an app that has no database, and primary keys against real tables. Tables of cases compare
 * error codes, and a few direct checks pin the message texts and parameters. The tests that call
 * Intercept or ValidateValue several times reuse the same records, so their steps depend on the
 * order in which they stand.
 */
#include "framework/core/field_text.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

// The app here is only an argument to pass along; the paths tested with it run no query.
class TextFieldTest : public testing::NoDBAppTest {};

// Gives a key field whose settings are valid as they stand. Required has to be set by hand,
// because ValidateSettings reports a primary key without it.
std::shared_ptr<TextField> pkField(std::string pattern) {
  auto f = newField<TextField>("id");
  f->PrimaryKey = true;
  f->Required = true;
  f->Pattern = std::move(pattern);
  return f;
}

// Runs ValidatePlainValue alone, so key rules that need a saved record or a lookup play no part.
TEST_F(TextFieldTest, PlainValues) {
  struct Case {
    const char* name;
    int64_t min, max;
    std::string pattern;
    bool required, pk;
    std::string value;
    std::string code;
  };
  std::string euros;
  // The euro sign takes three bytes in UTF-8, so this text has 15000 bytes but 5000 characters. It
  // passes the default limit only if characters are counted.
  for (int i = 0; i < 5000; ++i) euros += "\xe2\x82\xac";
  // An empty code means the value must pass. The key cases use "^.+$" so that the pattern accepts
  // the text and the forbidden-character or reserved-name check is the one that decides.
  const Case cases[] = {
      {"5000 chars", 0, 0, "", false, false, std::string(5000, 'a'), ""},
      {"5001 chars", 0, 0, "", false, false, std::string(5001, 'a'), "validation_max_text_constraint"},
      {"multi-byte count once", 0, 0, "", false, false, euros, ""},
      {"empty not required", 3, 0, "", false, false, "", ""},
      {"too short", 3, 0, "", false, false, "ab", "validation_min_text_constraint"},
      {"required", 0, 0, "", true, false, "", "validation_required"},
      {"pattern", 0, 0, "^[a-z]+$", false, false, "ABC", "validation_invalid_format"},
      {"unparsable pattern", 0, 0, "(", false, false, "abc", "validation_invalid_format"},
      {"negative max: no bound", 0, -1, "", false, false, std::string(6000, 'a'), ""},
      {"pk dot", 0, 0, "^.+$", false, true, "a.b", "validation_forbidden_pk_character"},
      {"pk space", 0, 0, "^.+$", false, true, "a b", "validation_forbidden_pk_character"},
      {"pk nul lower case", 0, 0, "^.+$", false, true, "nul", "validation_reserved_pk"},
      {"pk COM1 mixed case", 0, 0, "^.+$", false, true, "CoM1", "validation_reserved_pk"},
      {"pk five chars from NUL", 0, 0, "^.+$", false, true, "NULLX", ""},
      {"pk default pattern skips", 0, 0, std::string(kDefaultIdPattern), false, true, "nul", ""},
      {"pk empty", 0, 0, "^.+$", false, true, "", "validation_required"},
  };
  for (const auto& cs : cases) {
    TextField f;
    f.Min = cs.min;
    f.Max = cs.max;
    f.Pattern = cs.pattern;
    f.Required = cs.required;
    f.PrimaryKey = cs.pk;
    EXPECT_EQ(outcome(f.ValidatePlainValue(cs.value)).code, cs.code) << cs.name;
  }
  // One field is reused from here on and gathers settings, so each later check also runs under the
  // earlier ones.
  TextField f;
  const auto o = outcome(f.ValidatePlainValue(std::string(5001, 'a')));
  // Max is still 0 here; the error must report the limit in force, 5000, not the stored setting.
  EXPECT_EQ(o.params.at("max"), Any(5000));
  EXPECT_EQ(o.text, "Must be no more than 5000 character(s).");
  f.Min = 3;
  EXPECT_EQ(outcome(f.ValidatePlainValue("ab")).text, "Must be at least 3 character(s).");
  f.PrimaryKey = true;
  f.Pattern = "^.+$";
  // Min is still 3, so both texts must have at least three characters to get as far as the key
  // checks. "aux" is refused under its listed spelling, 'AUX'.
  EXPECT_EQ(outcome(f.ValidatePlainValue("a:bc")).text, "':' is not a valid primary key character.");
  EXPECT_EQ(outcome(f.ValidatePlainValue("aux")).text, "The primary key 'AUX' is reserved and cannot be used.");
}

// Covers both ways to a generated value: the ":autogenerate" setter, which adds to a given prefix,
// and Intercept, which fills an empty value of a new record.
TEST_F(TextFieldTest, SettersAndAutogenerate) {
  auto f = newField<TextField>("code");
  f->AutogeneratePattern = "[0-9]{3}";
  auto r = NewRecord(makeCollection({f}));
  r->Set("code", Any(12));
  // The setter converts as it stores, so the number 12 is held as the text "12".
  EXPECT_EQ(r->GetRaw("code"), Any("12"));
  r->Set("code:autogenerate", Any("pre-"));
  EXPECT_TRUE(RE2::FullMatch(r->GetRaw("code").asString(), "pre-[0-9]{3}")) << r->GetRaw("code").asString();

  // A new record without a value gets one on validate/create.
  auto fresh = NewRecord(makeCollection({f}));
  // Counts how often the wrapped action runs, which shows whether Intercept went on or stopped.
  int calls = 0;
  auto next = [&]() -> Status {
    ++calls;
    return ok();
  };
  ASSERT_TRUE(f->Intercept(ctx, *app, *fresh, "create", next));
  const std::string generated = fresh->GetRaw("code").asString();
  EXPECT_TRUE(RE2::FullMatch(generated, "[0-9]{3}"));
  // Running "validate" after "create" must not draw a second value, or the record would change
  // between the two steps.
  ASSERT_TRUE(f->Intercept(ctx, *app, *fresh, "validate", next));
  EXPECT_EQ(fresh->GetRaw("code"), Any(generated)) << "a value present from an earlier step stays";
  EXPECT_EQ(calls, 2);

  // An existing record with an empty value keeps it.
  fresh->Id = "abc";
  fresh->MarkAsNotNew();
  fresh->SetRaw("code", Any(""));
  // The action name alone would allow filling; it is IsNew() being false that keeps the text
  // empty. The action still runs, which brings calls to 3.
  ASSERT_TRUE(f->Intercept(ctx, *app, *fresh, "create", next));
  EXPECT_EQ(fresh->GetRaw("code"), Any(""));

  // The generator refuses this pattern, so Intercept returns its error with the field name in
  // front and calls stays at 3.
  f->AutogeneratePattern = "^bad";
  auto failing = NewRecord(makeCollection({f}));
  auto st = f->Intercept(ctx, *app, *failing, "create", next);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to autogenerate \"code\" value: ")) << st.error().message();
  EXPECT_EQ(calls, 3) << "the chain stops";
}

// Each case changes a valid key field and compares the complete map of errors, so an unexpected
// error under another key fails the case as well.
TEST_F(TextFieldTest, Settings) {
  struct Case {
    const char* name;
    std::function<void(TextField&)> edit;
    std::map<std::string, std::string> codes;
  };
  // The huge maximum is 2^53, where doubles stop holding every whole number exactly. "max below
  // min" expects its error under "max", and "short samples" has Min 5 against samples of three
  // letters.
  const Case cases[] = {
      {"plain", [](TextField&) {}, {}},
      {"pk named otherwise", [](TextField& f) { f.Name = "key"; }, {{"name", "validation_in_invalid"}}},
      {"pk without pattern", [](TextField& f) { f.Pattern = ""; }, {{"pattern", "validation_required"}}},
      {"pk hidden", [](TextField& f) { f.Hidden = true; }, {{"hidden", "validation_empty"}}},
      {"pk not required", [](TextField& f) { f.Required = false; }, {{"required", "validation_required"}}},
      {"bad pattern", [](TextField& f) { f.Pattern = "("; }, {{"pattern", "validation_invalid_regex"}}},
      {"negative min", [](TextField& f) { f.Min = -1; }, {{"min", "validation_min_greater_equal_than_required"}}},
      {"max below min", [](TextField& f) { f.Min = 5, f.Max = 3; },
       {{"max", "validation_min_greater_equal_than_required"}}},
      {"huge max", [](TextField& f) { f.Max = 9007199254740992; },
       {{"max", "validation_max_less_equal_than_required"}}},
      {"short samples", [](TextField& f) { f.AutogeneratePattern = "[a-z]{3}", f.Min = 5; },
       {{"autogeneratePattern", "validation_invalid_autogenerate_pattern_value"}}},
      {"ungeneratable", [](TextField& f) { f.AutogeneratePattern = "^a"; },
       {{"autogeneratePattern", "validation_invalid_autogenerate_pattern"}}},
      {"unparsable autogenerate", [](TextField& f) { f.AutogeneratePattern = "["; },
       {{"autogeneratePattern", "validation_invalid_regex"}}},
      {"good autogenerate", [](TextField& f) { f.AutogeneratePattern = "[a-z0-9]{15}"; }, {}},
  };
  for (const auto& cs : cases) {
    // A new field per case keeps one edit from leaking into the next.
    auto f = pkField("^[a-z0-9]+$");
    f->Id = "text3208210256";
    cs.edit(*f);
    EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))), cs.codes) << cs.name;
  }

  // Both fields are valid keys by themselves. The count over the collection reaches 2, and that
  // alone causes the error.
  auto second = pkField("^[a-z]+$");
  second->Name = "id";
  second->Id = "other";
  auto first = pkField("^[a-z]+$");
  first->Id = "first";
  auto c = makeCollection({first, second});
  EXPECT_EQ(testing::settingsCodes(first->ValidateSettings(ctx, *app, *c)),
            (std::map<std::string, std::string>{{"primaryKey", "validation_unsupported_composite_pk"}}));

  // An ordinary field this time, to read the full message: the error is found under its settings
  // key, then unwrapped to the rule that failed.
  auto sample = newField<TextField>("t");
  sample->Id = "t1";
  sample->AutogeneratePattern = "[a-z]{3}";
  sample->Min = 5;
  auto st = sample->ValidateSettings(ctx, *app, *makeCollection({sample}));
  ASSERT_FALSE(st);
  const auto* errs = validation::asErrors(st.error());
  ASSERT_TRUE(errs && errs->find("autogeneratePattern"));
  const auto* rule = validation::asRuleError(*errs->find("autogeneratePattern"));
  ASSERT_TRUE(rule);
  // The sample is random, so the text is matched by a pattern; the quoted part must be three
  // lower-case letters.
  EXPECT_TRUE(RE2::FullMatch(rule->text(),
                             R"(The provided autogenerate pattern could produce invalid field values, ex\.: "[a-z]{3}")"))
      << rule->text();
}

class TextFieldDBTest : public testing::FieldsAppTest {};

// Uses a real table because the lookup for keys with a custom pattern runs SQL against the table
// named after the collection.
TEST_F(TextFieldDBTest, PrimaryKeyChecks) {
  exec("CREATE TABLE demo2 (id TEXT PRIMARY KEY NOT NULL)");
  // The stored key starts with a capital, so finding it by "existing" proves that the lookup
  // ignores letter case.
  exec("INSERT INTO demo2 (id) VALUES ('Existing')");

  auto custom = pkField("^[a-zA-Z]+$");
  auto c = makeCollection({custom}, "demo2", "demo2_id");
  auto r = NewRecord(c);
  r->Set("id", Any("existing"));
  EXPECT_EQ(outcome(custom->ValidateValue(ctx, *app, *r)).code, "validation_pk_invalid") << "letter case ignored";
  r->Set("id", Any("fresh"));
  EXPECT_TRUE(custom->ValidateValue(ctx, *app, *r));

  // The default pattern skips the lookup, so even a missing table passes.
  auto standard = pkField(std::string(kDefaultIdPattern));
  auto missing = NewRecord(makeCollection({standard}, "no_such_table"));
  missing->Set("id", Any("abc"));
  EXPECT_TRUE(standard->ValidateValue(ctx, *app, *missing));
  // With another pattern a failing lookup counts as invalid.
  auto lookup = NewRecord(makeCollection({custom}, "no_such_table"));
  lookup->Set("id", Any("abc"));
  EXPECT_EQ(outcome(custom->ValidateValue(ctx, *app, *lookup)).code, "validation_pk_invalid");

  // A saved record keeps its key, even one the pattern no longer allows.
  auto saved = NewRecord(c);
  saved->Set("id", Any("Old_Key"));
  // Marking comes after the key is set, so "Old_Key" counts as the saved key. Its underscore does
  // not fit "^[a-zA-Z]+$", yet the unchanged key passes.
  saved->MarkAsNotNew();
  EXPECT_TRUE(custom->ValidateValue(ctx, *app, *saved));
  // "NewKey" fits the pattern, so the error can only come from the change of key.
  saved->Set("id", Any("NewKey"));
  EXPECT_EQ(outcome(custom->ValidateValue(ctx, *app, *saved)).code, "validation_pk_change");
}

}  // namespace
}  // namespace qs::core
