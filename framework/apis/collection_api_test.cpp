/*
 * Sends requests through the collection routes and checks status, JSON body and the effect on the
 * app's tables, records and cache. The fixture signs in a superuser during SetUp, and each test
 * calls build() before its first request. Requests go out through send or admin, answers are
 * picked apart by dotted path with at and text, and the app is then asked directly whether the
 * change really happened or was really refused. Hook tests bind their handlers after build(), and
 * a bound handler stays in place for the rest of its test.
 */
#include "framework/apis/collection_api.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/api_error.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

class CollectionApiTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps the
    // next line from using a fixture that is half set up.
    if (HasFatalFailure()) return;
    superuserToken = tokenOf(createSuperuser());
  }

  // An empty token sends no Authorization header, which is how a guest is played. The content type
  // can be changed to test bodies the routes do not read.
  Response send(std::string method, std::string_view target, std::string body = "", std::string token = "",
                std::string contentType = "application/json") {
    auto r = request(std::move(method), target, std::move(body));
    // The body has been moved into the request by now, so its length is taken from there. Requests
    // without a body get no Content-Type.
    if (!contentType.empty() && r.ContentLength > 0) r.Headers.Set("Content-Type", contentType);
    if (!token.empty()) r.Headers.Set("Authorization", token);
    return serve(std::move(r));
  }
  Response admin(std::string method, std::string_view target, std::string body = "") {
    return send(std::move(method), target, std::move(body), superuserToken);
  }

  // The value at a dotted path of a JSON text (list items by index); null
  // when absent.
  static Any at(const std::string& body, std::string_view path) {
    // For "items.0.name" the walk looks up the key "items", takes index 0 of that list and then
    // looks up "name". An empty path returns the whole document.
    auto doc = json::parseAny(body);
    // Text that is not JSON comes back as a marker string holding the body, so the failed
    // expectation shows what the server really sent.
    if (!doc) return Any("<not JSON: " + body + ">");
    Any cur = *doc;
    while (!path.empty()) {
      const size_t dot = path.find('.');
      const std::string part(path.substr(0, dot));
      // Without a further dot the part above took the whole rest, and the emptied path ends the
      // loop.
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
      if (const auto* list = cur.ifList()) {
        // std::stoul throws on text that is not a number, so a path must give an index wherever
        // the document holds a list.
        const size_t i = std::stoul(part);
        if (i >= list->size()) return Any();
        // The item lives inside cur, so it is copied out first; assigning it directly would read
        // from the value being replaced. The map branch below does the same.
        Any next = (*list)[i];
        cur = std::move(next);
      } else if (const Any* next = cur.find(part)) {
        Any copy = *next;
        cur = std::move(copy);
      } else {
        // An absent key and a JSON null look alike to the caller, so isNull() on the result does
        // not tell them apart.
        return Any();
      }
    }
    return cur;
  }
  // A value that is not a string comes back as its kind in angle brackets. A missing key thus
  // never equals "", and expecting "" really proves an empty string.
  static std::string text(const std::string& body, std::string_view path) {
    Any v = at(body, path);
    return v.isString() ? v.asString() : "<" + std::string(kindName(v.kind())) + ">";
  }

  // Creates through the route, then returns the cached collection under the name in the answer. A
  // failure gives null without ending the test, so callers that need the collection assert on the
  // pointer.
  core::CollectionConstPtr createCollection(const std::string& definition) {
    auto res = admin("POST", "/api/collections", definition);
    EXPECT_EQ(res.code, 200) << res.body;
    return app->FindCachedCollectionByNameOrId(text(res.body, "name")).value_or(nullptr);
  }
  // Saves through the app and not over HTTP, so a test's records do not depend on a records route.
  // The record is returned even if the save failed, with the failure already reported.
  core::RecordPtr createRecord(const std::string& collectionName, const Any::Map& data) {
    auto record = core::NewRecord(collection(collectionName));
    for (const auto& [k, v] : data) record->Set(k, v);
    auto st = app->Save(record);
    EXPECT_TRUE(st) << st.error().message();
    return record;
  }
  // An error counts as -1, so it cannot pass for an emptied table, which counts 0.
  int64_t countOf(const std::string& collectionName) {
    auto n = app->CountRecords(collection(collectionName));
    return n ? *n : -1;
  }

  std::string superuserToken;
};

