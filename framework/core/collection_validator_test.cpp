/*
 * Runs the validating save check of a collection against a test database and compares the outcome
 * with an expected map from dotted key to error code, such as "fields.2.name" to
 * "validation_duplicated_field_name". Most tests are tables of small changes: a case takes a
 * freshly built or freshly loaded collection, alters it, sends it through validate() and compares
 * the codes. Collections and raw tables that the checks must collide with are put in place
 * beforehand by store() and exec(). The last test skips this path and calls the change guards
 * directly on validators it builds itself.
 */
#include <functional>

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/collection_test_support.h"
#include "framework/core/collection_validator.h"
#include "framework/core/crc32.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_text.h"

namespace qs::core {
namespace {

using testing::CollectionsAppTest;
using testing::errorCodes;
using testing::ruleErrorAt;
using Codes = std::map<std::string, std::string>;

// With no id given the field's Id is set to an empty text, so a test that cares about field
// identity must pass an id or set one afterwards.
FieldPtr textField(std::string name, std::string id = "") {
  auto f = std::make_shared<TextField>();
  f->Name = std::move(name);
  f->Id = std::move(id);
  return f;
}

// Takes no id: a test that wants this field to stand in for a stored one copies that field's id
// onto it, as the type change case does.
FieldPtr boolField(std::string name, bool system = false) {
  auto f = std::make_shared<BoolField>();
  f->Name = std::move(name);
  f->System = system;
  return f;
}

class CollectionValidatorTest : public CollectionsAppTest {
 protected:
  // Takes a mutable reference because validation may write to the collection, for instance a new
  // generated id or the fields of a view. A second call therefore sees what the first one left
  // behind.
  Status validate(Collection& c) { return onCollectionValidate(Context::background(), *app, c); }

  // ASSERT_* needs a function returning void and leaves only this helper. After a failed statement
  // the test is marked as failed but its body runs on.
  void exec(const std::string& sql) {
    auto db = app->DB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->NewQuery(sql).Execute()) << sql;
  }

