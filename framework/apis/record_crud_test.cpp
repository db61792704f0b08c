/*
 * Sends record requests to the API and checks both the answers and what the database and the file
 * storage hold afterwards. The fixture prepares an auth collection with three users and three
 * same-shaped collections that differ in their rules. A test adds what it needs, calls build(),
 * then sends requests with a token from tokenOf, or with none to act as a guest. Collections,
 * settings and hooks are in place before build(), while records are saved on either side of it.
 * Records saved directly through the app serve as a known starting state that the access rules
 * have no say in.
 */
#include "framework/apis/record_crud.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/batch_internal_request.h"
#include "framework/apis/record_crud_test_support.h"
#include "framework/core/field_password.h"
#include "framework/tools/filesystem/system.h"

namespace qs::apis {
namespace record_crud_test {

using record_api_testing::at;
using record_api_testing::parsed;
using record_api_testing::Part;
using record_api_testing::RecordApiTest;
using record_api_testing::Response;
using record_api_testing::text;

// The tests lean on the exact data SetUp creates: who is a manager, whose secret is set and which
// rule a collection name stands for. A change here shifts expectations throughout.
class RecordCrudTest : public RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    // A fatal assertion leaves only the function it is in, so a failed base SetUp would otherwise
    // carry on here without a usable app.
    if (HasFatalFailure()) return;

    // The id is fixed so that relation fields can name the collection by a literal, both below and
    // in the tests.
    auto members = core::NewAuthCollection("members", "members_000001");
    members->Fields.Add(textField("name"), textField("secret", true));
    auto manager = std::make_shared<core::BoolField>();
    manager->Name = "manager";
    members->Fields.Add(manager);
    members->ListRule = "";
    members->ViewRule = "";
    members->CreateRule = "";
    // Ann passes through the first half for her own record and Bob through the second half for
    // everyone's. Carol gets past it for her own record only.
    members->UpdateRule = "id = @request.auth.id || @request.auth.manager = true";
    // Manage rights go further than the update rule: they show other users' e-mail addresses and
    // allow an e-mail or password change without the old password.
    members->ManageRule = "@request.auth.manager = true";
    saveCollection(members);

    // The same shape under the three kinds of rule.
    struct RuleSet {
      const char* name;
      std::optional<std::string> rule;
    };
    // No rule leaves a collection to superusers, an empty rule opens it to everyone, and the
    // expression admits the record's owner.
    for (const auto& set : {RuleSet{"r_null", std::nullopt}, RuleSet{"r_open", ""},
                            RuleSet{"r_expr", "owner = @request.auth.id"}}) {
      auto c = core::NewBaseCollection(set.name);
      // The relation points at members, which is why that collection is saved before this loop.
      c->Fields.Add(textField("title"), relationField("owner", "members_000001"));
      c->ListRule = c->ViewRule = c->CreateRule = c->UpdateRule = c->DeleteRule = set.rule;
      saveCollection(c);
    }

    // Ann has a secret but is no manager, Bob is the one manager, and Carol has neither, so she
    // stands for an unrelated user.
    ann = member("ann@example.com", {{"name", Any("Ann")}, {"secret", Any("ann-secret")}});
    bob = member("bob@example.com", {{"name", Any("Bob")}, {"manager", Any(true)}});
    carol = member("carol@example.com", {{"name", Any("Carol")}});
    superuser = createSuperuser();
  }

