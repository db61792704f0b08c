// The password sign-in through the router: who gets a token, what the
// answer carries, and how the identity is looked up.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_test_support.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/tools/validation/rules.h"

namespace qs::apis {
namespace {

using testing::Device;
using testing::RecordAuthTest;

// Signs in with passwords through the router, first on a fixture with a user and a superuser, then
// on one whose users are found by user name as well as by e-mail. A sign-in passes the identity
// lookup and the password hook and then reaches recordAuthResponse, which checks the superuser
// addresses and the auth rule, records the device and writes the record and token. Tests edit the
// collection or settings, or bind a hook, before they send. Such an edit stays in the app, so
// later requests of the same test run under it and the order of steps matters.
class PasswordSignInTest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    if (HasFatalFailure()) return;
    // A hidden field on both collections: only a superuser's own answer
    // shows it.
    for (const char* name : {"users", core::kSuperusersCollectionName}) {
      editCollection(name, [](core::Collection& c) {
        auto note = std::make_shared<core::TextField>();
        note->Name = "note";
        note->Hidden = true;
        c.Fields.Add(note);
      });
    }
    user = createAuthRecord("users", "ann@example.com");
    superuser = createSuperuser("root@example.com");
    for (const auto& r : {user, superuser}) {
      r->Set("note", Any("secret"));
      ASSERT_TRUE(app->Save(r));
    }
    buildWithGuardedRoute();
  }

  core::RecordPtr user;
  core::RecordPtr superuser;
};

TEST_F(PasswordSignInTest, UsersAndSuperusersGetAWorkingRefreshableToken) {
  struct Case {
    const char* collection;
    const char* identity;
    // Differs because the enrich step unhides the fields of a superuser's own record only.
    bool showsHidden;
  } cases[] = {
      {"users", "ann@example.com", false},
      {core::kSuperusersCollectionName, "root@example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    auto res = signIn(c.collection, c.identity);
    ASSERT_EQ(res.code, 200) << res.body;
    auto doc = parsed(res);
    const auto& body = doc.as_object();
    ASSERT_EQ(body.size(), 2u) << "no \"meta\" without meta: " << res.body;
    // Parsing keeps the order of the text, so these two checks pin the order in which the answer
    // writes its keys.
    EXPECT_EQ(body.begin()->key(), "record");
    EXPECT_EQ((body.begin() + 1)->key(), "token");

    const auto& record = body.at("record").as_object();
    EXPECT_EQ(record.at("email").as_string(), c.identity) << "the own e-mail is shown whatever its visibility";
    EXPECT_EQ(record.contains("note"), c.showsHidden);
    EXPECT_FALSE(record.contains("password"));
    EXPECT_FALSE(record.contains("tokenKey"));

    const std::string token = tokenIn(res);
    EXPECT_TRUE(tokenWorks(token));
    auto claims = claimsOf(token);
    EXPECT_EQ(claims["type"].asString(), "auth");
    EXPECT_TRUE(claims["refreshable"].asBool());
  }
}

TEST_F(PasswordSignInTest, RefusedSignIns) {
  editCollection("users", [](core::Collection& c) { c.PasswordAuth.IdentityFields = {"email"}; });
  ASSERT_TRUE(app->Save(core::NewBaseCollection("posts")));
  // One text serves three cases, so an answer does not tell a wrong password from an identity that
  // has no record here.
  const std::string failed = "{\"data\":{},\"message\":\"Failed to authenticate.\",\"status\":400}\n";
  struct Case {
    const char* name;
    std::string collection;
    std::string body;
    int code;
    std::string answer;
  } cases[] = {
      {"wrong password", "users", R"({"identity":"ann@example.com","password":"wrong-password"})", 400, failed},
      {"unknown identity", "users", R"({"identity":"bob@example.com","password":"1234567890"})", 400, failed},
      {"identity of another collection", "users", R"({"identity":"root@example.com","password":"1234567890"})", 400,
       failed},
      {"empty body", "users", "{}", 400,
       "{\"data\":{\"identity\":{\"code\":\"validation_required\",\"message\":\"Cannot be blank.\"},"
       "\"password\":{\"code\":\"validation_required\",\"message\":\"Cannot be blank.\"}},"
       "\"message\":\"An error occurred while validating the submitted data.\",\"status\":400}\n"},
      {"identity field outside the identity fields", "users",
       R"({"identity":"ann","password":"1234567890","identityField":"name"})", 400,
       "{\"data\":{\"identityField\":{\"code\":\"validation_in_invalid\",\"message\":\"Must be a valid value.\"}},"
       "\"message\":\"An error occurred while validating the submitted data.\",\"status\":400}\n"},
      {"unreadable body", "users", "{\"identity\":", 400,
       "{\"data\":{},\"message\":\"An error occurred while loading the submitted data.\",\"status\":400}\n"},
      {"not an auth collection", "posts", R"({"identity":"a","password":"b"})", 404,
       "{\"data\":{},\"message\":\"Missing or invalid auth collection context.\",\"status\":404}\n"},
      {"no such collection", "missing", R"({"identity":"a","password":"b"})", 404,
       "{\"data\":{},\"message\":\"Missing or invalid collection context.\",\"status\":404}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent by hand rather than through signIn, because several cases need a body that is
    // incomplete or not valid JSON.
    auto res = send("POST", "/api/collections/" + c.collection + "/auth-with-password", c.body);
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.body, c.answer);
  }

  auto r = request("POST", "/api/collections/users/auth-with-password", "identity=ann");
  // The content type alone decides here: the body would be readable as a form, but it is refused
  // before its fields are looked at.
  r.Headers.Set("Content-Type", "text/plain");
  auto res = serve(std::move(r));
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"Unsupported Content-Type.\",\"status\":400}\n")
      << "an API error met while reading is answered as it is";

  // Comes last, since with password sign-in off the earlier cases on this collection could no
  // longer show their own errors. The credentials below are right, so the 403 stems from the
  // setting.
  editCollection("users", [](core::Collection& c) { c.PasswordAuth.Enabled = false; });
  res = signIn("users", "ann@example.com");
  EXPECT_EQ(res.code, 403);
  EXPECT_EQ(res.body,
            "{\"data\":{},\"message\":\"The collection is not configured to allow password authentication.\","
            "\"status\":403}\n");
}