  // A new base collection "notes" with a "title" field.
  static CollectionPtr notes() {
    // The list already holds the id field at position 0, so "title" lands at 1 and a field added
    // by a case at 2. The "fields.2" keys expected below rest on this order.
    auto c = NewBaseCollection("notes");
    c->Fields.Add(textField("title"));
    return c;
  }
};

// The new list also drops the id field the collection was built with. Just the "required" error is
// expected, not the missing primary key error that a list holding other fields gives.
TEST_F(CollectionValidatorTest, EmptyFieldsListOfABaseCollection) {
  auto c = NewBaseCollection("posts");
  c->Fields = FieldsList();
  EXPECT_EQ(errorCodes(validate(*c)), (Codes{{"fields", "validation_required"}}));
}

// Checks a collection that has never been saved against names, ids, tables and index names already
// present in the database.
TEST_F(CollectionValidatorTest, NewCollections) {
  auto posts = NewBaseCollection("posts");
  store(*posts);
  // The explicit id gives the "name equal to a stored id" case a value to collide with, while its
  // name stays out of the way.
  auto idLike = NewBaseCollection("something", "abc123");
  store(*idLike);
  // Created by plain SQL, so no collection stands behind this table. Its name must still be
  // refused, and its index makes idx_used a name taken by a foreign table.
  exec("CREATE TABLE other (title TEXT)");
  exec("CREATE INDEX idx_used ON other (title)");

  // An empty `want` means that validation must succeed, since an ok status yields no codes.
  struct Case {
    std::string name;
    std::function<void(Collection&)> change;
    Codes want;
  } cases[] = {
      {"valid", [](Collection&) {}, {}},
      {"name taken in another letter case", [](Collection& c) { c.Name = "POSTS"; },
       {{"name", "validation_collection_name_exists"}}},
      {"name equal to a stored id", [](Collection& c) { c.Name = "abc123"; },
       {{"name", "validation_collection_name_id_duplicate"}}},
      {"name of an internal table", [](Collection& c) { c.Name = "other"; },
       {{"name", "validation_collection_name_invalid"}}},
      {"name of a system table", [](Collection& c) { c.Name = "_collections"; },
       {{"name", "validation_collection_name_invalid"}}},
      {"name with via", [](Collection& c) { c.Name = "a_VIA_b"; }, {{"name", "validation_found_via"}}},
      {"name with blanks", [](Collection& c) { c.Name = "my notes"; }, {{"name", "validation_match_invalid"}}},
      {"empty name", [](Collection& c) { c.Name = ""; }, {{"name", "validation_required"}}},
      {"long name", [](Collection& c) { c.Name = std::string(256, 'n'); },
       {{"name", "validation_length_out_of_range"}}},
      {"empty id", [](Collection& c) { c.Id = ""; }, {{"id", "validation_required"}}},
      {"id with blanks", [](Collection& c) { c.Id = "a b"; }, {{"id", "validation_match_invalid"}}},
      {"long id", [](Collection& c) { c.Id = std::string(101, 'i'); }, {{"id", "validation_length_out_of_range"}}},
      {"unknown type", [](Collection& c) { c.Type = "other"; }, {{"type", "validation_in_invalid"}}},
      {"duplicated field name", [](Collection& c) { c.Fields.Add(textField("Title")); },
       {{"fields.2.name", "validation_duplicated_field_name"}}},
      {"duplicated field id",
       [](Collection& c) {
         // The list never keeps two fields with one id by itself; write one in.
         c.Fields.Add(textField("other"));
         // Position 1 is "title" and 2 the field just added. Copying the id after Add is what gets
         // the duplicate in, because adding a field with a known id replaces the old one. The
         // error is expected at the later of the two.
         c.Fields[2]->SetId(c.Fields[1]->GetId());
       },
       {{"fields.2.id", "validation_duplicated_field_id"}}},
      {"no id field", [](Collection& c) { c.Fields = FieldsList{textField("title")}; },
       {{"fields", "validation_missing_primary_key"}}},
      {"id field without primary key",
       [](Collection& c) { std::dynamic_pointer_cast<TextField>(c.Fields[0])->PrimaryKey = false; },
       {{"fields", "validation_missing_primary_key"}}},
      {"rule that does not parse", [](Collection& c) { c.ListRule = "title = "; }, {{"listRule", "validation_invalid_rule"}}},
      {"rule naming a field the collection lacks", [](Collection& c) { c.ViewRule = "missing = 1"; },
       {{"viewRule", "validation_invalid_rule"}}},
      {"rule naming a submitted field", [](Collection& c) { c.ViewRule = "title != ''"; }, {}},
      {"empty rules pass", [](Collection& c) {
         // Sets the rules to an empty text instead of leaving them absent. Neither state is
         // compiled here, though the difference does count for a stored system collection.
         c.ListRule = "";
         c.DeleteRule = "";
       },
       {}},
      {"invalid index", [](Collection& c) { c.Indexes = {"CREATE INDEX nothing"}; },
       {{"indexes.0", "validation_invalid_index_expression"}}},
      {"index names in another letter case",
       [](Collection& c) { c.Indexes = {"CREATE INDEX idx_a ON notes (title)", "CREATE INDEX IDX_A ON notes (id)"}; },
       {{"indexes.1", "validation_duplicated_index_name"}}},
      {"index definitions that differ only in name",
       [](Collection& c) {
         // The two differ in name, in table and in the quoting of the column, yet count as one
         // definition: the table written in the statement and the backticks don't tell indexes
         // apart.
         c.Indexes = {"CREATE INDEX idx_a ON notes (title)", "CREATE INDEX idx_b ON anything (`title`)"};
       },
       {{"indexes.1", "validation_duplicated_index_definition"}}},
      {"index name used on another table",
       [](Collection& c) { c.Indexes = {"CREATE INDEX IDX_USED ON notes (title)"}; },
       {{"indexes.0", "validation_existing_index_name"}}},
      {"view rules on a base collection", [](Collection& c) { c.CreateRule = ""; }, {}},
  };
  // Each case gets its own collection, so no change leaks into the next. The maps are compared
  // whole, so an unexpected extra error fails a case just as a missing one does.
  for (const auto& tc : cases) {
    auto c = notes();
    tc.change(*c);
    EXPECT_EQ(errorCodes(validate(*c)), tc.want) << tc.name;
  }

  // The table compares codes only, so the message and the parameters are looked at separately
  // here.
  auto c = notes();
  c->Indexes = {"CREATE INDEX idx_used ON notes (title)"};
  auto st = validate(*c);
  ASSERT_FALSE(st);
  const auto* used = ruleErrorAt(st.error(), "indexes.0");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->text(), "The index name is already used in other collection.");