  // Saves a user through the app rather than by request, so fields such as manager can be set
  // freely. All three users share this password, and a later test checks that Ann's still holds.
  core::RecordPtr member(std::string_view email, const Any::Map& data) {
    auto r = core::NewRecord(collection("members"));
    r->SetEmail(email);
    r->SetPassword("1234567890");
    r->Load(data);
    auto st = app->Save(r);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // the record.
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  core::RecordPtr ann, bob, carol, superuser;
};

// A refused write whose field `key` had a value of a type it does not
// take.
void expectUnsupportedValue(const Response& r, std::string_view message, std::string_view key) {
  // The three checks tie the refusal to one field: the status, the general message of the create
  // or update, and the error code filed under data.<key>. The body is printed on a mismatch.
  EXPECT_EQ(r.code, 400) << r.body;
  EXPECT_EQ(text(at(parsed(r), "message")), message) << r.body;
  EXPECT_EQ(text(at(parsed(r), "data." + std::string(key) + ".code")), "validation_unsupported_value_type") << r.body;
}

// The keys of the files (no directories) the storage holds under
// `prefix`, sorted.
std::vector<std::string> storedFileKeys(filesystem::System& fs, const std::string& prefix) {
  std::vector<std::string> out;
  // A prefix that cannot be listed gives the same empty result as one without files.
  if (auto listed = fs.List(prefix)) {
    for (const auto& o : *listed) {
      if (!o.IsDir) out.push_back(o.Key);
    }
  }
  // Sorted so that the result can be compared directly with another sorted list, whatever order
  // the storage lists in.
  std::sort(out.begin(), out.end());
  return out;
}

// Each row saves its own record and then runs all five operations on it. The delete comes after
// the list, view and update, since those need the record to be there.
TEST_F(RecordCrudTest, RuleMatrix) {
  build();
  enum Who { Guest, User, Superuser };
  struct Row {
    const char* collection;
    Who who;
    // Expected status codes, in the order the row literals give them. This is not quite the order
    // of the requests' names in the URL paths: create stands last because it is sent last.
    int list, view, update, del, create;
    bool listed;  // whether the list shows the row's record
  };
  // A missing rule answers 403 for the whole collection, while an expression that does not match
  // hides the record: the guest's list succeeds without it, and its view, update and delete give
  // 404.
  const std::vector<Row> rows = {
      {"r_null", Guest, 403, 403, 403, 403, 403, false},
      {"r_null", User, 403, 403, 403, 403, 403, false},
      {"r_null", Superuser, 200, 200, 200, 204, 200, true},
      {"r_open", Guest, 200, 200, 200, 204, 200, true},
      {"r_open", User, 200, 200, 200, 204, 200, true},
      {"r_open", Superuser, 200, 200, 200, 204, 200, true},
      // A record the rule hides is answered like a missing one, a refused
      // create like a failed one.
      {"r_expr", Guest, 200, 404, 404, 404, 400, false},
      {"r_expr", User, 200, 200, 200, 204, 200, true},
      {"r_expr", Superuser, 200, 200, 200, 204, 200, true},
  };
  const char* whoNames[] = {"guest", "user", "superuser"};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.collection) + " / " + whoNames[row.who]);
    // The guest's empty token sends the request without a user. The user is Ann, who owns the
    // record saved below.
    const std::string token = row.who == Guest ? "" : tokenOf(row.who == User ? ann : superuser);
    // Ann is the owner in every row, so the same record matches the r_expr rule for her and fails
    // it for a guest.
    auto record = saveRecord(row.collection, {{"title", Any("t")}, {"owner", Any(ann->Id)}});
    const std::string base = std::string("/api/collections/") + row.collection + "/records";
    // Counted after the row's record is saved. Rows that share a collection leave records behind,
    // so the count cannot be assumed to be one.
    const int64_t before = count(row.collection);

    auto list = send("GET", base, "", token);
    EXPECT_EQ(list.code, row.list) << list.body;
    // Looks for this record's id rather than counting items, because records from earlier rows may
    // be listed too.
    EXPECT_EQ(list.body.find(record->Id) != std::string::npos, row.listed);

    auto view = send("GET", base + "/" + record->Id, "", token);
    EXPECT_EQ(view.code, row.view) << view.body;
    if (row.view == 404) {
      EXPECT_EQ(text(at(parsed(view), "message")), "The requested resource wasn't found.");
    }
    if (row.view == 403) {
      EXPECT_EQ(text(at(parsed(view), "message")), "Only superusers can perform this action.");
    }

    auto update = send("PATCH", base + "/" + record->Id, R"({"title":"changed"})", token);
    EXPECT_EQ(update.code, row.update) << update.body;
    // Read from the database, not from the answer, so a refused update that still wrote would
    // show. The record is still there at this point, as the delete has not been sent.
    EXPECT_EQ(find(row.collection, record->Id)->GetString("title"), row.update == 200 ? "changed" : "t");

    auto del = send("DELETE", base + "/" + record->Id, "", token);
    EXPECT_EQ(del.code, row.del) << del.body;
    // The record must be gone exactly when the delete answered 204; after a 403 or 404 it must
    // still be found.
    EXPECT_EQ(find(row.collection, record->Id) == nullptr, row.del == 204);

    // The new record names Ann as owner, so under r_expr it is accepted from her and refused from
    // a guest.
    auto create = send("POST", base, R"({"title":"new","owner":")" + ann->Id + R"("})", token);
    EXPECT_EQ(create.code, row.create) << create.body;
    if (row.create == 400) {
      EXPECT_EQ(text(at(parsed(create), "message")), "Failed to create record.");
    }
    // For a guest on r_open the delete takes one away and the create adds one, so the count ends
    // at its starting value. On r_null a guest changes nothing, which gives the same total by
    // another way.
    EXPECT_EQ(count(row.collection), before - (row.del == 204 ? 1 : 0) + (row.create == 200 ? 1 : 0));
  }
}

// Two separate kinds of hiding are checked: the e-mail depends on who asks about whom, while the
// hidden field shows for superusers alone.
TEST_F(RecordCrudTest, HiddenFieldsAndEmailVisibility) {
  build();
  const std::string annPath = "/api/collections/members/records/" + ann->Id;
  struct Case {
    const char* name;
    std::string token;
    // Whether the answer should carry the key at all, not what its value is.
    bool email, secret;
  };
  for (const auto& c : std::vector<Case>{{"guest", "", false, false},
                                         {"the record's own user", tokenOf(ann), true, false},
                                         {"another user", tokenOf(carol), false, false},
                                         {"a manager", tokenOf(bob), true, false},
                                         {"a superuser", tokenOf(superuser), true, true}}) {
    SCOPED_TRACE(c.name);
    auto r = send("GET", annPath, "", c.token);
    ASSERT_EQ(r.code, 200) << r.body;
    const Any body = parsed(r);
    // A key left out of the answer reads as null here, so the check covers its presence.
    EXPECT_EQ(!at(body, "email").isNull(), c.email);
    EXPECT_EQ(!at(body, "secret").isNull(), c.secret);
    // The password and the token key stay out for everyone, the superuser included.
    EXPECT_TRUE(at(body, "password").isNull());
    EXPECT_TRUE(at(body, "tokenKey").isNull());
    EXPECT_EQ(text(at(body, "name")), "Ann");
  }

  // A client's filter may name a hidden field only as a superuser; the
  // rules may name it for everyone.
  EXPECT_EQ(send("GET", "/api/collections/members/records?filter=secret='ann-secret'").code, 400);
  auto su = send("GET", "/api/collections/members/records?filter=secret='ann-secret'", "", tokenOf(superuser));
  ASSERT_EQ(su.code, 200) << su.body;
  // Ann is the only member with this secret, so the filter finds one record.
  EXPECT_EQ(at(parsed(su), "totalItems").asDouble(), 1);

  // A hidden field in a non-superuser's body is not written.
  ASSERT_EQ(send("PATCH", annPath, R"({"secret":"changed","name":"Ann B"})", tokenOf(ann)).code, 200);
  // The update as a whole succeeds with 200; the hidden value is dropped without an error while
  // the name next to it is saved.
  EXPECT_EQ(find("members", ann->Id)->GetString("secret"), "ann-secret");
  EXPECT_EQ(find("members", ann->Id)->GetString("name"), "Ann B");
  // The same body key that was ignored for Ann is written for a superuser.
  ASSERT_EQ(send("PATCH", annPath, R"({"secret":"changed"})", tokenOf(superuser)).code, 200);
  EXPECT_EQ(find("members", ann->Id)->GetString("secret"), "changed");
}

