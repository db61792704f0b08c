/*
 * Runs the upsert form against a test app: a test loads a request body into a form bound to a
 * record, grants an access level, submits, and reads the row back from the database. The fixture
 * gives the users collection a hidden field, adds a plain notes collection and stores one user,
 * ann, whom the update cases share. Because that row is shared, a case that changes it has to
 * restore it or come last. Failures are compared as whole maps from key to code, so an extra error
 * fails a test just as a missing one does.
 */
#include "framework/forms/record_upsert.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/field_text.h"
#include "framework/tools/validation/validation.h"

namespace qs::forms {
namespace record_upsert_test {

using core::testing::SchemaAppTest;

// The code of each key of a validation error map ({} for success or for
// an error that is no such map).
std::map<std::string, std::string> errorCodes(const Status& st) {
  std::map<std::string, std::string> out;
  if (st) return out;
  const auto* errs = validation::asErrors(st.error());
  if (!errs) {
    // The placeholder key keeps an error of another kind from looking like success, which is the
    // empty map, and puts its message into the failed comparison.
    out["<not a validation map>"] = st.error().message();
    return out;
  }
  for (const auto& [key, err] : errs->items()) {
    const auto* rule = validation::asRuleError(err);
    // An entry that is no rule error has no code, so its message takes the place of one.
    out[key] = rule ? rule->code() : err.message();
  }
  return out;
}

class RecordUpsertTest : public SchemaAppTest {
 protected:
  void SetUp() override {
    SchemaAppTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this one has to stop
    // by itself or it would go on with an app that may not be there.
    if (HasFatalFailure()) return;

    auto users = app->FindCollectionByNameOrId("users");
    ASSERT_TRUE(users);
    auto secret = std::make_shared<core::TextField>();
    secret->Name = "secret";
    secret->Hidden = true;
    (*users)->Fields.Add(secret);
    // Saved before any user is made, because the row of a user needs the new column.
    ASSERT_TRUE(app->Save(*users));

    auto notes = core::NewBaseCollection("notes");
    for (const char* name : {"title", "password", "internal"}) {
      auto f = std::make_shared<core::TextField>();
      f->Name = name;
      // The string_view makes this a comparison of text; two char pointers would be compared by
      // address.
      f->Hidden = std::string_view(name) == "internal";
      notes->Fields.Add(f);
    }
    ASSERT_TRUE(app->Save(notes));

    ann = savedUser("ann@example.com");
  }