TEST_F(PasswordSignInTest, FormBodiesSignInToo) {
  // The address is percent-encoded as a form requires: %40 stands for the @ sign.
  auto r = request("POST", "/api/collections/users/auth-with-password", "identity=ann%40example.com&password=1234567890");
  r.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto res = serve(std::move(r));
  EXPECT_EQ(res.code, 200) << res.body;
}

TEST_F(PasswordSignInTest, AuthRuleSeesThePasswordContextAndTheRecord) {
  // Both halves must hold. The password is right and the context matches, but the user is not yet
  // verified, so the first sign-in gets 403; once the flag is saved the same request gets 200,
  // which also proves the context half.
  editCollection("users", [](core::Collection& c) { c.AuthRule = "@request.context = 'password' && verified = true"; });
  auto res = signIn("users", "ann@example.com");
  EXPECT_EQ(res.code, 403);
  EXPECT_EQ(res.body,
            "{\"data\":{},\"message\":\"The request doesn't satisfy the collection requirements to authenticate.\","
            "\"status\":403}\n");

  user->SetVerified(true);
  // The sign-in loads its own copy of the record, so the flag counts only once it is stored.
  ASSERT_TRUE(app->Save(user));
  EXPECT_EQ(signIn("users", "ann@example.com").code, 200);
}

TEST_F(PasswordSignInTest, SuperusersOnlyFromAllowedAddresses) {
  editSettings([](core::SettingsRecord& s) { s.SuperuserIPs = {"10.0.0.0/8"}; });
  auto res = signIn(core::kSuperusersCollectionName, "root@example.com", "1234567890", Device{"192.0.2.1", "ua"});
  EXPECT_EQ(res.code, 403);
  EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"You are not allowed to perform this request.\",\"status\":403}\n");
  EXPECT_EQ(signIn(core::kSuperusersCollectionName, "root@example.com", "1234567890", Device{"10.1.2.3", "ua"}).code,
            200);
  EXPECT_EQ(signIn("users", "ann@example.com", "1234567890", Device{"192.0.2.1", "ua"}).code, 200)
      << "other collections are not limited";
}

TEST_F(PasswordSignInTest, AHookDecidesWhichRecordIsChecked) {
  auto other = createAuthRecord("users", "bob@example.com");
  // A password unlike the other records' one, so a successful sign-in shows that it was checked
  // against this record.
  other->SetPassword("bobs-password");
  ASSERT_TRUE(app->Save(other));
  app->OnRecordAuthWithPasswordRequest().BindFunc([&](core::RecordAuthWithPasswordRequestEvent& e) {
    // Has to be set before Next, which goes on to the password check with whatever record the
    // event then holds.
    if (e.Identity == "alias") e.Record = other;
    return e.Next();
  });
  // No e-mail equals "alias", so the lookup finds nothing. The hook must still run in that case,
  // or it could not supply the record.
  auto res = send("POST", "/api/collections/users/auth-with-password",
                  R"({"identity":"alias","password":"bobs-password","identityField":"email"})");
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(parsed(res).at("record").at("id").as_string(), other->Id);
}