TEST_F(RecordCrudTest, ManagersChangeOtherRecordsEmailWithoutTheOldPassword) {
  build();
  const std::string annPath = "/api/collections/members/records/" + ann->Id;
  // Carol may not update Ann at all; Ann herself may not change her
  // e-mail without manage rights; Bob manages.
  EXPECT_EQ(send("PATCH", annPath, R"({"email":"x@example.com"})", tokenOf(carol)).code, 404);
  // Ann passes the update rule for her own record, so she gets the field's error with a 400, where
  // Carol above gets a 404 as if the record did not exist.
  auto own = send("PATCH", annPath, R"({"email":"x@example.com"})", tokenOf(ann));
  EXPECT_EQ(own.code, 400);
  EXPECT_EQ(text(at(parsed(own), "data.email.code")), "validation_values_mismatch") << own.body;

  // Bob sends a new password with its confirmation but no old password, which his manage rights
  // make unnecessary.
  auto managed = send("PATCH", annPath, R"({"email":"moved@example.com","password":"0987654321","passwordConfirm":"0987654321"})",
                      tokenOf(bob));
  ASSERT_EQ(managed.code, 200) << managed.body;
  auto stored = find("members", ann->Id);
  EXPECT_EQ(stored->Email(), "moved@example.com");
  // Checks the stored hash against the new password, which shows that the password was really
  // replaced along with the e-mail.
  EXPECT_TRUE(stored->ValidatePassword("0987654321"));
}

TEST_F(RecordCrudTest, ExpandOverTwoLevelsUnderTheViewRules) {
  auto comments = core::NewBaseCollection("comments");
  // One relation leads to a collection anyone may view and the other to one without a view rule,
  // so a single request shows both outcomes.
  comments->Fields.Add(textField("body"), relationField("post", collection("r_open")->Id),
                       relationField("hiddenPost", collection("r_null")->Id));
  comments->ListRule = comments->ViewRule = "";
  saveCollection(comments);
  auto post = saveRecord("r_open", {{"title", Any("p")}, {"owner", Any(ann->Id)}});
  auto locked = saveRecord("r_null", {{"title", Any("locked")}});
  auto comment = saveRecord("comments", {{"body", Any("c")}, {"post", Any(post->Id)}, {"hiddenPost", Any(locked->Id)}});
  build();

  // Sent as a guest. The path post.owner goes through r_open and on to members, and both have an
  // empty view rule.
  auto r = send("GET", "/api/collections/comments/records/" + comment->Id + "?expand=post.owner,hiddenPost");
  ASSERT_EQ(r.code, 200) << r.body;
  const Any body = parsed(r);
  EXPECT_EQ(text(at(body, "expand.post.id")), post->Id);
  EXPECT_EQ(text(at(body, "expand.post.expand.owner.name")), "Ann");
  EXPECT_TRUE(at(body, "expand.post.expand.owner.email").isNull()) << "the export rules apply to expansions";
  // The refused expansion is left out silently; the request itself still answers 200 and the other
  // expansion is present.
  EXPECT_TRUE(at(body, "expand.hiddenPost").isNull()) << "a null view rule keeps it out for non-superusers";

  // The same relation expands for a superuser, this time through the list, so expansion is covered
  // for both routes.
  auto su = send("GET", "/api/collections/comments/records?expand=hiddenPost", "", tokenOf(superuser));
  ASSERT_EQ(su.code, 200);
  EXPECT_EQ(text(at(parsed(su), "items.0.expand.hiddenPost.title")), "locked");
}