// Tries each route as a guest and as an ordinary user: no token gives 401, a valid token of the
// wrong kind gives 403. The table includes deleting and truncating "users", so the collection
// still being there at the end shows that the guard stops a request before the handler acts.
TEST_F(CollectionApiTest, OnlySuperusersGetIn) {
  const std::string userToken = tokenOf(createAuthRecord("users", "ann@example.com"));
  build();
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/api/collections"},
      {"POST", "/api/collections"},
      {"GET", "/api/collections/users"},
      {"PATCH", "/api/collections/users"},
      {"DELETE", "/api/collections/users"},
      {"DELETE", "/api/collections/users/truncate"},
      {"PUT", "/api/collections/import"},
      {"GET", "/api/collections/meta/scaffolds"},
      {"POST", "/api/collections/meta/dry-run-view"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    auto guest = send(route.method, route.path, "{}");
    EXPECT_EQ(guest.code, 401);
    EXPECT_EQ(text(guest.body, "message"), "The request requires valid record authorization token.");
    auto user = send(route.method, route.path, "{}", userToken);
    EXPECT_EQ(user.code, 403);
    EXPECT_EQ(text(user.body, "message"), "The authorized record is not allowed to perform this action.");
  }
  EXPECT_TRUE(collection("users")) << "nothing was deleted on the way";
}