  c = notes();
  c->Fields.Add(textField("Title"));
  st = validate(*c);
  ASSERT_FALSE(st);
  const auto* duplicate = ruleErrorAt(st.error(), "fields.2.name");
  ASSERT_TRUE(duplicate);
  // The parameter carries the name as submitted, "Title", and not the spelling "title" of the
  // field it clashes with.
  EXPECT_EQ(duplicate->params().at("fieldName"), Any("Title"));
}

// Here the validator has a stored state to compare with: it loads that state itself, while the
// test alters a separately loaded copy.
TEST_F(CollectionValidatorTest, ChangesOfAStoredCollection) {
  auto sys = NewBaseCollection("sys");
  // Has to be set before store(), because the flag can't change once the collection is stored.
  sys->System = true;
  sys->Fields.Add(boolField("flag", true));
  sys->Fields.Add(textField("title"));
  store(*sys);
  auto plain = NewBaseCollection("plain");
  plain->Fields.Add(textField("title"));
  store(*plain);

  // `collection` names which of the two stored collections the case loads: "sys" falls under the
  // system guards, while "plain" shows that the same kind of change is otherwise allowed.
  struct Case {
    std::string name;
    std::string collection;
    std::function<void(Collection&)> change;
    Codes want;
  } cases[] = {
      {"unchanged system", "sys", [](Collection&) {}, {}},
      {"system rename in letter case", "sys", [](Collection& c) { c.Name = "Sys"; },
       {{"name", "validation_collection_system_name_change"}}},
      {"plain rename", "plain", [](Collection& c) { c.Name = "renamed"; }, {}},
      {"system flag off", "sys", [](Collection& c) { c.System = false; },
       {{"system", "validation_collection_system_flag_change"}}},
      {"system flag on", "plain", [](Collection& c) { c.System = true; },
       {{"system", "validation_collection_system_flag_change"}}},
      {"id change", "plain", [](Collection& c) { c.Id = "changed"; }, {{"id", "validation_values_mismatch"}}},
      {"system rule from absent to empty", "sys",
       [](Collection& c) {
         // All five rules were stored as absent. Going from absent to empty is a change although
         // both would pass as rules, and it is reported under the key of each rule.
         c.ListRule = "";
         c.ViewRule = "";
         c.CreateRule = "";
         c.UpdateRule = "";
         c.DeleteRule = "";
       },
       {{"listRule", "validation_collection_system_rule_change"},
        {"viewRule", "validation_collection_system_rule_change"},
        {"createRule", "validation_collection_system_rule_change"},
        {"updateRule", "validation_collection_system_rule_change"},
        {"deleteRule", "validation_collection_system_rule_change"}}},
      {"plain rules change", "plain", [](Collection& c) { c.ListRule = "title != ''"; }, {}},
      {"system field renamed", "sys", [](Collection& c) { c.Fields.GetByName("flag")->SetName("flag2"); },
       {{"fields", "validation_system_field_change"}}},
      {"system field dropped", "sys", [](Collection& c) { c.Fields.RemoveByName("flag"); },
       {{"fields", "validation_system_field_change"}}},
      {"field type changed under its id", "plain",
       [](Collection& c) {
         // Carrying the id of "title", the bool field takes its place at position 1 when added.
         // The guard then finds one id with two types and reports "fields.1".
         auto replaced = boolField("title");
         replaced->SetId(c.Fields.GetByName("title")->GetId());
         c.Fields.Add(replaced);
       },
       {{"fields.1", "validation_field_type_change"}}},
      {"field type changed with a new id", "plain",
       [](Collection& c) {
         // Removing the field and adding one without the old id makes it a different field. Types
         // are compared by id, not by name, so nothing is left to compare it with.
         c.Fields.RemoveByName("title");
         c.Fields.Add(boolField("title"));
       },
       {}},
  };
  for (const auto& tc : cases) {
    auto c = load(tc.collection);
    ASSERT_TRUE(c) << tc.name;
    tc.change(*c);
    EXPECT_EQ(errorCodes(validate(*c)), tc.want) << tc.name;
  }

  // The type guard follows the type's own checks.
  auto c = load("plain");
  ASSERT_TRUE(c);
  // "view" is a known type, so the value itself is accepted and the change error can show, unlike
  // "other" in the table of new collections. Only the "type" key is read, as a base collection
  // turned into a view breaks other rules too.
  c->Type = "view";
  EXPECT_EQ(errorCodes(validate(*c))["type"], "validation_collection_type_change");
}