  core::CollectionConstPtr collection(std::string_view name) {
    auto c = app->FindCachedCollectionByNameOrId(name);
    // EXPECT instead of ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that has a result.
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  core::RecordPtr savedUser(std::string_view email) {
    auto r = core::NewRecord(collection("users"));
    r->SetEmail(email);
    r->SetPassword("1234567890");
    // Set on the record directly, past the form and its filter, so the hidden field has a known
    // value to compare with later.
    r->Set("secret", Any("stored-secret"));
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // The record as a request loads it.
  core::RecordPtr reload(const core::RecordPtr& r) {
    // A new object read from the database, so values left on the record that a form worked on are
    // not mistaken for stored ones.
    auto found = app->FindRecordById(r->Collection(), r->Id);
    EXPECT_TRUE(found);
    return found ? *found : nullptr;
  }

  core::RecordPtr ann;
};

TEST_F(RecordUpsertTest, AuthRulesByAccessLevel) {
  // One submission and the exact errors it must give. An empty want means that Submit has to
  // succeed.
  struct Case {
    std::string name;
    bool update;  // of ann, else a new users record
    RecordUpsert::Access access;
    Any::Map data;
    std::map<std::string, std::string> want;  // key -> code
    // Runs between Load and Submit, as a hook handler would.
    std::function<void(core::Record&)> beforeSubmit = nullptr;
  };
  // The password savedUser gives to ann, so it is also the right oldPassword in the update cases;
  // the other one is the new password.
  const std::string pw = "1234567890";
  const std::string other = "0987654321";
  using A = RecordUpsert::Access;
  // Codes are expected together where several rules fail at once. A lone password on an update at
  // default access lacks both the confirmation and the old password; a lone confirmation lacks the
  // password and also mismatches it.
  const std::vector<Case> cases = {
      {"create without password", false, A::Default, {{"email", Any("new1@example.com")}},
       {{"password", "validation_required"}, {"passwordConfirm", "validation_required"}}},
      {"create with a different confirmation", false, A::Default,
       {{"email", Any("new2@example.com")}, {"password", Any(pw)}, {"passwordConfirm", Any(other)}},
       {{"passwordConfirm", "validation_values_mismatch"}}},
      {"create", false, A::Default,
       {{"email", Any("new3@example.com")}, {"password", Any(pw)}, {"passwordConfirm", Any(pw)}}, {}},
      {"create verified without manage access", false, A::Default,
       {{"email", Any("new4@example.com")}, {"password", Any(pw)}, {"passwordConfirm", Any(pw)},
        {"verified", Any(true)}},
       {{"verified", "validation_values_mismatch"}}},
      {"create verified by a manager", false, A::Manager,
       {{"email", Any("new5@example.com")}, {"password", Any(pw)}, {"passwordConfirm", Any(pw)},
        {"verified", Any(true)}},
       {}},
      {"update with only a password", true, A::Default, {{"password", Any(other)}},
       {{"passwordConfirm", "validation_required"}, {"oldPassword", "validation_required"}}},
      {"update with a wrong old password", true, A::Default,
       {{"password", Any(other)}, {"passwordConfirm", Any(other)}, {"oldPassword", Any("wrong-one")}},
       {{"oldPassword", "validation_invalid_old_password"}}},
      {"update with the old password", true, A::Default,
       {{"password", Any(other)}, {"passwordConfirm", Any(other)}, {"oldPassword", Any(pw)}}, {}},
      {"update by a manager needs no old password", true, A::Manager,
       {{"password", Any(other)}, {"passwordConfirm", Any(other)}}, {}},
      {"update by a superuser needs no old password", true, A::Superuser,
       {{"password", Any(other)}, {"passwordConfirm", Any(other)}}, {}},
      {"only a confirmation requires the password", true, A::Manager, {{"passwordConfirm", Any(other)}},
       {{"password", "validation_required"}, {"passwordConfirm", "validation_values_mismatch"}}},
      {"update of the e-mail without manage access", true, A::Default, {{"email", Any("moved@example.com")}},
       {{"email", "validation_values_mismatch"}}},
      {"update of the e-mail by a manager", true, A::Manager, {{"email", Any("moved@example.com")}}, {}},
      {"update without password keys", true, A::Default, {{"emailVisibility", Any(true)}}, {}},
      {"a password set by a hook skips the password rules", true, A::Default, {{"password", Any(other)}}, {},
       [](core::Record& r) { r.SetPassword("set-by-a-hook-1"); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = c.update ? reload(ann) : core::NewRecord(collection("users"));
    auto form = NewRecordUpsert(app, record);
    // Superuser access comes before Load and manager access after it, so the table also covers a
    // manager grant that arrives when the data is already in.
    if (c.access == A::Superuser) form.GrantSuperuserAccess();
    form.Load(c.data);
    if (c.access == A::Manager) form.GrantManagerAccess();
    // Works on the record and not on the form. The password it sets differs from the loaded
    // "0987654321", and the case then expects no error although the confirmation and the old
    // password are missing.
    if (c.beforeSubmit) c.beforeSubmit(*record);
    const Status st = form.Submit();
    EXPECT_EQ(errorCodes(st), c.want);
    if (c.want.empty() && st) {
      auto stored = reload(record);
      ASSERT_TRUE(stored);
      if (c.data.contains("email")) {
        EXPECT_EQ(stored->Email(), c.data.at("email").asString());
      }
      // After a hook the stored password is the hook's, so the one in the body would not validate.
      if (c.data.contains("password") && !c.beforeSubmit) {
        EXPECT_TRUE(stored->ValidatePassword(c.data.at("password").asString()));
      }
      if (c.update) {
        // Put ann back for the next case.
        auto restore = reload(ann);
        restore->SetEmail("ann@example.com");
        // Later cases send this value as oldPassword, so leaving the changed password in place
        // would make them fail for the wrong reason.
        restore->SetPassword(pw);
        ASSERT_TRUE(app->Save(restore));
      }
    } else if (!c.want.empty() && c.update) {
      // Nothing was written.
      auto stored = reload(ann);
      EXPECT_EQ(stored->Email(), "ann@example.com");
      EXPECT_TRUE(stored->ValidatePassword(pw));
    }
  }
}

// Sends the same body at each level and reads the hidden field back. The row is not restored
// between cases, so the superuser case has to stay last: its "changed" would otherwise be found by
// the cases that expect "stored-secret".
TEST_F(RecordUpsertTest, HiddenFieldsOnlyForSuperusers) {
  struct Case {
    std::string name;
    RecordUpsert::Access access;
    std::string wantSecret;
  };
  for (const auto& c : std::vector<Case>{{"default", RecordUpsert::Access::Default, "stored-secret"},
                                         {"manager", RecordUpsert::Access::Manager, "stored-secret"},
                                         {"superuser", RecordUpsert::Access::Superuser, "changed"}}) {
    SCOPED_TRACE(c.name);
    auto record = reload(ann);
    auto form = NewRecordUpsert(app, record);
    // Grants before Load, so the manager case shows that a manager is no
    // superuser here.
    if (c.access == RecordUpsert::Access::Superuser) form.GrantSuperuserAccess();
    if (c.access == RecordUpsert::Access::Manager) form.GrantManagerAccess();
    form.Load({{"secret", Any("changed")}, {"name", Any("Ann")}});
    // Submit succeeds at every level: a hidden key that may not be written is dropped, not
    // reported.
    ASSERT_TRUE(form.Submit());
    auto stored = reload(ann);
    EXPECT_EQ(stored->GetString("secret"), c.wantSecret);
    EXPECT_EQ(stored->GetString("name"), "Ann") << "visible fields are written at every level";
  }
}

// Without sign-in fields the password rules do not apply: "password" is stored as plain text
// although the confirmation sent with it differs. Hidden and unknown keys are dropped without an
// error.
TEST_F(RecordUpsertTest, OtherCollectionsOnlyFilterKeys) {
  auto record = core::NewRecord(collection("notes"));
  auto form = NewRecordUpsert(app, record);
  form.Load({{"title", Any("hello")},
             {"password", Any("plain text field")},
             {"passwordConfirm", Any("no such field")},
             {"internal", Any("hidden")},
             {"expand", Any(Any::Map{{"x", Any("y")}})},
             {"unknown", Any(1)}});
  ASSERT_TRUE(form.Submit());
  auto stored = reload(record);
  EXPECT_EQ(stored->GetString("title"), "hello");
  EXPECT_EQ(stored->GetString("password"), "plain text field");
  EXPECT_EQ(stored->GetString("internal"), "");
  // These look at the submitted record and not at the stored one, because a stray key could sit on
  // the object in memory without showing in the row.
  EXPECT_FALSE(record->hasExpandStore());
  EXPECT_TRUE(record->GetRaw("unknown").isNull());
  EXPECT_TRUE(record->GetRaw("passwordConfirm").isNull());
}

TEST_F(RecordUpsertTest, SaveErrorsComeBackUnchanged) {
  // The form's checks pass; the record's own field validation refuses
  // the e-mail.
  auto record = core::NewRecord(collection("users"));
  auto form = NewRecordUpsert(app, record);
  form.Load({{"email", Any("not an e-mail")}, {"password", Any("1234567890")}, {"passwordConfirm", Any("1234567890")}});
  const Status st = form.Submit();
  // One key in the map shows that the form neither wrapped the save error nor added an error of
  // its own.
  EXPECT_EQ(errorCodes(st), (std::map<std::string, std::string>{{"email", "validation_is_email"}}));
}

}  // namespace record_upsert_test
}  // namespace qs::forms
