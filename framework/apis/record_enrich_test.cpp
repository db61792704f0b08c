/*
 * Tests enrichment against an app with three linked collections, and the filter check on its own.
 * The fixture builds the collections and records for each test; a test then reloads copies, sends
 * them through EnrichRecords as a GET by a chosen requester, and looks at the exported keys, the
 * expanded relations, the log or the hook calls. The table test at the end needs no app, since it
 * fills a RequestInfo by hand.
 */
#include "framework/apis/record_enrich.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/tools/router/api_error.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

// Notes point to an owner in members and to a tag in tags. Members and notes have an empty view
// rule, so guests may view them, while tags has none, which gives the tests one relation that
// expands for a guest and one that is refused.
class RecordEnrichTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would go on with an app that may not be set up.
    if (HasFatalFailure()) return;

    auto members = core::NewAuthCollection("members", "members_col_001");
    auto secret = std::make_shared<core::TextField>();
    secret->Name = "secret";
    secret->Hidden = true;
    members->Fields.Add(secret);
    members->ListRule = "";
    members->ViewRule = "";
    ASSERT_TRUE(save(members));

    auto tags = core::NewBaseCollection("tags", "tags_col_00001");  // no view rule: superusers only
    ASSERT_TRUE(save(tags));

    // Saved last because its relation fields refer to the other two collections by id.
    auto notes = core::NewBaseCollection("notes", "notes_col_0001");
    notes->ViewRule = "";
    notes->ListRule = "";
    auto owner = std::make_shared<core::RelationField>();
    owner->Name = "owner";
    owner->CollectionId = "members_col_001";
    notes->Fields.Add(owner);
    auto tag = std::make_shared<core::RelationField>();
    tag->Name = "tag";
    tag->CollectionId = "tags_col_00001";
    notes->Fields.Add(tag);
    ASSERT_TRUE(save(notes));

    ann = member("ann@example.com", "ann-secret");
    bob = member("bob@example.com", "bob-secret");
    auto t = core::NewRecord(collection("tags"));
    ASSERT_TRUE(app->Save(t));
    tagRecord = t;
    // All three notes share one owner and one tag, so tests can tell work done per note from work
    // done per related record.
    for (int i = 0; i < 3; ++i) {
      auto n = core::NewRecord(collection("notes"));
      n->Set("owner", Any(ann->Id));
      n->Set("tag", Any(t->Id));
      ASSERT_TRUE(app->Save(n));
      notesList.push_back(n);
    }
  }

  // Reports the error message without stopping; callers wrap it in ASSERT_TRUE to end the test on
  // failure.
  Status save(const core::CollectionPtr& c) {
    auto st = app->Save(c);
    EXPECT_TRUE(st) << st.error().message();
    return st;
  }

  core::RecordPtr member(std::string_view email, std::string_view secret) {
    auto r = core::NewRecord(collection("members"));
    r->SetEmail(email);
    r->SetPassword("1234567890");
    r->Set("secret", Any(std::string(secret)));
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // Fresh copies of records as a handler loads them.
  std::vector<core::RecordPtr> load(std::string_view collectionName, const std::vector<core::RecordPtr>& records) {
    // Enrichment changes the record objects themselves, so tests work on reloaded copies and the
    // fixture's own records keep their original flags. A record that is not found is reported and
    // left out, which makes the result shorter than the input.
    std::vector<core::RecordPtr> out;
    for (const auto& r : records) {
      auto found = app->FindRecordById(collectionName, r->Id);
      EXPECT_TRUE(found);
      if (found) out.push_back(*found);
    }
    return out;
  }

  // Enriches the records as a request for `target` by `auth`.
  Status enrich(const std::vector<core::RecordPtr>& records, std::string_view target, core::RecordPtr auth) {
    // The event takes raw pointers to the writer and the request, so the fixture owns all three
    // and they outlive this call.
    request_ = std::make_unique<router::Request>(ApiAppTest::request("GET", target));
    writer_ = std::make_unique<router::RecordingResponseWriter>();
    event_ = std::make_unique<core::RequestEvent>(app, writer_.get(), request_.get());
    event_->Auth = std::move(auth);
    return EnrichRecords(*event_, records);
  }

  // Checks that the key is present in the export, whatever its value.
  static bool shows(const core::RecordPtr& r, std::string_view key) { return r->PublicExport().contains(key); }

  core::RecordPtr ann, bob, tagRecord;
  std::vector<core::RecordPtr> notesList;

 private:
  // Members are destroyed in reverse order, so the event goes before the writer and the request it
  // points to.
  std::unique_ptr<router::Request> request_;
  std::unique_ptr<router::RecordingResponseWriter> writer_;
  std::unique_ptr<core::RequestEvent> event_;
};