// A name may not equal the id of another collection. The collection's own id must not count,
// neither before the first save nor when its own row is already stored.
TEST_F(CollectionValidatorTest, ACollectionWhoseIdIsItsNameCanBeSavedAgain) {
  auto books = NewBaseCollection("books", "books");
  // The streamed part is evaluated only when the expectation fails, so in a passing run the
  // collection is validated once here.
  EXPECT_TRUE(validate(*books)) << validate(*books).error().message();
  store(*books);
  auto loaded = load("books");
  ASSERT_TRUE(loaded);
  auto st = validate(*loaded);
  EXPECT_TRUE(st) << st.error().message();
}

// The counterpart of the idx_used case: an index name already present in the database is no
// conflict when it sits on the collection's own table.
TEST_F(CollectionValidatorTest, IndexOfTheSameNameOnTheOwnTablePasses) {
  auto posts = NewBaseCollection("posts");
  posts->Fields.Add(textField("title"));
  posts->AddIndex("idx_posts_title", false, "`title`", "");
  store(*posts);
  // store() leaves no such table behind, so the table and its index are created by hand to give
  // the index name check something to find.
  exec("CREATE TABLE posts (id TEXT PRIMARY KEY, title TEXT)");
  exec("CREATE INDEX idx_posts_title ON posts (title)");

  auto c = load("posts");
  ASSERT_TRUE(c);
  EXPECT_TRUE(validate(*c));
  c->Name = "articles";  // under the new name, the stored table still counts as its own
  EXPECT_TRUE(validate(*c));
}

TEST_F(CollectionValidatorTest, StoredUniqueIndexesOnSystemFields) {
  auto members = NewAuthCollection("members");
  store(*members);
  // The default indexes are named after the collection's id, for example "idx_email_" plus the id.
  // The cases capture this copy by reference, so it has to outlive the table.
  const std::string id = members->Id;

  // `fieldName` is the field the index error must name, or empty when no index error is expected.
  // Two cases reuse an existing index name in AddIndex, which replaces that index: the old unique
  // one is gone, hence the error. Dropping tokenKey's uniqueness gives one error only, as tokenKey
  // is not an identity field by default.
  struct Case {
    std::string name;
    std::function<void(Collection&)> change;
    Codes want;
    std::string fieldName;
  } cases[] = {
      {"unchanged", [](Collection&) {}, {}, ""},
      {"email index renamed, other condition, sorted",
       [&](Collection& c) {
         // What must survive is a unique index on the single column. Its name, condition,
         // collation and sort direction are free to change.
         c.RemoveIndex("idx_email_" + id);
         c.AddIndex("idx_mail", true, "`email` COLLATE NOCASE DESC", "`email` IS NOT NULL");
       },
       {},
       ""},
      // The e-mail identity field of password sign-in loses its unique index too.
      {"email index dropped", [&](Collection& c) { c.RemoveIndex("idx_email_" + id); },
       {{"indexes", "validation_invalid_unique_system_field_index"},
        {"passwordAuth.identityFields", "validation_missing_unique_constraint"}},
       "email"},
      {"tokenKey index no longer unique",
       [&](Collection& c) { c.AddIndex("idx_tokenKey_" + id, false, "`tokenKey`", ""); },
       {{"indexes", "validation_invalid_unique_system_field_index"}}, "tokenKey"},
      {"email index over two columns",
       [&](Collection& c) { c.AddIndex("idx_email_" + id, true, "`email`, `verified`", ""); },
       {{"indexes", "validation_invalid_unique_system_field_index"},
        {"passwordAuth.identityFields", "validation_missing_unique_constraint"}},
       "email"},
  };
  for (const auto& tc : cases) {
    auto c = load("members");
    ASSERT_TRUE(c);
    tc.change(*c);
    auto st = validate(*c);
    EXPECT_EQ(errorCodes(st), tc.want) << tc.name;
    // The comparison above doesn't stop the test, so `!st` keeps error() from being read when
    // validation unexpectedly succeeded.
    if (!tc.fieldName.empty() && !st) {
      const auto* err = ruleErrorAt(st.error(), "indexes");
      ASSERT_TRUE(err) << tc.name;
      EXPECT_EQ(err->params().at("fieldName"), Any(tc.fieldName)) << tc.name;
    }
  }
}