// Follows one collection through create, rename, an empty update, view and delete. The steps build
// on each other: the id from the first answer and the record saved before the rename are used to
// check that the later steps act on the same collection.
TEST_F(CollectionApiTest, CreateRenameAndDelete) {
  build();
  auto created = admin("POST", "/api/collections",
                       R"({"name":"notes","type":"base","listRule":"","fields":[{"name":"title","type":"text"}]})");
  ASSERT_EQ(created.code, 200) << created.body;
  EXPECT_EQ(text(created.body, "name"), "notes");
  EXPECT_EQ(text(created.body, "type"), "base");
  EXPECT_EQ(text(created.body, "listRule"), "");
  // The body sets listRule to "" and leaves viewRule out. The answer must keep the empty string
  // and the null apart.
  EXPECT_TRUE(at(created.body, "viewRule").isNull());
  // rfind with position 0 can match only at the very start, so this reads as "starts with".
  EXPECT_EQ(created.body.rfind("{\"id\":", 0), 0u) << "members in their fixed order: " << created.body;
  const std::string id = text(created.body, "id");
  ASSERT_TRUE(app->HasTable("notes"));
  auto note = createRecord("notes", {{"title", Any("first")}});

  // The collection was created as "notes"; the upper-case path checks that the lookup by name
  // ignores case.
  auto renamed = admin("PATCH", "/api/collections/NOTES", R"({"name":"memos"})");
  ASSERT_EQ(renamed.code, 200) << renamed.body;
  EXPECT_EQ(text(renamed.body, "name"), "memos");
  EXPECT_EQ(text(renamed.body, "id"), id);
  EXPECT_EQ(text(renamed.body, "listRule"), "") << "keys the body leaves out keep their values";
  EXPECT_TRUE(app->HasTable("memos"));
  EXPECT_FALSE(app->HasTable("notes"));
  auto kept = app->FindRecordById("memos", note->Id);
  ASSERT_TRUE(kept) << "the records table follows the rename";
  EXPECT_EQ((*kept)->GetString("title"), "first");

  auto unchanged = admin("PATCH", "/api/collections/" + id, "{}");
  EXPECT_EQ(unchanged.code, 200) << unchanged.body;
  EXPECT_EQ(text(unchanged.body, "name"), "memos");

  auto viewed = admin("GET", "/api/collections/" + id + "?fields=name,type");
  EXPECT_EQ(viewed.code, 200);
  // The whole body is compared, so a member beyond the two asked for, another order or a lost
  // final newline would fail here.
  EXPECT_EQ(viewed.body, "{\"name\":\"memos\",\"type\":\"base\"}\n");

  auto deleted = admin("DELETE", "/api/collections/memos");
  EXPECT_EQ(deleted.code, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(app->HasTable("memos"));
  // GET and DELETE look in the cache while PATCH uses the other lookup, so the loop checks that
  // the deleted collection is gone from both. PATCH sends "{}", but its 404 comes before the body
  // is read.
  for (const char* method : {"GET", "DELETE", "PATCH"}) {
    auto gone = admin(method, "/api/collections/memos", method == std::string("PATCH") ? "{}" : "");
    EXPECT_EQ(gone.code, 404) << method;
    EXPECT_EQ(text(gone.body, "message"), "The requested resource wasn't found.");
  }
}

// An unknown type and a missing one both fall back to base, and the answer must show the type
// actually used, not the one sent.
TEST_F(CollectionApiTest, CreateStartsFromTheNamedType) {
  build();
  const struct {
    const char* body;
    const char* wantType;
  } cases[] = {
      {R"({"name":"a1","type":"something"})", "base"},
      {R"({"name":"a2"})", "base"},
      {R"({"name":"a3","type":"auth"})", "auth"},
      {R"({"name":"a4","type":"view","viewQuery":"select id from users"})", "view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = admin("POST", "/api/collections", c.body);
    ASSERT_EQ(res.code, 200) << res.body;
    EXPECT_EQ(text(res.body, "type"), c.wantType);
  }
  // The body for "a3" held only a name and a type, so passwordAuth can come only from the defaults
  // create started with.
  auto auth = admin("GET", "/api/collections/a3");
  EXPECT_TRUE(at(auth.body, "passwordAuth").isMap()) << "an auth collection gets its default options";
  // Searching the raw text for the quoted key finds it at any depth, without listing each place
  // where a token secret could sit.
  EXPECT_EQ(auth.body.find("\"secret\""), std::string::npos) << "token secrets never leave the server";
}

TEST_F(CollectionApiTest, RefusedCreatesAndUpdates) {
  build();
  // "notes" has to exist first: one case tries to create "NOTES" and must hit the taken name, and
  // the PATCH cases need something to update.
  ASSERT_TRUE(createCollection(R"({"name":"notes"})"));
  const struct {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    std::string contentType;
    std::string wantMessage;
    std::string wantDataPath;  // "" for empty data
    std::string wantCode;
  } cases[] = {
      {"no name", "POST", "/api/collections", R"({"type":"base"})", "application/json", "Failed to create collection.",
       "name.code", "validation_required"},
      {"taken name", "POST", "/api/collections", R"({"name":"NOTES"})", "application/json",
       "Failed to create collection.", "name.code", "validation_collection_name_exists"},
      {"unknown field type", "POST", "/api/collections", R"({"name":"x","fields":[{"name":"f","type":"nope"}]})",
       "application/json", "Failed to load the submitted data due to invalid formatting.", "", ""},
      {"not JSON", "POST", "/api/collections", "{", "application/json",
       "Failed to load the collection type data due to invalid formatting.", "", ""},
      {"plain text", "POST", "/api/collections", "name=x", "text/plain",
       "Failed to load the collection type data due to invalid formatting.", "", ""},
      {"update to no name", "PATCH", "/api/collections/notes", R"({"name":""})", "application/json",
       "Failed to update collection.", "name.code", "validation_required"},
      {"update with a wrong kind", "PATCH", "/api/collections/notes", R"({"name":5})", "application/json",
       "Failed to load the submitted data due to invalid formatting.", "", ""},
  };
  // Bodies that cannot be read answer with empty data, while refused saves name the field. Create
  // reports plain text with its own load message, unlike the import route, because it does not
  // pass its binding errors through formError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(c.method, c.path, c.body, superuserToken, c.contentType);
    EXPECT_EQ(res.code, 400) << res.body;
    EXPECT_EQ(text(res.body, "message"), c.wantMessage);
    if (c.wantDataPath.empty()) {
      EXPECT_EQ(at(res.body, "data"), Any(Any::Map{})) << res.body;
    } else {
      EXPECT_EQ(text(res.body, "data." + c.wantDataPath), c.wantCode) << res.body;
    }
  }
  EXPECT_TRUE(collection("notes"));
  // "x" is the name in the body with the unknown field type, so finding it would mean that a
  // refused create had still stored something.
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("x"));
}