TEST_F(PasswordSignInTest, ExpandsRelationsTheSignedInRecordMayView) {
  auto teams = core::NewBaseCollection("teams");
  // An empty rule lets anyone view, unlike a rule that is not set, which the next collection
  // shows.
  teams->ViewRule = "";
  auto vaults = core::NewBaseCollection("vaults");  // no view rule: superusers only
  for (const auto& c : {teams, vaults}) {
    auto title = std::make_shared<core::TextField>();
    title->Name = "title";
    c->Fields.Add(title);
    // Saved before the users collection is edited, because the relation fields refer to these
    // collections by id.
    ASSERT_TRUE(app->Save(c));
  }
  editCollection("users", [&](core::Collection& c) {
    for (const auto& [name, target] : {std::pair{"team", teams}, std::pair{"vault", vaults}}) {
      auto relation = std::make_shared<core::RelationField>();
      relation->Name = name;
      relation->CollectionId = target->Id;
      c.Fields.Add(relation);
    }
  });
  auto team = core::NewRecord(collection("teams"));
  team->Set("title", Any("red"));
  ASSERT_TRUE(app->Save(team));
  auto vault = core::NewRecord(collection("vaults"));
  vault->Set("title", Any("gold"));
  ASSERT_TRUE(app->Save(vault));
  // The fixture's copy was made before the relation fields existed, so the record is loaded again
  // with them.
  auto stored = app->FindRecordById("users", user->Id);
  ASSERT_TRUE(stored);
  (*stored)->Set("team", Any(team->Id));
  (*stored)->Set("vault", Any(vault->Id));
  ASSERT_TRUE(app->Save(*stored));

  // The parameter splits into three paths. A path that cannot be expanded is only logged, so
  // neither "nosuch" nor the closed vault keeps the team out of the answer or changes the 200.
  auto res = send("POST", "/api/collections/users/auth-with-password?expand=team,vault,nosuch",
                  R"({"identity":"ann@example.com","password":"1234567890"})");
  ASSERT_EQ(res.code, 200) << res.body;
  const auto doc = parsed(res);
  const auto& expand = doc.at("record").at("expand").as_object();
  EXPECT_EQ(expand.at("team").at("title").as_string(), "red");
  EXPECT_FALSE(expand.contains("vault")) << "a relation the record may not view is left out";
}

TEST_F(PasswordSignInTest, TheAnswerWaitsForAHooksTransaction) {
  bool rollBack = false;
  // Starts as true so that the later EXPECT_FALSE also proves that the hook got past Next.
  bool writtenInside = true;
  app->OnRecordAuthRequest().BindFunc([&](core::RecordAuthRequestEvent& e) -> Status {
    const core::AppPtr outer = e.Req->App;
    Status st = outer->RunInTransaction([&](core::App& tx) -> Status {
      // Built on an empty owner, this pointer refers to the transaction's app without keeping it
      // alive. It must not be used once RunInTransaction returns.
      e.Req->App = core::AppPtr(core::AppPtr{}, &tx);
      // Runs the rest of the sign-in on the transaction's app. The device is stored inside the
      // transaction, while the JSON answer is handed to execAfterSuccessTx and goes out only after
      // a commit.
      QS_TRY(e.Next());
      writtenInside = e.Req->Written();
      // Fails after the sign-in has done its work, so both the stored device and the pending
      // answer have to be dropped.
      if (rollBack) return fail("rolled back by a hook");
      return ok();
    });
    // Put back on success and on failure alike, since the request lives on after the transaction's
    // app is gone.
    e.Req->App = outer;
    return st;
  });

  auto res = signIn("users", "ann@example.com");
  EXPECT_EQ(res.code, 200) << res.body;
  EXPECT_FALSE(writtenInside) << "nothing before the commit";
  EXPECT_EQ(originsOf(user).size(), 1u);

  rollBack = true;
  // A new address and User-Agent give a new fingerprint, so this sign-in stores a second origin.
  // Without the rollback the count below would be 2.
  res = signIn("users", "ann@example.com", "1234567890", Device{"192.0.2.8", "other"});
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(tokenIn(res), "") << "no token after a rollback";
  EXPECT_EQ(originsOf(user).size(), 1u) << "the device it recorded is rolled back too";
}