// A new auth collection starts with six fields at positions 0 to 5, so an added one is reported as
// "fields.6". The checks on the built-in auth fields use the field's name in the key instead, as
// in "fields.password".
TEST_F(CollectionValidatorTest, NewAuthCollections) {
  struct Case {
    std::string name;
    std::function<void(Collection&)> change;
    Codes want;
  } cases[] = {
      {"defaults", [](Collection&) {}, {}},
      {"reserved field name", [](Collection& c) { c.Fields.Add(textField("oldPassword")); },
       {{"fields.6.name", "validation_reserved_field_name"}}},
      {"passwordConfirm reserved", [](Collection& c) { c.Fields.Add(textField("passwordConfirm")); },
       {{"fields.6.name", "validation_reserved_field_name"}}},
      {"password not hidden", [](Collection& c) { c.Fields.GetByName("password")->SetHidden(false); },
       {{"fields.password", "validation_must_be_system_and_hidden"}}},
      {"email not system", [](Collection& c) { c.Fields.GetByName("email")->SetSystem(false); },
       {{"fields.email", "validation_must_be_system"}}},
      {"verified missing", [](Collection& c) { c.Fields.RemoveByName("verified"); },
       {{"fields", "validation_missing_verified_field"}}},
      {"tokenKey of another type",
       [](Collection& c) {
         // The old field goes first, as otherwise two fields would share the name. A field with
         // the right name and system flag but another type still counts as missing.
         c.Fields.RemoveByName("tokenKey");
         c.Fields.Add(boolField("tokenKey", true));
       },
       {{"fields", "validation_missing_tokenKey_field"}}},
      {"no unique email index",
       [](Collection& c) { c.RemoveIndex("idx_email_" + c.Id); },
       {{"indexes", "validation_missing_required_unique_index"},
        {"passwordAuth.identityFields", "validation_missing_unique_constraint"}}},
      {"manage rule empty", [](Collection& c) { c.ManageRule = ""; },
       {{"manageRule", "validation_nil_or_not_empty_required"}}},
      {"auth rule that does not parse", [](Collection& c) { c.AuthRule = "(("; },
       {{"authRule", "validation_invalid_rule"}}},
      {"short token secret", [](Collection& c) { c.FileToken.Secret = std::string(29, 's'); },
       {{"fileToken.secret", "validation_length_out_of_range"}}},
      {"template without subject", [](Collection& c) { c.VerificationTemplate.Subject.clear(); },
       {{"verificationTemplate.subject", "validation_required"}}},
      {"mfa with one method", [](Collection& c) { c.MFA.Enabled = true; },
       {{"mfa.enabled", "validation_mfa_not_enough_auths"}}},
      {"mfa waits for the other keys",
       [](Collection& c) {
         // Password sign-in alone is too few methods, as the "mfa with one method" case shows. Yet
         // only the duration error is expected: the MFA check runs once the option keys are free
         // of errors.
         c.MFA.Enabled = true;
         c.AuthToken.Duration = 0;
       },
       {{"authToken.duration", "validation_required"}}},
      {"mfa with two methods",
       [](Collection& c) {
         // Password sign-in is on by default, so switching on OTP makes the two methods MFA needs.
         c.MFA.Enabled = true;
         c.OTP.Enabled = true;
       },
       {}},
      {"mfa rule that does not parse",
       [](Collection& c) {
         // Two methods are enabled so that the method count passes and the rule itself is what
         // fails.
         c.MFA.Enabled = true;
         c.OTP.Enabled = true;
         c.MFA.Rule = "a =";
       },
       {{"mfa.rule", "validation_invalid_rule"}}},
      {"mfa rule naming a missing field",
       [](Collection& c) {
         // Unlike "a =", this rule is well formed. It fails because the collection has no
         // "nickname" field.
         c.MFA.Enabled = true;
         c.OTP.Enabled = true;
         c.MFA.Rule = "nickname = 'x'";
       },
       {{"mfa.rule", "validation_invalid_rule"}}},
      {"mfa rule while mfa is off", [](Collection& c) { c.MFA.Rule = "a ="; }, {}},
      {"identity field missing", [](Collection& c) { c.PasswordAuth.IdentityFields = {"nickname"}; },
       {{"passwordAuth.identityFields", "validation_missing_field"}}},
      {"identity field without unique index",
       [](Collection& c) {
         c.Fields.Add(textField("nickname"));
         c.PasswordAuth.IdentityFields = {"email", "nickname"};
       },
       {{"passwordAuth.identityFields", "validation_missing_unique_constraint"}}},
      {"identity field with unique index",
       [](Collection& c) {
         // Needs both steps: without the field the error would be a missing field, without the
         // index a missing unique constraint. The repeated "email" shows that duplicate names are
         // tolerated.
         c.Fields.Add(textField("nickname"));
         c.AddIndex("idx_nick", true, "`nickname`", "");
         c.PasswordAuth.IdentityFields = {"email", "email", "nickname"};
       },
       {}},
      {"identity fields not checked while password sign-in is off",
       [](Collection& c) {
         // "nickname" is no field here and would be refused with password sign-in on. OTP is
         // enabled so that the collection still has a way to sign in.
         c.PasswordAuth.Enabled = false;
         c.OTP.Enabled = true;
         c.PasswordAuth.IdentityFields = {"nickname"};
       },
       {}},
  };
  for (const auto& tc : cases) {
    auto c = NewAuthCollection("members");
    tc.change(*c);
    EXPECT_EQ(errorCodes(validate(*c)), tc.want) << tc.name;
  }
}