// Superuser rights lift the hidden flag and the e-mail restriction, but the password and the token
// key must stay out of the export even then.
TEST_F(RecordEnrichTest, SuperusersSeeHiddenFieldsAndEmails) {
  auto records = load("members", {ann, bob});
  ASSERT_TRUE(enrich(records, "/x", createSuperuser()));
  for (const auto& r : records) {
    EXPECT_TRUE(shows(r, "secret"));
    EXPECT_TRUE(shows(r, "email"));
    EXPECT_FALSE(shows(r, "password"));
    EXPECT_FALSE(shows(r, "tokenKey"));
  }
}

TEST_F(RecordEnrichTest, OwnRecordAndManageRuleShowEmails) {
  // A record of another auth collection with ann's id is not ann (saving
  // one is refused, so it exists only as the request's auth record).
  ASSERT_TRUE(save(core::NewAuthCollection("staff", "staff_col_0001")));
  auto impostor = core::NewRecord(collection("staff"));
  impostor->Id = ann->Id;

  // In the last case the requester is ann and the rule matches bob's row alone. Ann's e-mail
  // therefore comes from the own-record check and bob's from the manage rule, which shows that the
  // two grants add up.
  struct Case {
    const char* name;
    core::RecordPtr auth;
    std::optional<std::string> manageRule;
    bool annEmail, bobEmail;
  } cases[] = {
      {"guest", nullptr, std::nullopt, false, false},
      {"own record", ann, std::nullopt, true, false},
      {"same id, other collection", impostor, std::nullopt, false, false},
      {"manage rule grants bob", ann, "@request.auth.id = '" + ann->Id + "' && email = 'bob@example.com'", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = app->FindCollectionByNameOrId("members");
    ASSERT_TRUE(members);
    (*members)->ManageRule = c.manageRule;
    ASSERT_TRUE(save(*members));
    // Loaded after the collection is saved, because the manage rule is read from the collection
    // the records carry.
    auto records = load("members", {ann, bob});
    ASSERT_TRUE(enrich(records, "/x", c.auth));
    EXPECT_EQ(shows(records[0], "email"), c.annEmail);
    EXPECT_EQ(shows(records[1], "email"), c.bobEmail);
    // Neither owning a record nor managing it uncovers hidden fields; these grants concern the
    // e-mail alone.
    EXPECT_FALSE(shows(records[0], "secret"));
  }
}

TEST_F(RecordEnrichTest, ExpandsUnderTheViewRules) {
  auto records = load("notes", {notesList[0]});
  // A guest asks for one path that works, one that the view rule refuses and one that is no field
  // of notes. The call still succeeds, and the good path is expanded despite the other two.
  ASSERT_TRUE(enrich(records, "/x?expand=owner,tag,nope", nullptr));
  const auto owner = records[0]->ExpandedOne("owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->Id, ann->Id);
  EXPECT_FALSE(shows(owner, "email")) << "the expanded record has its own flags";
  EXPECT_EQ(records[0]->ExpandedOne("tag"), nullptr) << "tags can be viewed by superusers only";

  (void)logHandler()->WriteAll();
  auto rows = app->LogQuery()->All();
  ASSERT_TRUE(rows);
  int warnings = 0;
  for (const auto& row : *rows) {
    core::Log log;
    ASSERT_TRUE(log.ScanRow(row));
    if (log.Message != "failed to apply default enriching") continue;
    ++warnings;
    EXPECT_EQ(log.Level, 4);
    const std::string err = log.Data.Get("error").asString();
    // Both failed paths have to appear in the same entry, since the failures are joined into one
    // error before they are logged.
    EXPECT_NE(err.find("failed to expand \"tag\": only superusers can view collection \"tags\" records"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\"nope\""), std::string::npos) << err;
  }
  EXPECT_EQ(warnings, 1) << "one warning per request";

  // The same path that was refused above succeeds here, because a superuser's expansion skips the
  // view rule.
  auto forSuperuser = load("notes", {notesList[0]});
  ASSERT_TRUE(enrich(forSuperuser, "/x?expand=tag", createSuperuser()));
  ASSERT_NE(forSuperuser[0]->ExpandedOne("tag"), nullptr);
  EXPECT_TRUE(shows(forSuperuser[0]->ExpandedOne("tag"), "id"));
}

TEST_F(RecordEnrichTest, AHandlerThatStopsEndsTheEnrichment) {
  std::vector<std::string> reached;
  app->OnRecordEnrich({"notes"}).BindFunc([&](core::RecordEnrichEvent& e) -> Status {
    reached.push_back(e.Record->Id);
    // Returning ok without Next is not an error, so EnrichRecords still succeeds, but the chains
    // of the later records and the finalizer never run.
    if (e.Record->Id == notesList[0]->Id) return ok();  // no Next
    return e.Next();
  });
  auto records = load("notes", notesList);
  ASSERT_TRUE(enrich(records, "/x?expand=owner", nullptr));
  // Of three notes only the first is reached. Even that one has no owner attached, because
  // expansion happens in the finalizer after the last record.
  EXPECT_EQ(reached, (std::vector<std::string>{notesList[0]->Id}));
  for (const auto& r : records) EXPECT_EQ(r->ExpandedOne("owner"), nullptr);
}

TEST_F(RecordEnrichTest, EnrichHooksSeeEachRecordAndTheirErrorsFail) {
  std::vector<std::string> contexts;
  app->OnRecordEnrich().BindFunc([&](core::RecordEnrichEvent& e) -> Status {
    contexts.push_back(e.Record->Collection()->Name + ":" + e.RequestInfo->Context);
    return e.Next();
  });
  auto records = load("notes", {notesList[0], notesList[1]});
  ASSERT_TRUE(enrich(records, "/x?expand=owner", nullptr));
  // Both notes pass the hooks before anything is expanded. They share one owner, so the members
  // collection appears once, under the expand context.
  EXPECT_EQ(contexts, (std::vector<std::string>{"notes:default", "notes:default", "members:expand"}));

  // Added beside the first handler, which calls Next and so lets this one run. Its error must
  // reach the caller unchanged, whereas a failed expansion is only logged.
  app->OnRecordEnrich().BindFunc([](core::RecordEnrichEvent&) -> Status { return fail("enrich refused"); });
  auto st = enrich(load("notes", {notesList[0]}), "/x", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enrich refused");
}

TEST(SuperuserOnlyRuleFieldsTest, Table) {
  // Neither the collection nor the record is saved: the check needs just a request info whose auth
  // record belongs to the superusers collection.
  auto superusers = core::NewAuthCollection(core::kSuperusersCollectionName);
  auto superuser = core::NewRecord(superusers);
  // The rows cover a term inside a quoted value, which is refused too, a query with both terms,
  // where "@collection." is the one named, and "expand", which is not examined at all.
  struct Case {
    std::map<std::string, std::string> query;
    bool superuser;
    std::string want;  // "" when allowed
  } cases[] = {
      {{}, false, ""},
      {{{"filter", "title = 'x'"}}, false, ""},
      {{{"filter", "title = '@request.x'"}}, false, "Only superusers can filter by @request."},
      {{{"filter", "title = '@request.x'"}}, true, ""},
      {{{"sort", "@collection.posts.title"}}, false, "Only superusers can filter by @collection."},
      {{{"filter", "@request.a && @collection.b"}}, false, "Only superusers can filter by @collection."},
      {{{"filter", "a"}, {"sort", "@request.b"}}, false, "Only superusers can filter by @request."},
      {{{"expand", "@request.x"}}, false, ""},
  };
  for (const auto& c : cases) {
    core::RequestInfo info;
    info.Query = c.query;
    if (c.superuser) info.Auth = superuser;
    auto st = checkForSuperuserOnlyRuleFields(info);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      // The error must be a router::ApiError, since that type carries the status and the message
      // the client receives.
      const auto* api = as<router::ApiError>(st.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status(), 403);
      EXPECT_EQ(api->Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace qs::apis