TEST_F(RecordCrudTest, PagingSortFilterFieldsAndErrors) {
  // Five plain titles and one with markup make six records. The cases below use the word "world"
  // to pick out or leave out the sixth.
  for (const char* title : {"a", "b", "c", "d", "e"}) saveRecord("r_open", {{"title", Any(title)}});
  saveRecord("r_open", {{"title", Any("<p>Hello <b>world</b>, and more words</p>")}});
  build();
  const std::string base = "/api/collections/r_open/records";

  struct Case {
    std::string query;
    int status;
    std::vector<std::string> titles;  // in order, when status is 200
    // Both are -1 when the request skips the count.
    double totalItems, totalPages;
  };
  // In the first case %7C%7C is an encoded "||", and "<" sorts before the letters, so the markup
  // title comes first. With that title filtered out, five remain in the order e, d, c, b, a: page
  // 2 of size 2 holds c and b, and five records make three pages.
  const std::vector<Case> cases = {
      {"?filter=title~'world'%7C%7Ctitle<'c'&sort=title", 200, {"<p>Hello <b>world</b>, and more words</p>", "a", "b"}, 3, 1},
      {"?page=2&perPage=2&sort=-title&filter=title!~'world'", 200, {"c", "b"}, 5, 3},
      {"?page=2&perPage=2&sort=-title&filter=title!~'world'&skipTotal=1", 200, {"c", "b"}, -1, -1},
      {"?filter=title>'d'&sort=@rowid", 200, {"e"}, 1, 1},
      {"?filter=title>", 400, {}, 0, 0},
      {"?filter=missing='x'", 400, {}, 0, 0},
      {"?sort=nosuchfield", 400, {}, 0, 0},
      {"?page=abc", 400, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = send("GET", base + c.query);
    // A wrong status ends the test here, since the body of an error has no items to compare.
    ASSERT_EQ(r.code, c.status) << r.body;
    const Any body = parsed(r);
    if (c.status != 200) {
      // A broken filter, an unknown field in a filter or sort and a bad page number share this
      // general message, so the client is not told which part failed.
      EXPECT_EQ(text(at(body, "message")), "Something went wrong while processing your request.");
      continue;
    }
    std::vector<std::string> titles;
    const Any items = at(body, "items");
    for (const auto& item : items.asList()) titles.push_back(text(at(item, "title")));
    // Compared as a whole list, so the order counts as well as the contents.
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(at(body, "totalItems").asDouble(), c.totalItems);
    EXPECT_EQ(at(body, "totalPages").asDouble(), c.totalPages);
  }

  // "fields" trims every item, modifiers included.
  auto picked = send("GET", base + "?filter=title~'world'&fields=id,title:excerpt(5,true)");
  ASSERT_EQ(picked.code, 200) << picked.body;
  const Any item = at(parsed(picked), "items.0");
  // The other fields of the record must be gone, not just the two asked for present.
  EXPECT_EQ(item.asMap().size(), 2u) << picked.body;
  // The tags are stripped first, leaving "Hello world, and more words"; the first five characters
  // are "Hello", and the dots mark the cut.
  EXPECT_EQ(text(at(item, "title")), "Hello...");

  // Rule-only identifiers stay out of clients' filters and sorts.
  for (const char* query : {"?filter=owner=@request.auth.id", "?sort=@collection.members.name"}) {
    auto refused = send("GET", base + query);
    EXPECT_EQ(refused.code, 403) << query;
    // Compared by its start because the rest of the message may vary between the two queries.
    EXPECT_TRUE(text(at(parsed(refused), "message")).starts_with("Only superusers can filter by @")) << refused.body;
  }
  // The filter that was refused for a guest is accepted from a superuser. No record here has an
  // owner, so the status is what counts.
  EXPECT_EQ(send("GET", base + "?filter=owner=@request.auth.id", "", tokenOf(superuser)).code, 200);

  // An unknown collection is answered before anything else.
  auto missing = send("GET", "/api/collections/nope/records");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(text(at(parsed(missing), "message")), "Missing collection context.");
}

// A path that reaches several records for one row gives no order: a sort
// by it is refused, with that reason, for every requester.
TEST_F(RecordCrudTest, SortByAMultiValuedPathIsRefusedWithItsReason) {
  build();
  // A guest, a user and a superuser get the same answer, because the refusal comes from the shape
  // of the path and not from access rights.
  for (const std::string& token : {std::string(), tokenOf(ann), tokenOf(superuser)}) {
    // The path goes backwards from a member to the r_open records that name it as owner. There can
    // be many of those, so a member has no single title to sort by.
    auto r = send("GET", "/api/collections/members/records?sort=-r_open_via_owner.title", "", token);
    ASSERT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(text(at(parsed(r), "message")),
              "A field that can hold several values for one record cannot be sorted by.");
  }
  // The forward direction is fine: a record has one owner, and so one name to sort by.
  EXPECT_EQ(send("GET", "/api/collections/r_open/records?sort=-owner.name").code, 200);
}

TEST_F(RecordCrudTest, CreateRuleSeesTheValuesThatWouldBeSaved) {
  auto c = core::NewBaseCollection("owned");
  c->Fields.Add(textField("title"), relationField("owner", "members_000001"));
  // The rule joins stored values, the requester and the submitted body, so it can only be judged
  // once the new record's values are filled in.
  c->CreateRule = "title != '' && owner = @request.auth.id && @request.body.title:isset = true";
  c->ViewRule = "";
  saveCollection(c);
  build();

  struct Case {
    const char* name;
    std::string body;
    std::string token;
    int status;
  };
  // The refused bodies and tokens each differ from the accepted first case in one point. The
  // superuser's body breaks both the title and the owner part of the rule and is still saved.
  const std::vector<Case> cases = {
      {"owned by the requester", R"({"title":"x","owner":")" + ann->Id + R"("})", tokenOf(ann), 200},
      {"empty title", R"({"title":"","owner":")" + ann->Id + R"("})", tokenOf(ann), 400},
      {"no title submitted", R"({"owner":")" + ann->Id + R"("})", tokenOf(ann), 400},
      {"owned by someone else", R"({"title":"x","owner":")" + bob->Id + R"("})", tokenOf(ann), 400},
      {"guest", R"({"title":"x","owner":")" + ann->Id + R"("})", "", 400},
      {"superusers skip the rule", R"({"title":"","owner":")" + bob->Id + R"("})", tokenOf(superuser), 200},
  };
  // Carried over all cases, as the collection is never emptied: it goes to one with the first case
  // and to two with the last.
  int64_t created = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = send("POST", "/api/collections/owned/records", k.body, k.token);
    EXPECT_EQ(r.code, k.status) << r.body;
    if (k.status == 200) {
      ++created;
      // The id from the answer must lead to a stored record, so a 200 without a save would be
      // noticed.
      EXPECT_NE(find("owned", text(at(parsed(r), "id"))), nullptr);
    }
    EXPECT_EQ(count("owned"), created) << "a refused create saves nothing";
  }
}

TEST_F(RecordCrudTest, FieldValidationErrorsReachTheClientByField) {
  auto c = core::NewBaseCollection("strict");
  // The last argument makes the title required, which the error below depends on.
  c->Fields.Add(textField("title", false, true));
  c->CreateRule = "";
  saveCollection(c);
  // Saved after the strict collection, because its query selects from that table.
  auto view = core::NewViewCollection("strict_view");
  view->ViewQuery = "SELECT id, title FROM strict";
  view->ListRule = view->ViewRule = "";
  saveCollection(view);
  build();

  // The body has a key the collection does not know and no title, so the blank title is what gets
  // reported.
  auto r = send("POST", "/api/collections/strict/records", R"({"other":"x"})");
  ASSERT_EQ(r.code, 400);
  const Any body = parsed(r);
  EXPECT_EQ(text(at(body, "message")), "Failed to create record.");
  EXPECT_EQ(text(at(body, "data.title.code")), "validation_required") << r.body;
  EXPECT_EQ(text(at(body, "data.title.message")), "Cannot be blank.");

  // A view collection cannot be written.
  auto refused = send("POST", "/api/collections/strict_view/records", R"({"title":"x"})", tokenOf(superuser));
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(text(at(parsed(refused), "message")), "Unsupported collection type.");
  // Reading the view still works; it is writing that its type rules out.
  EXPECT_EQ(send("GET", "/api/collections/strict_view/records").code, 200);
}