// These cases look at a single key, since a view altered in one respect may carry other errors as
// well, such as the missing query.
TEST_F(CollectionValidatorTest, Views) {
  struct Case {
    std::string name;
    std::function<void(Collection&)> change;
    std::string key;
    std::string code;
  } cases[] = {
      {"create rule set", [](Collection& c) { c.CreateRule = ""; }, "createRule", "validation_nil"},
      {"delete rule set", [](Collection& c) { c.DeleteRule = "1 = 1"; }, "deleteRule", "validation_nil"},
      {"indexes", [](Collection& c) { c.Indexes = {"CREATE INDEX a ON v (id)"}; }, "indexes",
       "validation_indexes_not_supported"},
      {"no query", [](Collection&) {}, "viewQuery", "validation_required"},
      {"query that cannot be analysed", [](Collection& c) { c.ViewQuery = "SELECT nothing FROM nowhere"; },
       "viewQuery", "validation_invalid_view_query"},
      {"derived fields replace submitted ones",
       [](Collection& c) {
         // The submitted list isn't empty, so the "required" error proves the replacement: a query
         // that can't be analysed derives no fields, and that empty result takes the place of the
         // "id" field.
         c.ViewQuery = "SELECT nothing FROM nowhere";
         c.Fields = FieldsList{textField("id")};
       },
       "fields", "validation_required"},
  };
  for (const auto& tc : cases) {
    auto c = NewViewCollection("v");
    c->ListRule = "";
    c->ViewRule = "";
    tc.change(*c);
    // Looking up an absent key with [] inserts an empty code, which fails the comparison instead
    // of crashing. No case uses listRule or viewRule as its key, so the counts below aren't
    // disturbed.
    auto codes = errorCodes(validate(*c));
    EXPECT_EQ(codes[tc.key], tc.code) << tc.name;
    EXPECT_EQ(codes.count("listRule") + codes.count("viewRule"), 0u) << tc.name;
  }

  auto c = NewViewCollection("v");
  // The prefix must be followed by something, so the cause of the failure has to reach the
  // message.
  c->ViewQuery = "SELECT nothing FROM nowhere";
  auto st = validate(*c);
  ASSERT_FALSE(st);
  const auto* err = ruleErrorAt(st.error(), "viewQuery");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("Invalid query - ")) << err->text();
  EXPECT_GT(err->text().size(), std::string("Invalid query - ").size());
}