// Identity fields other than the e-mail, the lookup order and the index
// the lookup relies on.
class IdentityFieldsTest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    if (HasFatalFailure()) return;
    // Has to run before the records are filled, since it adds the "username" field they set.
    withIndexes("");
    ann = createAuthRecord("users", "ann@example.com");
    ann->Set("username", Any("ann"));
    ASSERT_TRUE(app->Save(ann));
    // Bob's user name is Ann's address: an address is looked up as an
    // e-mail first.
    bob = createAuthRecord("users", "bob@example.com");
    bob->Set("username", Any("ann@example.com"));
    ASSERT_TRUE(app->Save(bob));
    build();
  }

  // A "username" field with a unique index, the e-mail index collated as
  // given.
  void withIndexes(const std::string& emailCollate) {
    editCollection("users", [&](core::Collection& c) {
      // The function runs a second time in the NOCASE test, when the field is already there.
      if (!c.Fields.GetByName("username")) {
        auto username = std::make_shared<core::TextField>();
        username->Name = "username";
        c.Fields.Add(username);
      }
      // The user name is listed first on purpose: an identity that looks like an address must
      // still be tried as an e-mail before it.
      c.PasswordAuth.IdentityFields = {"username", "email"};
      std::vector<std::string> kept;
      for (const auto& index : c.Indexes) {
        // Drops the old indexes on these two columns so that the ones added below replace them.
        // Others are kept, and the backticks make the match hit the quoted column name only.
        if (index.find("`email`") == std::string::npos && index.find("`username`") == std::string::npos) {
          kept.push_back(index);
        }
      }
      c.Indexes = kept;
      // The collation becomes part of the indexed column, as in `email` COLLATE NOCASE, which is
      // why the argument brings its own leading space. The condition leaves out empty values, so
      // several records without an e-mail do not clash.
      c.AddIndex("idx_users_email", true, "`email`" + emailCollate, "`email` != ''");
      c.AddIndex("idx_users_username", true, "`username`", "`username` != ''");
    });
  }

  std::string signedInId(const std::string& body) {
    auto res = send("POST", "/api/collections/users/auth-with-password", body);
    // Gives failures as text, such as "status 400", so one string comparison covers both a found
    // record and a refusal.
    if (res.code != 200) return "status " + std::to_string(res.code);
    return std::string(parsed(res).at("record").at("id").as_string());
  }

  core::RecordPtr ann;
  core::RecordPtr bob;
};

TEST_F(IdentityFieldsTest, LookupOrderAndExplicitField) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantId;
  } cases[] = {
      {"an address is tried as an e-mail first", R"({"identity":"ann@example.com","password":"1234567890"})",
       ann->Id},
      {"a plain name skips the e-mail field", R"({"identity":"ann","password":"1234567890"})", ann->Id},
      {"the named field only", R"({"identity":"ann@example.com","password":"1234567890","identityField":"username"})",
       bob->Id},
      {"letter case counts without NOCASE", R"({"identity":"ANN@example.com","password":"1234567890"})",
       "status 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signedInId(c.body), c.wantId);
  }
}

TEST_F(IdentityFieldsTest, NocaseIndexMatchesAnyLetterCase) {
  // Swaps the e-mail index for one that ignores case. The lookup follows the index, so the
  // spelling that got 400 under the plain index now finds Ann.
  withIndexes(" COLLATE NOCASE");
  EXPECT_EQ(signedInId(R"({"identity":"ANN@Example.COM","password":"1234567890"})"), ann->Id);
  auto found = findRecordByIdentityField(*app, collection("users"), "email", "ANN@EXAMPLE.COM");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->Id, ann->Id);
}

TEST_F(IdentityFieldsTest, LookupFailuresOtherThanNoRowsAnswer500) {
  // Validation would refuse an identity field without a unique index; a
  // collection stored without it must not crash the sign-in.
  auto users = app->FindCollectionByNameOrId("users");
  ASSERT_TRUE(users);
  auto nick = std::make_shared<core::TextField>();
  nick->Name = "nick";
  (*users)->Fields.Add(nick);
  (*users)->PasswordAuth.IdentityFields = {"nick"};
  // Skips validation, which would refuse this collection, to store the state the lookup has to
  // cope with.
  ASSERT_TRUE(app->SaveNoValidate(*users));
  auto res = send("POST", "/api/collections/users/auth-with-password", R"({"identity":"ann","password":"1234567890"})");
  // A broken setup must not pass for a wrong identity: only a lookup without rows ends in the
  // usual 400.
  EXPECT_EQ(res.code, 500);
  EXPECT_EQ(res.body,
            "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":500}\n");

  struct Case {
    const char* field;
    std::string error;
  } cases[] = {
      {"nick", "missing nick unique index constraint"},
      {"email", "invalid identity field email"},
  };
  for (const auto& c : cases) {
    auto found = findRecordByIdentityField(*app, collection("users"), c.field, "ann");
    // Has to stop the test here, since a lookup that succeeded has no error to read on the next
    // line.
    ASSERT_FALSE(found) << c.field;
    EXPECT_EQ(found.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qs::apis
