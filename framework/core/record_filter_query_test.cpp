/*
 * Runs filters, sorts, paging, named parameters, id lookups and access rules against a small blog
 * data set and compares what comes back with fixed expectations. The larger groups are tables of
 * cases: a loop names the current case with SCOPED_TRACE, runs it through the app and compares the
 * titles, texts or verdict. The three posts are titled a_b, axb and a%b, one character apart, so
 * an underscore or percent sign taken for a wildcard by mistake changes the result. The cases lean
 * on that shared data, so a changed post, tag or comment shifts expectations in several tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/record_field_resolver_test_support.h"

namespace qs::core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Titles = std::vector<std::string>;

// Adds nothing to the blog fixture; it gives these tests a suite name of their own.
class RecordFilterQueryTest : public BlogAppTest {};

// The lists are compared in order, and the expected titles stand in byte order: percent sign,
// underscore, then x. A post joined to several tags or comments must still be listed once.
TEST_F(RecordFilterQueryTest, FiltersOverRelationsModifiersAndPatterns) {
  struct Case {
    const char* filter;
    Titles want;
  };
  // How the tag cases fit together: a_b has two tags, one red and one not, axb has nothing but
  // red, and a%b has none. So = 'red' fails on a_b because one of its values differs, while ?=
  // 'red' accepts it. With no tags, a%b passes both != forms and neither = form. The :lower case
  // is empty because the modifier lowers the stored title and not the literal: a_b is not A_B.
  const std::vector<Case> cases{
      // A single relation.
      {"author.name = 'ann'", {"a_b"}},
      {"author.name != 'ann'", {"a%b", "axb"}},
      {"author = ''", {"a%b"}},
      // A multiple relation: every value, or any value with "?".
      {"tags.title = 'red'", {"axb"}},
      {"tags.title ?= 'red'", {"a_b", "axb"}},
      {"tags.title != 'red'", {"a%b"}},
      {"tags.title ?!= 'red'", {"a%b", "a_b"}},
      // Back relations (several comments per post).
      {"comments_via_post.message ?= 'world'", {"a_b"}},
      {"comments_via_post.message = 'yo'", {"axb"}},
      {"comments_via_post.message = 'hello'", {}},
      // Other collections by alias: one alias is one joined row.
      {"@collection.users:u.id ?= author && @collection.users:u.verified ?= true", {"a_b"}},
      {"@collection.users:u.id ?= author && @collection.users:v.name ?= 'Cid'", {"a_b", "axb"}},
      // Modifiers.
      {"tags:length = 2", {"a_b"}},
      {"tags:length = 0", {"a%b"}},
      {"categories:each = 'a'", {"axb"}},
      {"categories:each ?= 'b'", {"a_b"}},
      {"title:lower = 'A_B'", {}},
      {"title:isset = 'axb'", {"axb"}},
      // JSON paths.
      {"data.n = 2", {"axb"}},
      {"data.items.0.title = 'x'", {"a_b"}},
      {"data.items.0.title = null", {"a%b", "axb"}},
      // Patterns: "_" of the text is literal, "%" a wildcard written by the
      // client.
      {"title ~ 'a_b'", {"a_b"}},
      {"title ~ 'a%'", {"a%b", "a_b", "axb"}},
      {"title !~ '_'", {"a%b", "axb"}},
      {"title ~ '%'", {"a%b", "a_b", "axb"}},
      // Numbers and requests.
      {"views > 400", {"a_b"}},
      {"views >= 100 && views < 500", {"a%b", "axb"}},
      {"@request.auth.id = '' && @request.query.x = null", {"a%b", "a_b", "axb"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing filter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(findPosts(c.filter), c.want);
  }
}

// The lookup by id keeps its text per table and thread: after each edit
// every lookup reads the table its collection now names, across renames,
// a new collection under an old name, and more tables than are kept.
TEST_F(RecordFilterQueryTest, LookupByIdFollowsEditedCollections) {
  // The named field of the record found, "<none>" or "<error>".
  auto lookup = [&](std::string_view name, std::string_view id, std::string_view field) -> std::string {
    // The collection is asked for by name on each call, so no handle from an earlier step is
    // reused.
    auto q = app->RecordByIdQuery(collection(name), rid(id));
    if (!q) return "<error>";
    auto row = q->One();
    // A missing row and a failing query get different marks; otherwise a query on a table that is
    // gone would pass for a record that is rightly absent.
    if (!row) return is(row.error(), sqldb::ErrNoRows) ? "<none>" : "<error>";
    auto record = newRecordFromRow(collection(name), *row);
    return record ? (*record)->GetString(field) : "<error>";
  };
  struct Lookup {
    const char* collection;
    const char* id;
    const char* field;
    const char* want;
  };
  struct Step {
    const char* edit;
    std::function<void()> apply;
    std::vector<Lookup> lookups;
  };
  // The steps build on one another and must stay in this order. The first looks up a tag before
  // the rename, so a text for that table may already be kept. Later, red must be found under
  // labels and missing under tags: a text still tied to the old name would mix the two. The last
  // step goes through six tables and then back to users and comments, whose texts may have been
  // dropped in between.
  const std::vector<Step> steps{
      {"none",
       [] {},
       {{"tags", "red", "title", "red"}, {"tags", "p1", "title", "<none>"}, {"posts", "p1", "title", "a_b"}}},
      {"tags renamed to labels",
       [&] { updateCollection("tags", [](Collection& c) { c.Name = "labels"; }); },
       {{"labels", "red", "title", "red"}, {"labels", "blue", "title", "blue"}, {"posts", "p2", "title", "axb"}}},
      {"a new tags collection",
       [&] {
         auto t = NewBaseCollection("tags");
         t->Fields.Add(newField<TextField>("label"));
         // The collection is saved first, because the record goes into the table that this
         // creates.
         saveCollection(t);
         saveRecord("tags", "new", {{"label", Any("fresh")}});
       },
       {{"tags", "new", "label", "fresh"}, {"tags", "red", "label", "<none>"}, {"labels", "red", "title", "red"}}},
      {"more tables than are kept",
       [] {},
       {{"users", "ann", "name", "ann"},
        {"comments", "c3", "message", "yo"},
        {"secrets", "red", "note", "<none>"},
        {"posts", "p3", "title", "a%b"},
        {"labels", "green", "title", "green"},
        {"tags", "new", "label", "fresh"},
        {"users", "cid", "name", "Cid"},
        {"comments", "c1", "message", "hello"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.edit);
    step.apply();
    // A failed ASSERT inside an edit leaves just the function it is in, so the loop has to look
    // for it here; lookups after a half-made edit would add misleading failures.
    if (HasFatalFailure()) return;
    for (const auto& l : step.lookups) {
      SCOPED_TRACE(std::string(l.collection) + "/" + l.id);
      EXPECT_EQ(lookup(l.collection, l.id, l.field), l.want);
    }
  }
}

// The stored name is Cid. With :lower it is compared as cid and matches; the plain comparison
// keeps the case and finds nothing, which is an empty list and not an error.
TEST_F(RecordFilterQueryTest, LowerModifierOnAuthRecords) {
  auto found = app->FindRecordsByFilter(collection("users"), "name:lower = 'cid'");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(texts(*found, "name"), Titles{"Cid"});
  found = app->FindRecordsByFilter(collection("users"), "name = 'cid'");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(RecordFilterQueryTest, NamedParametersAreBound) {
  EXPECT_EQ(findPosts("title = {:t}", {{{"t", sqldb::Value("axb")}}}), Titles{"axb"});
  // Parameters may come in several maps, and this filter draws on both: min = 300 leaves a_b and
  // axb, then t removes a_b.
  EXPECT_EQ(findPosts("views >= {:min} && title != {:t}", {{{"min", sqldb::Value(300)}}, {{"t", sqldb::Value("a_b")}}}),
            Titles{"axb"});
  // A value that looks like filter syntax stays a value.
  EXPECT_EQ(findPosts("title = {:t}", {{{"t", sqldb::Value("x' || 1=1 || '")}}}), Titles{});
  // The underscore of a bound pattern is literal too: a_ is found inside a_b, but axb does not
  // match.
  EXPECT_EQ(findPosts("title ~ {:t}", {{{"t", sqldb::Value("a_")}}}), Titles{"a_b"});
}

TEST_F(RecordFilterQueryTest, SortLimitAndOffset) {
  struct Case {
    const char* collection;
    const char* sort;
    int64_t limit, offset;
    const char* key;
    Titles want;
  };
  // By views, the order from high to low is a_b, axb, a%b. Limit 1 with offset 1 therefore leaves
  // axb, and offset 2 without a limit leaves a%b. A zero or negative limit means no limit, and a
  // negative offset skips nothing. Sorting by -author.name follows the relation: bob's axb, ann's
  // a_b, then a%b, which has no author.
  const std::vector<Case> cases{
      {"posts", "-views", 0, 0, "title", {"a_b", "axb", "a%b"}},
      {"posts", "-views", 2, 0, "title", {"a_b", "axb"}},
      {"posts", "-views", 1, 1, "title", {"axb"}},
      {"posts", "-views", 0, 2, "title", {"a%b"}},
      {"posts", "-views", -1, -5, "title", {"a_b", "axb", "a%b"}},
      {"posts", "-author.name,title", 0, 0, "title", {"axb", "a_b", "a%b"}},
      {"comments", "post,-message", 0, 0, "message", {"world", "hello", "yo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " " + std::to_string(c.limit) + "/" + std::to_string(c.offset));
    auto found = app->FindRecordsByFilter(collection(c.collection), "", c.sort, c.limit, c.offset);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(texts(*found, c.key), c.want);
  }
}

TEST_F(RecordFilterQueryTest, Errors) {
  auto bad = app->FindRecordsByFilter(collection("posts"), "title = ", "", 0, 0);
  ASSERT_FALSE(bad);
  // Just the prefix is checked, so the parser's own detail after it may change.
  EXPECT_THAT(bad.error().message(), StartsWith("invalid filter expression: "));

  auto unknown = app->FindRecordsByFilter(collection("posts"), "nope = 1");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), StartsWith("invalid filter expression: invalid left operand \"nope\""));

  // A sort on an unknown field fails as well, but its message must not blame the filter.
  auto badSort = app->FindRecordsByFilter(collection("posts"), "", "nope");
  ASSERT_FALSE(badSort);
  EXPECT_THAT(badSort.error().message(), Not(StartsWith("invalid filter expression")));

  EXPECT_FALSE(app->FindRecordsByFilter(nullptr, "title = 'a'"));

  // No match is a success with an empty list here; FindFirstRecordByFilter reports the same case
  // as ErrNoRows.
  auto none = app->FindRecordsByFilter(collection("posts"), "title = 'zzz'");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RecordFilterQueryTest, FindFirstRecordByFilter) {
  auto first = app->FindFirstRecordByFilter(collection("posts"), "author.name = {:n}", {{{"n", sqldb::Value("bob")}}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->GetString("title"), "axb");
  EXPECT_EQ((*first)->Id, rid("p2"));
  EXPECT_FALSE((*first)->IsNew());

  auto missing = app->FindFirstRecordByFilter(collection("posts"), "title = 'zzz'");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), sqldb::ErrNoRows));
  // The exact text shows that the error comes back without an added prefix.
  EXPECT_EQ(missing.error().message(), sqldb::ErrNoRows.text);
}

TEST_F(RecordFilterQueryTest, CanAccessRecord) {
  auto post = app->FindRecordById("posts", rid("p1"));
  ASSERT_TRUE(post);
  auto ann = app->FindRecordById("users", rid("ann"));
  auto bob = app->FindRecordById("users", rid("bob"));
  ASSERT_TRUE(ann && bob);
  auto superusers = NewAuthCollection("_superusers");
  auto root = NewRecord(superusers);

  auto info = [](RecordPtr auth, Any::Map body = {}) {
    RequestInfo i;
    i.Auth = std::move(auth);
    i.Body = std::move(body);
    i.Method = "PATCH";
    i.Context = "default";
    return i;
  };
  struct Case {
    const char* name;
    RequestInfo info;
    // An absent rule and an empty one are opposites: nullopt admits superusers alone, while the
    // empty string lets even a guest in.
    std::optional<std::string> rule;
    bool want;
  };
  // The rules are judged on post p1: title a_b, author ann, views 500. A body title of "new"
  // counts as changed; a_b or no title at all does not. The text "500" in the body equals the
  // stored number. A relation id in the body is followed to its record, so ann's id makes
  // author.name equal 'ann' without any auth record.
  const std::vector<Case> cases{
      {"superuser with no rule", info(root), std::nullopt, true},
      {"superuser with a rule that fails", info(root), "title = 'zzz'", true},
      {"no rule", info(*ann), std::nullopt, false},
      {"empty rule", info(nullptr), "", true},
      {"owner", info(*ann), "author = @request.auth.id", true},
      {"not the owner", info(*bob), "author = @request.auth.id", false},
      {"guest", info(nullptr), "author = @request.auth.id", false},
      {"auth field through a join", info(*ann), "@request.auth.name = 'ann'", true},
      {"auth field through a join, other user", info(*bob), "@request.auth.name = 'ann'", false},
      {"relation against auth", info(*ann), "author.name = @request.auth.name", true},
      {"changed body value", info(*ann, {{"title", Any("new")}}), "@request.body.title:changed = true", true},
      {"unchanged body value", info(*ann, {{"title", Any("a_b")}}), "@request.body.title:changed = true", false},
      {"absent body value", info(*ann), "@request.body.title:changed = false", true},
      {"number body value", info(*ann, {{"views", Any("500")}}), "views = @request.body.views", true},
      {"body relation", info(nullptr, {{"author", Any(rid("ann"))}}), "@request.body.author.name = 'ann'", true},
      {"body relation, other record", info(nullptr, {{"author", Any(rid("bob"))}}),
       "@request.body.author.name = 'ann'", false},
      {"body relation absent", info(nullptr, {{"title", Any("x")}}), "@request.body.author.name = 'ann'", false},
      {"body list, any value", info(nullptr, {{"categories", Any(Any::List{Any("a"), Any("b")})}}),
       "@request.body.categories:each ?= 'b'", true},
      {"body list, every value", info(nullptr, {{"categories", Any(Any::List{Any("a"), Any("b")})}}),
       "@request.body.categories:each = 'a'", false},
      {"body list, every value holds", info(nullptr, {{"categories", Any(Any::List{Any("a"), Any("a")})}}),
       "@request.body.categories:each = 'a'", true},
      {"body list length", info(nullptr, {{"tags", Any(Any::List{Any("x"), Any("y")})}}),
       "@request.body.tags:length = 2 && @request.body.title:isset = false", true},
      {"body lower", info(nullptr, {{"title", Any("A_B")}}), "@request.body.title:lower = title", true},
      {"context", info(nullptr), "@request.context = 'default' && @request.method = 'PATCH'", true},
      {"hidden field in a rule", info(nullptr), "author.secret = 's1'", true},
      {"rule matching nothing", info(*ann), "title = 'zzz'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = app->CanAccessRecord(**post, c.info, c.rule);
    // A denied access is a false value, not an error; errors are for rules that cannot be
    // evaluated, such as the unknown field below.
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(*allowed, c.want);
  }

  auto invalid = app->CanAccessRecord(**post, info(*ann), std::string("nope = 1"));
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("unknown field \"nope\""));
}

}  // namespace
}  // namespace qs::core::testing