// A text field given a list, or a form value sent twice, is refused with
// the field's error; it never stores the empty text in its place.
TEST_F(RecordCrudTest, ATextFieldRefusesValuesWithoutATextForm) {
  build();
  auto stored = saveRecord("r_open", {{"title", Any("kept")}});
  const std::string base = "/api/collections/r_open/records";
  // Parts without a file name are plain form values. Two under one name arrive as a list, which
  // makes them the form counterpart of the JSON list.
  const std::vector<Part> twice{{"title", "a", std::nullopt}, {"title", "b", std::nullopt}};
  struct Case {
    const char* name;
    // Held as a function so that the request goes out inside the loop, after the count has been
    // taken, and not while the table is built.
    std::function<Response()> send;
    const char* message;
  };
  const std::vector<Case> cases{
      {"a JSON list on create", [&] { return send("POST", base, R"({"title":["admin"]})"); }, "Failed to create record."},
      {"a JSON object on create", [&] { return send("POST", base, R"({"title":{"a":1}})"); }, "Failed to create record."},
      {"a form value twice on create",
       [&] { return sendMultipart("POST", base, twice); }, "Failed to create record."},
      {"a JSON list on update", [&] { return send("PATCH", base + "/" + stored->Id, R"({"title":["admin"]})"); },
       "Failed to update record."},
      {"a form value twice on update",
       [&] { return sendMultipart("PATCH", base + "/" + stored->Id, twice); },
       "Failed to update record."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = count("r_open");
    // The request is sent here, before the checks inside the helper run.
    expectUnsupportedValue(c.send(), c.message, "title");
    // A refused create must add no record. For the two updates the stored title below is the check
    // that matters.
    EXPECT_EQ(count("r_open"), before);
    EXPECT_EQ(find("r_open", stored->Id)->GetString("title"), "kept");
  }
}

// The same for a password field: a list or a map is no password to hash,
// and an optional one is not cleared by it.
TEST_F(RecordCrudTest, APasswordFieldRefusesValuesWithoutATextForm) {
  auto vault = core::NewBaseCollection("vault");
  auto pin = std::make_shared<core::PasswordField>();
  pin->Name = "pin";
  // The lowest cost bcrypt allows, which keeps hashing quick in a test.
  pin->Cost = 4;
  vault->Fields.Add(textField("title"), pin);
  vault->ListRule = vault->ViewRule = vault->CreateRule = vault->UpdateRule = "";
  saveCollection(vault);
  build();
  auto stored = core::NewRecord(collection("vault"));
  stored->Set("title", Any("kept"));
  stored->Set("pin", Any("4321"));
  ASSERT_TRUE(app->Save(stored));
  const std::string hash = find("vault", stored->Id)->GetString("pin:hash");
  // Makes sure there is a real hash to compare with. If it were empty, the later checks could not
  // tell a kept password from a cleared one.
  ASSERT_TRUE(hash.starts_with("$2")) << hash;
  const std::string su = tokenOf(superuser);
  const std::string vaultPath = "/api/collections/vault/records/" + stored->Id;
  const std::string annPath = "/api/collections/members/records/" + ann->Id;
  // The form version of a list again, this time for the password field.
  const std::vector<Part> twice{{"pin", "a", std::nullopt}, {"pin", "b", std::nullopt}};
  struct Case {
    const char* name;
    std::function<Response()> send;
    const char* message;
    const char* key;
  };
  const std::vector<Case> cases{
      {"a JSON list for an optional password", [&] { return send("PATCH", vaultPath, R"({"pin":["x"]})", su); },
       "Failed to update record.", "pin"},
      {"a JSON object for an optional password", [&] { return send("PATCH", vaultPath, R"({"pin":{"a":1}})", su); },
       "Failed to update record.", "pin"},
      {"a form value twice for an optional password",
       [&] { return sendMultipart("PATCH", vaultPath, twice, su); }, "Failed to update record.", "pin"},
      {"a JSON list for the password of a new auth record",
       [&] {
         // Sent as a guest, which the empty create rule of members allows. The confirmation is a
         // proper text, so the list in the password is what is wrong.
         return send("POST", "/api/collections/members/records",
                     R"({"email":"new@example.com","password":["1234567890"],"passwordConfirm":"1234567890"})");
       },
       "Failed to create record.", "password"},
      {"a JSON list for an auth record's own new password",
       [&] { return send("PATCH", annPath, R"({"password":["x"]})", tokenOf(ann)); }, "Failed to update record.",
       "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the case that creates an auth record: no new member may appear after its refusal.
    const int64_t members = count("members");
    expectUnsupportedValue(c.send(), c.message, c.key);
    EXPECT_EQ(count("members"), members);
    // An optional password could have been emptied without breaking validation, so the hash must
    // be the same as before and not just present.
    EXPECT_EQ(find("vault", stored->Id)->GetString("pin:hash"), hash) << "the stored hash stays";
    // This is the password the fixture gave Ann; the list in the last case must not have replaced
    // it.
    EXPECT_TRUE(find("members", ann->Id)->ValidatePassword("1234567890"));
  }
}

TEST_F(RecordCrudTest, MultipartUploadsAndFileModifiers) {
  auto c = core::NewBaseCollection("docs");
  // The field takes up to five files, which leaves room for the uploads that follow.
  c->Fields.Add(textField("title"), fileField("files", 5));
  c->ListRule = c->ViewRule = c->CreateRule = c->UpdateRule = "";
  saveCollection(c);
  build();

  // A part with a file name is an upload and one with {} is a plain value. Two uploads under the
  // same key both end up in the field, in the order sent.
  auto created = sendMultipart("POST", "/api/collections/docs/records",
                               {Part{"title", "two files", {}}, Part{"files", "first content", "one.txt"},
                                Part{"files", "second content", "two.txt"}});
  ASSERT_EQ(created.code, 200) << created.body;
  const std::string id = text(at(parsed(created), "id"));
  auto stored = find("docs", id);
  ASSERT_NE(stored, nullptr);
  const auto names = stored->GetStringSlice("files");
  ASSERT_EQ(names.size(), 2u);
  // The stored name keeps the start of the uploaded one and adds something after the underscore,
  // so only the beginning can be compared.
  EXPECT_TRUE(names[0].starts_with("one_")) << names[0];
  EXPECT_TRUE(names[1].starts_with("two_")) << names[1];

  auto fs = app->NewFilesystem();
  ASSERT_TRUE(fs);
  // Checks the storage itself, since a name in the record alone does not prove that the file was
  // written.
  for (const auto& name : names) EXPECT_TRUE((*fs)->Exists(stored->BaseFilesPath() + "/" + name)) << name;

  // Append one upload, remove the first stored file.
  auto updated = sendMultipart("PATCH", "/api/collections/docs/records/" + id,
                               {Part{"files+", "third content", "three.txt"}, Part{"files-", names[0], {}}});
  ASSERT_EQ(updated.code, 200) << updated.body;
  const auto after = find("docs", id)->GetStringSlice("files");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], names[1]);
  EXPECT_TRUE(after[1].starts_with("three_")) << after[1];

  // A plain key lists the kept names first, then the uploads; "+name"
  // puts uploads in front.
  auto replaced = sendMultipart("PATCH", "/api/collections/docs/records/" + id,
                                {Part{"files", after[1], {}}, Part{"files", "fourth", "four.txt"},
                                 Part{"+files", "zeroth", "zero.txt"}});
  ASSERT_EQ(replaced.code, 200) << replaced.body;
  const auto last = find("docs", id)->GetStringSlice("files");
  ASSERT_EQ(last.size(), 3u);
  EXPECT_TRUE(last[0].starts_with("zero_")) << last[0];
  EXPECT_EQ(last[1], after[1]);
  EXPECT_TRUE(last[2].starts_with("four_")) << last[2];
}