TEST_F(CollectionApiTest, DeleteRefusalsNameTheReferences) {
  build();
  auto target = createCollection(R"({"name":"authors"})");
  ASSERT_TRUE(target);
  // Both collections point to "authors" by its id through a relation field, which is what makes
  // the delete below fail.
  for (const char* name : {"books", "posts"}) {
    ASSERT_TRUE(createCollection(std::string(R"({"name":")") + name +
                                 R"(","fields":[{"name":"author","type":"relation","maxSelect":1,"collectionId":")" +
                                 target->Id + "\"}]}"));
  }
  auto res = admin("DELETE", "/api/collections/authors");
  EXPECT_EQ(res.code, 400) << res.body;
  const std::string message = text(res.body, "message");
  // The order in which references are found is not fixed here, so either order of the two names is
  // accepted.
  EXPECT_TRUE(message == "Failed to delete collection probably due to existing reference in books, posts." ||
              message == "Failed to delete collection probably due to existing reference in posts, books.")
      << message;
  EXPECT_TRUE(app->HasTable("authors"));

  // A system collection is refused although nothing here refers to it, so the message must stay in
  // its short form without a list of names.
  auto system = admin("DELETE", "/api/collections/_superusers");
  EXPECT_EQ(system.code, 400) << system.body;
  EXPECT_EQ(text(system.body, "message"), "Failed to delete collection.");
}

TEST_F(CollectionApiTest, Truncate) {
  build();
  auto parents = createCollection(R"({"name":"parents","fields":[{"name":"title","type":"text"}]})");
  ASSERT_TRUE(parents);
  // The relation is required and asks for no cascade delete, so a parent that a kid points to
  // cannot be removed.
  ASSERT_TRUE(createCollection(R"({"name":"kids","fields":[{"name":"parent","type":"relation","required":true,)"
                               R"("maxSelect":1,"collectionId":")" +
                               parents->Id + "\"}]}"));
  ASSERT_TRUE(createCollection(R"({"name":"loose","fields":[{"name":"title","type":"text"}]})"));
  ASSERT_TRUE(createCollection(R"({"name":"parents_view","type":"view","viewQuery":"select id, title from parents"})"));
  // Only "p" gets a kid; "q" could be deleted on its own. The later count of 2 therefore shows
  // that a refused truncate leaves even the unreferenced record in place.
  auto parent = createRecord("parents", {{"title", Any("p")}});
  createRecord("parents", {{"title", Any("q")}});
  createRecord("kids", {{"parent", Any(parent->Id)}});
  createRecord("loose", {{"title", Any("a")}});
  createRecord("loose", {{"title", Any("b")}});

  auto res = admin("DELETE", "/api/collections/loose/truncate");
  EXPECT_EQ(res.code, 204) << res.body;
  EXPECT_EQ(countOf("loose"), 0);

  // The view reads from "parents", which holds records by now, so the refusal comes from the
  // collection's type and not from an empty source.
  res = admin("DELETE", "/api/collections/parents_view/truncate");
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(text(res.body, "message"),
            "View collections cannot be truncated since they don't store their own records.");

  res = admin("DELETE", "/api/collections/parents/truncate");
  EXPECT_EQ(res.code, 400) << res.body;
  EXPECT_EQ(text(res.body, "message"),
            "Failed to truncate collection (most likely due to required cascade delete record references).");
  EXPECT_EQ(countOf("parents"), 2) << "one transaction: nothing deleted";

  res = admin("DELETE", "/api/collections/nope/truncate");
  EXPECT_EQ(res.code, 404);
}

TEST_F(CollectionApiTest, ImportWithAndWithoutDeleteMissing) {
  build();
  ASSERT_TRUE(createCollection(R"({"name":"notes","fields":[{"name":"title","type":"text"}]})"));
  // The same definition goes into all three imports, so the second and third also check that
  // importing an existing collection is accepted.
  const std::string posts = R"({"name":"posts","type":"base","fields":[{"name":"body","type":"text"}]})";

  auto res = admin("PUT", "/api/collections/import", R"({"collections":[)" + posts + "]}");
  EXPECT_EQ(res.code, 204) << res.body;
  EXPECT_TRUE(app->HasTable("posts"));
  EXPECT_TRUE(app->HasTable("notes")) << "kept without deleteMissing";

  // A handler that flips the event's flag changes nothing: the body's flag
  // decides.
  app->OnCollectionsImportRequest().BindFunc([](core::CollectionsImportRequestEvent& e) {
    e.DeleteMissing = true;
    return e.Next();
  });
  // The handler now sets the event's flag to true while the body says false, so "notes" survives
  // only if the body's value is used.
  res = admin("PUT", "/api/collections/import", R"({"collections":[)" + posts + "],\"deleteMissing\":false}");
  EXPECT_EQ(res.code, 204) << res.body;
  EXPECT_TRUE(app->HasTable("notes"));

  // The same handler is still bound, but body and event agree this time. "notes" is missing from
  // the imported list and has to go.
  res = admin("PUT", "/api/collections/import", R"({"collections":[)" + posts + "],\"deleteMissing\":true}");
  EXPECT_EQ(res.code, 204) << res.body;
  EXPECT_FALSE(app->HasTable("notes")) << "removed with deleteMissing";
  EXPECT_FALSE(app->HasTable("users")) << "the default users collection is no system collection";
  EXPECT_TRUE(app->HasTable("posts"));
  // None of these is in the imported list either, yet they must outlive deleteMissing because they
  // are system collections.
  for (const char* system : {"_superusers", "_mfas", "_otps", "_externalAuths", "_authOrigins"}) {
    EXPECT_TRUE(app->FindCachedCollectionByNameOrId(system)) << system << " is a system collection";
  }
}

// The cases fail at three stages: binding the body, validating the form, and the import itself.
// The message tells which stage refused, and data.collections is filled only by the last two.
TEST_F(CollectionApiTest, RefusedImports) {
  build();
  const struct {
    const char* name;
    std::string body;
    std::string contentType;
    int wantStatus;
    std::string wantMessage;
    std::string wantCode;  // of data.collections
  } cases[] = {
      {"no collections", "{}", "application/json", 400, "An error occurred while validating the submitted data.",
       "validation_required"},
      {"empty list", R"({"collections":[]})", "application/json", 400,
       "An error occurred while validating the submitted data.", "validation_required"},
      {"not a list", R"({"collections":5})", "application/json", 400,
       "An error occurred while loading the submitted data.", ""},
      {"plain text", "collections", "text/plain", 400, "Unsupported Content-Type.", ""},
      {"invalid definition", R"({"collections":[{"name":"bad name!"}]})", "application/json", 400,
       "Failed to import collections.", "validation_collections_import_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send("PUT", "/api/collections/import", c.body, superuserToken, c.contentType);
    EXPECT_EQ(res.code, c.wantStatus) << res.body;
    EXPECT_EQ(text(res.body, "message"), c.wantMessage);
    if (c.wantCode.empty()) {
      // Comparing with an empty map also proves that "data" is present as an object, which a check
      // for null would not.
      EXPECT_EQ(at(res.body, "data"), Any(Any::Map{})) << res.body;
    } else {
      EXPECT_EQ(text(res.body, "data.collections.code"), c.wantCode) << res.body;
    }
  }
  // Asks both lookups, because a definition could be rolled back in the database and still linger
  // in the cache.
  EXPECT_FALSE(app->FindCollectionByNameOrId("bad name!"));
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("bad name!")) << "the cache forgets what the rollback undid";
}

// Fetches the templates twice to tell what is fixed from what is random: ids and names must be
// blank, while the auth indexes have to differ.
TEST_F(CollectionApiTest, ScaffoldsAreBlankTemplates) {
  build();
  auto first = admin("GET", "/api/collections/meta/scaffolds");
  auto second = admin("GET", "/api/collections/meta/scaffolds");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body.rfind("{\"auth\":{", 0), 0u) << "keyed auth, base, view";
  for (const char* type : {"auth", "base", "view"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(text(first.body, std::string(type) + ".id"), "");
    EXPECT_EQ(text(first.body, std::string(type) + ".name"), "");
    EXPECT_EQ(text(first.body, std::string(type) + ".type"), type);
  }
  // Addressed by position, so this fixes the order of the default fields and not merely their
  // presence.
  EXPECT_EQ(text(first.body, "base.fields.0.name"), "id");
  EXPECT_EQ(text(first.body, "auth.fields.1.name"), "password");
  const Any firstIndexes = at(first.body, "auth.indexes");
  ASSERT_TRUE(firstIndexes.isList());
  EXPECT_FALSE(firstIndexes.asList().empty());
  // The index names derive from ten random characters out of 36, so two equal lists by chance are
  // practically ruled out.
  EXPECT_NE(firstIndexes, at(second.body, "auth.indexes")) << "index names carry a fresh random id";
  auto list = app->FindAllCollections();
  ASSERT_TRUE(list);
  // The templates have empty names, so a collection without a name in this list would mean that
  // the route had saved one.
  for (const auto& c : *list) EXPECT_FALSE(c->Name.empty()) << "nothing stored";
}

TEST_F(CollectionApiTest, DryRunOfAViewQuery) {
  // Two users are fewer than the sample size of 10, so the sample must hold both of them.
  createAuthRecord("users", "ann@example.com");
  createAuthRecord("users", "bob@example.com");
  build();
  auto res = admin("POST", "/api/collections/meta/dry-run-view", R"({"query":"select id, email from users"})");
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(text(res.body, "fields.0.name"), "id");
  EXPECT_EQ(text(res.body, "fields.1.name"), "email");
  ASSERT_TRUE(at(res.body, "sample").isList());
  EXPECT_EQ(at(res.body, "sample").asList().size(), 2u);
  // The query has no ORDER BY, so the rows may come in either order; a set compares them without
  // relying on it.
  std::set<std::string> emails;
  for (int i = 0; i < 2; ++i) emails.insert(text(res.body, "sample." + std::to_string(i) + ".email"));
  EXPECT_EQ(emails, (std::set<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_FALSE(app->HasTable("users_view"));

  const struct {
    const char* name;
    std::string body;
    std::string wantMessagePrefix;
    std::string wantCode;  // of data.query
  } refused[] = {
      {"unknown table", R"({"query":"select id from nope"})", "Invalid view query. Raw error: \n", ""},
      {"no id column", R"({"query":"select email from users"})", "Invalid view query. Raw error: \n", ""},
      {"no query", "{}", "An error occurred while validating the submitted data.", "validation_required"},
      {"query too long", R"({"query":")" + std::string(5001, 'a') + "\"}",
       "An error occurred while validating the submitted data.", "validation_length_too_long"},
  };
  // Only the start of the message is compared, since an invalid query is followed by the raw error
  // text. The 5001 letters are one more than the limit and fail in validation, so they report a
  // code and not a raw error.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto bad = admin("POST", "/api/collections/meta/dry-run-view", c.body);
    EXPECT_EQ(bad.code, 400) << bad.body;
    EXPECT_EQ(text(bad.body, "message").rfind(c.wantMessagePrefix, 0), 0u) << bad.body;
    if (c.wantCode.empty()) {
      EXPECT_EQ(at(bad.body, "data"), Any(Any::Map{}));
    } else {
      EXPECT_EQ(text(bad.body, "data.query.code"), c.wantCode);
    }
  }
}

TEST_F(CollectionApiTest, ListFiltersAndSortsOnTheAllowedFields) {
  build();
  ASSERT_TRUE(createCollection(R"({"name":"alpha"})"));
  ASSERT_TRUE(createCollection(R"({"name":"beta","type":"auth"})"));

  // Decoded, the filter is system=false && name!='users', which leaves alpha and beta. The total
  // counts both although the page holds one, and the descending sort puts beta first.
  auto res = admin("GET", "/api/collections?filter=system%3Dfalse%20%26%26%20name!%3D%27users%27&sort=-name&perPage=1");
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(at(res.body, "totalItems"), Any(2.0)) << res.body;
  EXPECT_EQ(at(res.body, "perPage"), Any(1.0));
  EXPECT_EQ(text(res.body, "items.0.name"), "beta");

  res = admin("GET", "/api/collections?filter=name%3D%27alpha%27&skipTotal=1");
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(text(res.body, "items.0.name"), "alpha");
  // With skipTotal the count is not given, and -1 stands in its place so that it cannot be read as
  // "no matches".
  EXPECT_EQ(at(res.body, "totalItems"), Any(-1.0));

  // A field outside the allowed list in a filter, one in a sort, and "%28", a lone opening bracket
  // that does not parse. All three fail inside the provider and share one general message.
  for (const char* query : {"filter=viewQuery%3D%27x%27", "sort=fields", "filter=%28"}) {
    SCOPED_TRACE(query);
    auto bad = admin("GET", std::string("/api/collections?") + query);
    EXPECT_EQ(bad.code, 400);
    EXPECT_EQ(text(bad.body, "message"), "Something went wrong while processing your request.");
  }
}

// Covers three things a handler can do: change a single collection, change the collections of a
// list, and refuse the request by returning an error without calling Next.
TEST_F(CollectionApiTest, HooksSeeAndChangeTheRequest) {
  build();
  app->OnCollectionViewRequest().BindFunc([](core::CollectionRequestEvent& e) {
    e.Collection->Name = "renamed-by-hook";
    return e.Next();
  });
  auto viewed = admin("GET", "/api/collections/users");
  EXPECT_EQ(text(viewed.body, "name"), "renamed-by-hook");
  // The view handler renamed the event's collection, so this would fail if the event held the
  // cached object and not a copy of it.
  EXPECT_EQ(collection("users")->Name, "users") << "the cached collection is not the event's";

  app->OnCollectionsListRequest().BindFunc([](core::CollectionsListRequestEvent& e) {
    // Runs after the query, so the filter still matches "users" and only the answer shows
    // "users!".
    for (auto& c : e.Collections) c->Name += "!";
    return e.Next();
  });
  auto listed = admin("GET", "/api/collections?filter=name%3D%27users%27");
  EXPECT_EQ(text(listed.body, "items.0.name"), "users!") << "the page shows the event's collections";

  app->OnCollectionDeleteRequest().BindFunc([](core::CollectionRequestEvent&) -> Status {
    // Next is not called, so the step that deletes is never reached, and the handler's own 403
    // goes to the client as it is.
    return fail(router::NewForbiddenError("Not today."));
  });
  ASSERT_TRUE(createCollection(R"({"name":"keep"})"));
  auto refused = admin("DELETE", "/api/collections/keep");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(text(refused.body, "message"), "Not today.");
  EXPECT_TRUE(app->HasTable("keep"));
}

TEST_F(CollectionApiTest, AnswerWaitsForTheHandlersTransaction) {
  build();
  // A handler runs the save inside its own transaction and then fails: the
  // transaction rolls back, so no success answer may have gone out.
  app->OnCollectionCreateRequest().BindFunc([](core::CollectionRequestEvent& e) -> Status {
    // Kept so that the request can get its own app back once the transaction is over.
    const auto original = e.Req->App;
    auto st = original->RunInTransaction([&](core::App& tx) -> Status {
      // From here on the request works on the transaction: saveCollection reads Req->App, so the
      // save joins it and the success answer waits for it. The cast is needed to reach
      // shared_from_this and relies on the transaction's app being a BaseApp.
      e.Req->App = static_cast<core::BaseApp&>(tx).shared_from_this();
      // Next runs the real save, which succeeds; the error returned after it is what makes the
      // transaction roll back.
      QS_TRY(e.Next());
      return fail(router::NewBadRequestError("Changed my mind."));
    });
    // Restored before returning, so nothing later in the request uses the app of a finished
    // transaction.
    e.Req->App = original;
    return st;
  });
  auto res = admin("POST", "/api/collections", R"({"name":"undone"})");
  EXPECT_EQ(res.code, 400);
  // The whole body is compared: had the 200 answer slipped out before the rollback, the created
  // collection would show up here.
  EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"Changed my mind.\",\"status\":400}\n");
  EXPECT_FALSE(app->HasTable("undone"));
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("undone"));
}

}  // namespace
}  // namespace qs::apis