// The generated id is "qsc_" plus the CRC-32 of type and name, here "base" and "notes". Storing
// another collection under that id forces a choice: the validator appends 2 and writes the result
// to the submitted collection.
TEST_F(CollectionValidatorTest, NewCollectionTakesAFreeGeneratedId) {
  const std::string base = "qsc_" + crc32Checksum("basenotes");
  auto taken = NewBaseCollection("taken", base);
  store(*taken);
  auto c = notes();
  auto st = validate(*c);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(c->Id, base + "2");
}

TEST_F(CollectionValidatorTest, FailingLoadOfTheStoredState) {
  auto c = notes();
  c->MarkAsNotNew();  // claims a stored row that does not exist
  auto st = validate(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to fetch old collection state: sql: no rows in result set");
  // A failed load is not a validation result: the error must not read as an error map, so callers
  // can tell it from bad input.
  EXPECT_FALSE(validation::asErrors(st.error()));
}

// Calls the guards one by one, without run(), on a validator for a new collection and on one for a
// stored system collection.
TEST_F(CollectionValidatorTest, ChangeGuardsReadLooseValues) {
  auto sys = NewBaseCollection("sys");
  sys->System = true;
  store(*sys);
  auto stored = load("sys");
  ASSERT_TRUE(stored);

  auto fresh = notes();
  auto forNew = newCollectionValidator(Context::background(), *app, *fresh);
  // The submitted collection and the original are two separate loads. The validator keeps only a
  // reference to the submitted one, so `fresh` and `stored` have to stay alive as long as the
  // validators.
  auto forStored = newCollectionValidator(Context::background(), *app, *stored, load("sys"));
  EXPECT_TRUE(forNew.original().IsNew());
  EXPECT_EQ(forNew.original().Type, "base");
  EXPECT_EQ(forNew.original().Name, "");

  // The guards run while this table is being filled, and the loop only checks whether an error
  // came back. For the stored collection, Any("true") reads as false against true and Any(1) as ""
  // against "base", so both fail.
  struct Case {
    std::string name;
    std::optional<Error> got;
    bool fails;
  } cases[] = {
      {"new: any flag", forNew.ensureNoSystemFlagChange(Any(true)), false},
      {"new: any type", forNew.ensureNoTypeChange(Any("auth")), false},
      {"new: any name", forNew.ensureNoSystemNameChange(Any("x")), false},
      {"stored: same flag", forStored.ensureNoSystemFlagChange(Any(true)), false},
      {"stored: a text reads as false", forStored.ensureNoSystemFlagChange(Any("true")), true},
      {"stored: same type", forStored.ensureNoTypeChange(Any("base")), false},
      {"stored: a number reads as empty", forStored.ensureNoTypeChange(Any(1)), true},
      {"stored: same name", forStored.ensureNoSystemNameChange(Any("sys")), false},
      {"stored: other case", forStored.ensureNoSystemNameChange(Any("SYS")), true},
      {"stored: null name", forStored.ensureNoSystemNameChange(Any()), true},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got.has_value(), tc.fails) << tc.name;
}

}  // namespace
}  // namespace qs::core