// An update's uploads are stored before its write; an update that does not
// save keeps none of them, and one that saves keeps each once.
TEST_F(RecordCrudTest, AnUpdateThatDoesNotSaveKeepsNoneOfItsUploads) {
  auto c = core::NewBaseCollection("docs");
  // The title is required, so sending an empty one makes the field check fail after the upload has
  // been read.
  c->Fields.Add(textField("title", false, true), fileField("files", 5));
  c->ListRule = c->ViewRule = c->CreateRule = "";
  // Tested against the stored title, which lets a case be refused by the rule through the record
  // it starts from.
  c->UpdateRule = "title != 'locked'";
  saveCollection(c);
  // The hook sees the submitted title already loaded into the record. It refuses before calling
  // Next, so the save further down the chain is not reached.
  app->OnRecordUpdateRequest({"docs"}).BindFunc([](core::RecordRequestEvent& e) -> Status {
    if (e.Record->GetString("title") == "refused by a hook") return fail(e.Req->BadRequestError("Not today."));
    return e.Next();
  });
  build();
  auto fs = app->NewFilesystem();
  ASSERT_TRUE(fs);

  struct Case {
    const char* name;
    std::string title;  // stored before
    std::vector<Part> parts;
    int code;
  };
  // The first three cases stop the update at a different point: field validation, the access rule
  // and a request hook. The last one goes through and shows that the clean-up does not take the
  // files of a saved update.
  const std::vector<Case> cases{
      {"a field check fails", "t", {Part{"title", "", {}}, Part{"files+", "new", "new.txt"}}, 400},
      {"the rule refuses", "locked", {Part{"files+", "new", "new.txt"}}, 404},
      {"a hook refuses", "t", {Part{"title", "refused by a hook", {}}, Part{"files+", "new", "new.txt"}}, 400},
      {"the update saves", "t", {Part{"files+", "new", "new.txt"}}, 200},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Saved directly, so the record may hold the title "locked", and it starts without files.
    auto record = saveRecord("docs", {{"title", Any(cs.title)}});
    auto res = sendMultipart("PATCH", "/api/collections/docs/records/" + record->Id, cs.parts);
    EXPECT_EQ(res.code, cs.code) << res.body;
    const auto names = find("docs", record->Id)->GetStringSlice("files");
    // The record starts with an empty list, so one name means that the upload was saved and none
    // means that it was refused.
    EXPECT_EQ(names.size(), cs.code == 200 ? 1u : 0u);
    // The trailing slash keeps the listing inside this record's own directory. The count must
    // agree with the record: one file after a save, none after a refusal.
    EXPECT_EQ(storedFileKeys(**fs, record->BaseFilesPath() + "/").size(), names.size())
        << "the storage holds the saved files only";
  }
}

// A request hook may end the chain without error and without the save:
// the uploads written before the write began go again, unless a record
// that was saved lists them; none is left in the storage without one.
TEST_F(RecordCrudTest, AWriteKeepsOnlyTheUploadsASavedRecordLists) {
  auto c = core::NewBaseCollection("docs");
  c->Fields.Add(textField("title"), fileField("files", 5));
  c->ListRule = c->ViewRule = c->CreateRule = c->UpdateRule = "";
  saveCollection(c);
  // The submitted title picks the way through: end the chain with success but no save, save the
  // record without calling Next, or go on as usual. The same hook serves creates and updates.
  auto skipOrSave = [](core::RecordRequestEvent& e) -> Status {
    const std::string title = e.Record->GetString("title");
    if (title == "the hook ends the chain") return ok();
    // A save made here counts as a real one, so its upload has to stay although the rest of the
    // chain never runs.
    if (title == "the hook saves it itself") return e.Req->App->Save(e.Record);
    return e.Next();
  };
  app->OnRecordCreateRequest({"docs"}).BindFunc(skipOrSave);
  app->OnRecordUpdateRequest({"docs"}).BindFunc(skipOrSave);
  build();
  auto fs = app->NewFilesystem();
  ASSERT_TRUE(fs);
  // Covers the files of all records in the collection, so an upload left behind by a create that
  // made no record is found too.
  const std::string dir = collection("docs")->Id + "/";
  // Every file a stored record lists, sorted.
  auto listedFiles = [&] {
    std::vector<std::string> out;
    // Reads the records afresh at each call, so the list follows what is stored at that moment.
    auto all = app->FindAllRecords(collection("docs"));
    if (all) {
      for (const auto& r : *all) {
        for (const auto& name : r->GetStringSlice("files")) out.push_back(r->BaseFilesPath() + "/" + name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  for (const char* method : {"POST", "PATCH"}) {
    for (const char* title : {"the hook ends the chain", "the hook saves it itself", "saved"}) {
      SCOPED_TRACE(std::string(method) + ": " + title);
      // Saved for the create rounds as well, where the path does not use it. It lists no files, so
      // it does not change the count.
      auto record = saveRecord("docs", {{"title", Any("t")}});
      const std::string path = std::string("/api/collections/docs/records") +
                               (std::string(method) == "PATCH" ? "/" + record->Id : "");
      // Files from earlier rounds stay, so the expected number is worked out from this one. Over
      // the six rounds it grows by one in four of them and ends at four.
      const size_t before = listedFiles().size();
      auto res = sendMultipart(method, path, {Part{"title", title, {}}, Part{"files+", "new", "new.txt"}});
      // The hook that ends the chain reports no error, so the request counts as a success even
      // though nothing was saved.
      EXPECT_LT(res.code, 300) << res.body;
      // Equality works both ways: no file without a record that lists it, and no listed file
      // missing from the storage.
      EXPECT_EQ(storedFileKeys(**fs, dir), listedFiles()) << "the storage holds the listed files only";
      EXPECT_EQ(listedFiles().size(), before + (std::string(title) == "the hook ends the chain" ? 0 : 1));
    }
  }
}

TEST_F(RecordCrudTest, BodyLimitFollowsTheCollectionsFields) {
  auto c = core::NewBaseCollection("big");
  auto files = fileField("files", 3);
  // 10 << 20 is 10 MiB for one file; with up to three files the field adds 30 MiB to the limit.
  files->MaxSize = 10 << 20;
  c->Fields.Add(files);
  c->CreateRule = "";
  saveCollection(c);
  // A base of 32 MiB plus 30 MiB for the files gives 62 MiB. The LL suffix does the arithmetic in
  // 64 bits.
  EXPECT_EQ(collectionBodyLimit(*collection("big")), (32LL << 20) + (30LL << 20));
  // Text and relation fields add nothing to the base.
  EXPECT_EQ(collectionBodyLimit(*collection("r_open")), 32LL << 20);
  build();

  auto over = request("POST", "/api/collections/big/records", "{}");
  over.Headers.Set("Content-Type", "application/json");
  // The length is declared one byte over the limit while the body is two characters long, so the
  // refusal rests on the declared length and no large body is needed.
  over.ContentLength = collectionBodyLimit(*collection("big")) + 1;
  EXPECT_EQ(serve(std::move(over)).code, 413);

  // The collection's own limit replaced the global 32 MiB one.
  auto within = request("POST", "/api/collections/big/records", "{}");
  within.Headers.Set("Content-Type", "application/json");
  // One byte over 32 MiB, but far below the 62 MiB this collection allows.
  within.ContentLength = (32LL << 20) + 1;
  // Whatever else becomes of the request, it must not be refused for its size.
  EXPECT_NE(serve(std::move(within)).code, 413);
}

TEST_F(RecordCrudTest, CollectionRateLimitLabels) {
  editSettings([](core::SettingsRecord& s) {
    s.RateLimits.Enabled = true;
    // Both rules allow one request in their window, so the second one is refused. The first has no
    // audience and covers creates in r_open; the second covers views in any collection, for
    // guests.
    s.RateLimits.Rules = {core::RateLimitRule{"r_open:create", "", 60, 1}, core::RateLimitRule{"*:view", "@guest", 60, 1}};
  });
  // Saved through the app, so it does not use up the single create that the rule allows.
  auto record = saveRecord("r_open", {{"title", Any("x")}});
  build();
  const std::string base = "/api/collections/r_open/records";

  EXPECT_EQ(send("POST", base, R"({"title":"a"})").code, 200);
  auto limited = send("POST", base, R"({"title":"b"})");
  EXPECT_EQ(limited.code, 429);
  EXPECT_EQ(text(at(parsed(limited), "message")), "Too Many Requests.");
  // Sent while the limit for creates is already used up, so it would be refused if superusers were
  // counted.
  EXPECT_EQ(send("POST", base, R"({"title":"c"})", tokenOf(superuser)).code, 200) << "superusers are never limited";

  EXPECT_EQ(send("GET", base + "/" + record->Id).code, 200);
  EXPECT_EQ(send("GET", base + "/" + record->Id).code, 429) << "the wildcard label";
  EXPECT_EQ(send("GET", base + "/" + record->Id, "", tokenOf(ann)).code, 200) << "the rule is for guests";
  EXPECT_EQ(send("GET", base).code, 200) << "lists have no rule here";
  // The record saved at the start, "a" and the superuser's "c"; the refused "b" was not stored.
  EXPECT_EQ(count("r_open"), 3);
}

TEST_F(RecordCrudTest, DeleteOfARequiredReferenceFails) {
  auto refs = core::NewBaseCollection("refs");
  // The last argument makes the relation required, so the referring record cannot simply lose its
  // target.
  refs->Fields.Add(relationField("target", collection("r_open")->Id, true));
  saveCollection(refs);
  auto target = saveRecord("r_open", {{"title", Any("kept")}});
  saveRecord("refs", {{"target", Any(target->Id)}});
  build();

  // The delete rule of r_open is empty, so a guest gets as far as the delete, and the refusal
  // comes from the reference.
  auto r = send("DELETE", "/api/collections/r_open/records/" + target->Id);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(text(at(parsed(r), "message")),
            "Failed to delete record. Make sure that the record is not part of a required relation reference.");
  EXPECT_NE(find("r_open", target->Id), nullptr);
}

TEST_F(RecordCrudTest, AnswersWaitForTheTransactionAHookOpened) {
  bool rollBack = false;
  // Starts as true so that the check for false also fails if the hook never runs.
  bool writtenInside = true;
  app->OnRecordCreateRequest({"r_open"}).BindFunc([&](core::RecordRequestEvent& e) -> Status {
    core::RequestEvent& re = *e.Req;
    // A copy of the pointer, kept so that the request can be given its own app back after the
    // transaction.
    const core::AppPtr outer = re.App;
    Status st = outer->RunInTransaction([&](core::App& tx) -> Status {
      // The rest of the chain takes its app from the request, so this swap is what brings the save
      // into the transaction.
      re.App = core::sharedApp(tx);
      Status next = e.Next();
      // Recorded while the transaction is still open. An answer already sent here could not be
      // taken back if the commit failed.
      writtenInside = re.Written();
      // Returning an error rolls the transaction back, although the save itself went well.
      if (next && rollBack) return fail("rolled back by the hook");
      return next;
    });
    // Done on success and failure alike, before the hook returns: the transaction's app must not
    // be used once the transaction has ended.
    re.App = outer;
    return st;
  });
  build();

  auto committed = send("POST", "/api/collections/r_open/records", R"({"title":"in tx"})");
  EXPECT_EQ(committed.code, 200) << committed.body;
  EXPECT_FALSE(writtenInside) << "nothing is written before the commit";
  EXPECT_EQ(text(at(parsed(committed), "title")), "in tx");
  EXPECT_EQ(count("r_open"), 1);

  // The hook holds the flag by reference, so changing it here turns the next request into a
  // rollback.
  rollBack = true;
  auto rolledBack = send("POST", "/api/collections/r_open/records", R"({"title":"gone"})");
  EXPECT_EQ(rolledBack.code, 400) << "the hook's error, not the record";
  // The submitted title would be in the body if the answer had been written from the record before
  // the rollback.
  EXPECT_EQ(rolledBack.body.find("gone"), std::string::npos) << rolledBack.body;
  // Still the one record from the committed request.
  EXPECT_EQ(count("r_open"), 1);
}

TEST_F(RecordCrudTest, HooksSeeTheRequestAndMayStopIt) {
  std::vector<std::string> seen;
  app->OnRecordsListRequest({"r_open"}).BindFunc([&](core::RecordsListRequestEvent& e) {
    seen.push_back("list:" + std::to_string(e.Records.size()));
    return e.Next();
  });
  app->OnRecordViewRequest({"r_open"}).BindFunc([&](core::RecordRequestEvent& e) {
    seen.push_back("view:" + e.Record->GetString("title"));
    // The hook writes the answer itself and does not go on, so the usual record answer is never
    // produced.
    return e.Req->JSON(202, Any(Any::Map{{"replaced", Any(true)}}));  // without Next
  });
  app->OnRecordUpdateRequest({"r_open"}).BindFunc([&](core::RecordRequestEvent& e) {
    seen.push_back("update:" + e.Record->GetString("title"));
    return e.Next();
  });
  app->OnRecordDeleteRequest({"r_open"}).BindFunc([&](core::RecordRequestEvent& e) -> Status {
    seen.push_back("delete");
    // The error stops the chain before the delete, which is why the record is still found at the
    // end.
    return fail(e.Req->BadRequestError("Not today."));
  });
  auto record = saveRecord("r_open", {{"title", Any("x")}});
  build();
  const std::string path = "/api/collections/r_open/records/" + record->Id;

  EXPECT_EQ(send("GET", "/api/collections/r_open/records").code, 200);
  auto view = send("GET", path);
  EXPECT_EQ(view.code, 202);
  EXPECT_EQ(text(at(parsed(view), "replaced")), "true");
  EXPECT_EQ(send("PATCH", path, R"({"title":"y"})").code, 200);
  auto del = send("DELETE", path);
  EXPECT_EQ(del.code, 400);
  EXPECT_EQ(text(at(parsed(del), "message")), "Not today.");
  EXPECT_NE(find("r_open", record->Id), nullptr);
  // One entry per request, in the order sent. The view shows the stored title "x".
  EXPECT_EQ(seen, (std::vector<std::string>{"list:1", "view:x", "update:y", "delete"}))
      << "the update hook sees the submitted values loaded";
}

TEST_F(RecordCrudTest, InternalOAuth2SignUpGetsAHiddenRandomPassword) {
  build();
  // Stands for the request that an OAuth2 sign-up is handled in; the internal request runs on
  // behalf of this one.
  auto r = request("POST", "/api/oauth2-test");
  router::RecordingResponseWriter w;
  core::RequestEvent e(app, &w, &r);

  struct Case {
    const char* name;
    Any::Map body;
    bool ok;
  };
  // Without a password one is made up, but a password that was given is not replaced, so the
  // second case has to fail.
  for (const auto& c : std::vector<Case>{
           {"without a password", {{"email", Any("new@example.com")}}, true},
           {"with a given password too short", {{"email", Any("short@example.com")}, {"password", Any("x")}}, false},
       }) {
    SCOPED_TRACE(c.name);
    core::RecordPtr created;
    core::InternalRequest internal;
    // Written in lower case, so the test also covers that the method is matched regardless of
    // case.
    internal.Method = "post";
    internal.URL = "/api/collections/members/records";
    internal.Body = c.body;
    // The OAuth2 context is what allows a sign-up without a password. The callback hands over the
    // created record, whose id is used below to find the stored one.
    auto result = processInternalRequest(app, e, internal, core::kRequestInfoContextOAuth2,
                                         [&](const core::RecordPtr& record) {
                                           created = record;
                                           return ok();
                                         });
    // On a mismatch the message shows the answer's body for a success or the error for a failure,
    // as just one of them exists.
    ASSERT_EQ(bool(result), c.ok) << (result ? result->Body : result.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(result->Status, 200);
    // The caller never chose this password, so the answer must not even mention the field.
    EXPECT_EQ(result->Body.find("password"), std::string::npos) << result->Body;
    ASSERT_NE(created, nullptr);
    auto stored = find("members", created->Id);
    ASSERT_NE(stored, nullptr);
    // The raw value gives access to the hash, which the record's normal output leaves out.
    auto password = core::passwordValueFromAny(stored->GetRaw("password"));
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(password->Hash.starts_with("$2")) << "a random password was set";
  }

  // A list request is not one of the actions that can run internally, and it is refused with an
  // error of its own kind and not with an HTTP answer.
  core::InternalRequest unknown;
  unknown.Method = "GET";
  unknown.URL = "/api/collections/members/records";
  auto refused = processInternalRequest(app, e, unknown, "", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrUnknownBatchAction));
}

}  // namespace record_crud_test
}  // namespace qs::apis
