/*
 * Checks how filter, sort and rule expressions over record collections turn into SQLite queries,
 * by looking both at the generated SQL and at the rows it selects. The usual path is the same
 * throughout: a resolver is made for one collection, an expression is built through it, which
 * records the joins it needs as a side effect, and UpdateQuery then puts those joins on the query
 * before it runs. The allowHidden flag decides whether hidden fields, list rules and e-mail
 * visibility restrict the result, so many cases run the same text with it on and off. The last
 * tests cover the helpers that split modifiers, walk nested values and compile a rule for a draft
 * collection.
 */
#include "framework/core/record_field_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/record_field_resolver_test_support.h"
#include "framework/tools/search/sort.h"

namespace qs::core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Three views of one filter, over the blog data of the base fixture: compile hands back the
// Result, so error tests can read the message; sql gives the text alone; select runs the query and
// gives post titles. Note that allowHidden defaults to true in the first two, so a test of a
// client's filter has to pass false.
class RecordFieldResolverTest : public BlogAppTest {
 protected:
  // The statement (as SQLite gets it: quoted names, "?N" parameters) that
  // a filter over a collection compiles to.
  Result<std::string> compile(std::string_view collectionName, std::string_view filter, bool allowHidden = true,
                              const RequestInfo* info = nullptr) {
    // The collection is looked up on each call, so a rule or index that a test changed just before
    // takes effect here.
    auto c = collection(collectionName);
    QS_ASSIGN_OR_RETURN(auto q, app->RecordQuery(c));
    auto resolver = NewRecordFieldResolver(*app, c, info, allowHidden);
    // Building the expression also fills the resolver's list of joins, so this has to come before
    // UpdateQuery. A parse or resolve error returns from here, and this is the message the error
    // tests read.
    QS_ASSIGN_OR_RETURN(auto expr, search::FilterData(std::string(filter)).BuildExpr(resolver));
    q.AndWhere(expr);
    // Without this step the WHERE clause would name aliases such as `posts_author` that no JOIN
    // defines.
    QS_TRY(resolver.UpdateQuery(q));
    return q.Build().preparedSQL();
  }

  std::string sql(std::string_view collectionName, std::string_view filter, bool allowHidden = true,
                  const RequestInfo* info = nullptr) {
    auto s = compile(collectionName, filter, allowHidden, info);
    // The failure is recorded but the test goes on with an empty string, so the remaining cases of
    // a table still run.
    EXPECT_TRUE(s) << filter << ": " << (s ? "" : s.error().message());
    return s ? *s : std::string();
  }

  // The titles of the posts a filter selects when it is compiled as a
  // client's filter would be (or as trusted text).
  std::vector<std::string> select(std::string_view filter, bool allowHidden, const RequestInfo* info = nullptr) {
    auto c = collection("posts");
    auto q = app->RecordQuery(c);
    // EXPECT is used here because ASSERT returns from a void function only, and this helper
    // returns a value. Hence the explicit checks before each dereference.
    EXPECT_TRUE(q);
    auto resolver = NewRecordFieldResolver(*app, c, info, allowHidden);
    auto expr = search::FilterData(std::string(filter)).BuildExpr(resolver);
    EXPECT_TRUE(expr) << (expr ? "" : expr.error().message());
    // The marker equals no post title, so a failed query cannot pass for one that ran and matched
    // nothing, which gives an empty list.
    if (!q || !expr) return {"<error>"};
    // The order makes the result comparable to a fixed list. Titles compare bytewise: '%' (0x25)
    // comes before '_' (0x5F), which comes before 'x' (0x78), so all three posts read a%b, a_b,
    // axb.
    q->AndWhere(*expr).OrderBy({"posts.title"});
    auto st = resolver.UpdateQuery(*q);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    auto rows = q->All();
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    if (!rows) return {"<error>"};
    auto records = newRecordsFromRows(c, *rows);
    return records ? texts(*records) : std::vector<std::string>{"<error>"};
  }

  static size_t count(const std::string& haystack, std::string_view needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa". The needle used below, "LEFT JOIN", cannot overlap itself, so its
    // count is the number of joins.
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
  }
};

// Each case names fragments the SQL must hold and fragments it must not. Fragments leave the rest
// of the statement free to change, but a renamed alias breaks them.
TEST_F(RecordFieldResolverTest, JoinsAndSubqueriesOfRelationPaths) {
  struct Case {
    const char* name;
    const char* collection;
    const char* filter;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  // Expected parameters end in a bare "?", which is a prefix of SQLite's "?1", "?2", so the
  // numbering does not matter. An alias is the path so far plus the next step: `posts` and
  // `author` give `posts_author`. The `__mm_` aliases belong to the NOT EXISTS subquery, which
  // checks that no reached row breaks the condition; the `?=` form is content with one match and
  // has none. In JSON paths a numeric step becomes an array index, so data.items.0.title reads
  // '$.items[0].title'.
  const std::vector<Case> cases{
      {"single relation joins its target",
       "posts",
       "author.name = 'ann'",
       {"SELECT DISTINCT", "LEFT JOIN `users` `posts_author` ON `posts_author`.`id` = `posts`.`author`",
        "`posts_author`.`name` = ?"},
       {"NOT EXISTS"}},
      {"the id of a single relation is its own column",
       "posts",
       "author.id = 'x'",
       {"`posts`.`author` = ?"},
       {"JOIN", "DISTINCT"}},
      {"multiple relation: json_each join and an every-value subquery",
       "posts",
       "tags.title = 'red'",
       {"LEFT JOIN json_each(CASE WHEN iif(json_valid(`posts`.`tags`)", "`__je_posts_tags`",
        "LEFT JOIN `tags` `posts_tags` ON `posts_tags`.`id` = `__je_posts_tags`.`value`", "NOT EXISTS",
        "FROM `posts` `__mm_posts`", "`__mm_posts_tags_je`", "`tags` `__mm_posts_tags` ON",
        "`__mm_posts`.`id` = `posts`.`id`"},
       {}},
      {"any-of form has no subquery", "posts", "tags.title ?= 'red'", {"`posts_tags`.`title` = ?"}, {"NOT EXISTS"}},
      {"back relation without a unique index matches several rows",
       "posts",
       "comments_via_post.message = 'hello'",
       {"LEFT JOIN `comments` `posts_comments_via_post` ON `posts_comments_via_post`.`post` = `posts`.`id`",
        "NOT EXISTS", "`comments` `__mm_posts_comments_via_post`"},
       {}},
      {"named @collection join",
       "posts",
       "@collection.users:u.email ?= 'x'",
       {"LEFT JOIN `users` `__collection_alias_u`", "`__collection_alias_u`.`email` = ?"},
       {}},
      {"unnamed @collection join", "posts", "@collection.users.email ?= 'x'", {"`users` `__collection_users`"}, {}},
      {"json path", "posts", "data.items.0.title = 'x'", {"'$.items[0].title'", "json_valid(`posts`.`data`)"}, {}},
      {"json index path", "posts", "data.0 = 1", {"'$[0]'"}, {}},
      {"json value compares with IS", "posts", "data = null", {"IS NULL"}, {"COALESCE"}},
      {":length of a multi field", "posts", "tags:length > 1", {"json_array_length(CASE WHEN"}, {}},
      {":length of a plain field is the column", "posts", "title:length > 1", {"`posts`.`title` > ?"},
       {"json_array_length"}},
      {":each of a multi field", "posts", "categories:each = 'a'",
       {"`__je_posts_categories`.`value` = ?", "`__je___mm_posts_categories`"}, {}},
      {":lower", "posts", "title:lower = 'x'", {"LOWER(`posts`.`title`) = ?"}, {}},
      {"two identifiers through one relation share one join",
       "posts",
       "author.name = 'a' && author.email = 'b'",
       {"`posts_author`.`name`"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = sql(c.collection, c.filter);
    for (const auto& part : c.contains) EXPECT_THAT(s, HasSubstr(part));
    for (const auto& part : c.absent) EXPECT_THAT(s, Not(HasSubstr(part)));
  }
  // Substring checks cannot tell one join from two, so the joins are counted: both identifiers go
  // through `author` and must reuse `posts_author`.
  EXPECT_EQ(count(sql("posts", "author.name = 'a' && author.email = 'b'"), "LEFT JOIN"), 1u);
}

TEST_F(RecordFieldResolverTest, UniqueIndexOnTheBackRelationFieldDropsTheSubquery) {
  // The unique index needs one comment per post.
  auto c2 = app->FindRecordById("comments", rid("c2"));
  ASSERT_TRUE(c2);
  // Must precede the new index: while the post a_b still has two comments, a unique index on
  // `post` cannot be built.
  ASSERT_TRUE(app->Delete(*c2));
  updateCollection("comments", [](Collection& c) { c.AddIndex("idx_comments_post", true, "`post`", ""); });

  // With the unique index a post has at most one comment, so "every value matches" and "some value
  // matches" mean the same. The join stays, since the message is still read through it.
  const std::string s = sql("posts", "comments_via_post.message = 'hello'");
  EXPECT_THAT(s, HasSubstr("`posts_comments_via_post`"));
  EXPECT_THAT(s, Not(HasSubstr("NOT EXISTS")));
  EXPECT_EQ(select("comments_via_post.message = 'hello'", true), std::vector<std::string>{"a_b"});
}

TEST_F(RecordFieldResolverTest, EmailOfAnAuthCollectionNeedsVisibilityForUntrustedFilters) {
  // The `__cf` ending marks aliases made while allowHidden is off. It keeps restricted joins apart
  // from unrestricted ones over the same path, as the same filter with the flag on uses plain
  // `posts_author`.
  EXPECT_THAT(sql("posts", "author.email = 'x'", false), HasSubstr("`posts_author__cf`.`emailVisibility` = TRUE"));
  EXPECT_THAT(sql("posts", "author.email = 'x'", true), Not(HasSubstr("emailVisibility")));
  // ann shows her address, bob does not.
  EXPECT_EQ(select("author.email = 'ann@example.com'", false), std::vector<std::string>{"a_b"});
  // An empty list, not the error marker: the filter compiles and runs, it merely matches nothing.
  // So a client gets the same answer for a hidden address as for one nobody has.
  EXPECT_EQ(select("author.email = 'bob@example.com'", false), std::vector<std::string>{});
  EXPECT_EQ(select("author.email = 'bob@example.com'", true), std::vector<std::string>{"axb"});
}

// A sort by an e-mail address that its owner keeps hidden sorts it as NULL
// for everyone but superusers and the owner, so that a reader cannot place
// it between addresses of their own.
TEST_F(RecordFieldResolverTest, SortByHiddenEmailSortsAsNull) {
  auto bob = app->FindRecordById("users", rid("bob"));
  ASSERT_TRUE(bob);
  RequestInfo asBob;
  // Makes bob the owner, which the cases with &asBob rely on; a null info stands for a guest.
  asBob.Auth = *bob;
  struct Case {
    const char* name;
    const char* collection;
    const char* sort;
    bool allowHidden;
    const RequestInfo* info;
    std::vector<std::string> want;  // names of users, titles of posts
  };
  // SQLite sorts NULL before other values, and `name` or `title` settles ties. For a guest only
  // ann's address counts, so Cid and bob tie on NULL and come first, "Cid" before "bob" because
  // uppercase sorts lower. Descending puts ann first and leaves the tie as it was. For bob only
  // Cid's is NULL, giving Cid, ann, bob. Through the relation, the post without an author and the
  // one by a hidden author tie in the same way.
  const Case cases[] = {
      {"superuser", "users", "email", true, nullptr, {"ann", "bob", "Cid"}},
      {"guest", "users", "email,name", false, nullptr, {"Cid", "bob", "ann"}},
      {"guest, descending", "users", "-email,name", false, nullptr, {"ann", "Cid", "bob"}},
      {"guest, lower", "users", "email:lower,name", false, nullptr, {"Cid", "bob", "ann"}},
      {"owner sees their own", "users", "email,name", false, &asBob, {"Cid", "ann", "bob"}},
      {"through a relation", "posts", "author.email,title", false, nullptr, {"a%b", "axb", "a_b"}},
      {"through a relation, owner", "posts", "author.email,title", false, &asBob, {"a%b", "a_b", "axb"}},
      {"through a relation, superuser", "posts", "author.email,title", true, nullptr, {"a%b", "a_b", "axb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto col = collection(c.collection);
    auto q = app->RecordQuery(col);
    ASSERT_TRUE(q);
    auto resolver = NewRecordFieldResolver(*app, col, c.info, c.allowHidden);
    // One set of parameters is shared by all sort keys. A key may need a bound value of its own,
    // such as the reader's id when ownership is checked, so the set is bound only after the last
    // key is built.
    sqldb::Params params;
    for (const auto& field : search::ParseSortFromString(c.sort)) {
      auto expr = field.BuildExpr(resolver, &params);
      ASSERT_TRUE(expr) << expr.error().message();
      q->AndOrderBy({*expr});
    }
    q->AndBind(params);
    // Needed for the relation cases, whose ORDER BY names the alias of a joined author.
    ASSERT_TRUE(resolver.UpdateQuery(*q));
    auto rows = q->All();
    ASSERT_TRUE(rows) << rows.error().message();
    auto records = newRecordsFromRows(col, *rows);
    ASSERT_TRUE(records);
    EXPECT_EQ(texts(*records, std::string_view(c.collection) == "users" ? "name" : "title"), c.want);
  }
  // Without a place for the owner's parameter the sort is refused rather
  // than leak.
  auto resolver = NewRecordFieldResolver(*app, collection("users"), &asBob, false);
  // BuildExpr gets no params here, while the reader is logged in and the flag is off, so the
  // ownership check would need a parameter that has nowhere to go.
  const search::SortField byEmail{"email", "ASC"};
  EXPECT_FALSE(byEmail.BuildExpr(resolver));
}

TEST_F(RecordFieldResolverTest, Errors) {
  struct Case {
    const char* collection;
    const char* filter;
    bool allowHidden;
    const char* message;
  };
  // A step of the form X_via_Y starts from collection X and needs Y to be a relation field of X
  // that points back to the current collection. The cases break this one part at a time: no
  // collection X, no field Y, Y not a relation (message, title), and Y a relation to another
  // collection (posts.tags leads to tags, not users). The cases with the flag off reach a hidden
  // field directly, a hidden field through a relation, and a collection that only superusers may
  // list.
  const std::vector<Case> cases{
      {"posts", "nope = 1", true, "unknown field \"nope\""},
      {"posts", "title.x = 1", true, "field \"title\" is not a valid relation"},
      {"posts", "title:bogus = 1", true, "unknown modifier in \"title:bogus\""},
      {"posts", "nope_via_post.message = 1", true, "failed to load back relation field \"nope_via_post\" collection"},
      {"posts", "comments_via_nope.message = 1", true, "missing back relation field \"nope\""},
      {"posts", "comments_via_message.id = 1", true, "invalid back relation field \"message\""},
      {"posts", "tags_via_title.id = 1", true, "invalid back relation field \"title\""},
      {"users", "posts_via_tags.id = 1", true, "invalid collection reference of a back relation field \"tags\""},
      {"posts", "whatever.id = 1", true, "failed to resolve field \"whatever\""},
      {"posts", "@collection.nope.id = 1", true, "failed to load collection \"nope\" from field path"},
      {"posts", "@collection.users = 1", true, "failed to resolve field \"@collection.users\""},
      {"posts", "@request.method:lower = 1", true, "failed to resolve field \"@request.method:lower\""},
      {"posts", "author.secret = 'x'", false, "non-filterable field \"secret\""},
      {"users", "secret = 'x'", false, "non-filterable field \"secret\""},
      {"posts", "secret.note = 'x'", false,
       "\"secrets\" fields can be accessed only when allowHiddenFields is enabled or by superusers"},
      {"posts", "title = 'a' && ", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto s = compile(c.collection, c.filter, c.allowHidden);
    // ASSERT ends the test at the first case that compiles, since there would be no error to read
    // on the next line.
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.message));
  }
  // Trusted text may read hidden fields and join collections only
  // superusers may list.
  EXPECT_TRUE(compile("posts", "author.secret = 'x' && secret.note = 'x'", true));
}

TEST_F(RecordFieldResolverTest, NestedRelationDepthLimit) {
  auto nodes = NewBaseCollection("nodes");
  nodes->Fields.Add(newField<TextField>("title"));
  // The collection is saved first because a relation field needs the id of its target, and here
  // the target is the collection itself. The field is added in a second step, once that id exists.
  const auto saved = saveCollection(nodes);
  ASSERT_TRUE(saved);
  const std::string id = saved->Id;
  updateCollection("nodes", [&](Collection& c) { c.Fields.Add(relationField("parent", id, 1)); });

  // Gives a filter with the wanted number of relation steps: path(2) is "parent.parent.title =
  // 'x'". Since the relation leads back to its own collection, a path can be made as long as
  // needed.
  auto path = [](int relations) {
    std::string p;
    for (int i = 0; i < relations; ++i) p += "parent.";
    return p + "title = 'x'";
  };
  // Both sides of the limit: six relation steps compile, and the seventh is refused with the name
  // of the field that went too far.
  EXPECT_TRUE(compile("nodes", path(6)));
  auto seven = compile("nodes", path(7));
  ASSERT_FALSE(seven);
  EXPECT_THAT(seven.error().message(), HasSubstr("max nested relations reached for field \"parent\""));
}

TEST_F(RecordFieldResolverTest, RequestIdentifiersWithoutRequestInfoAreNull) {
  // The null pointer is the point of the test: there is no request to read from, which is a
  // different case from a request that lacks a key.
  auto resolver = NewRecordFieldResolver(*app, collection("posts"), nullptr, false);
  for (const char* id : {"@request.auth.id", "@request.auth.name", "@request.auth.nope.deeper", "@request.query.page",
                         "@request.query.page:isset", "@request.body.title", "@request.body.tags:each",
                         "@request.body.title:changed", "@request.context", "@request.headers.x_token"}) {
    SCOPED_TRACE(id);
    auto r = resolver.Resolve(id);
    ASSERT_TRUE(r) << r.error().message();
    // This holds for modifiers too. With a request, :isset of an absent key gives FALSE (see the
    // next test); without one it gives NULL.
    EXPECT_EQ(r->Identifier, "NULL");
    EXPECT_TRUE(r->Params.empty());
  }
  // Even the @request.auth paths leave no join behind, as there is no auth record whose table
  // could be joined.
  EXPECT_TRUE(resolver.joins().empty());
  EXPECT_EQ(select("@request.auth.id = ''", false), (std::vector<std::string>{"a%b", "a_b", "axb"}));
}

TEST_F(RecordFieldResolverTest, StaticRequestValues) {
  RequestInfo info;
  info.Method = "POST";
  info.Context = "default";
  info.Query = {{"empty", ""}};
  info.Headers = {{"x_token", "abc"}};
  // The values are picked by the type of the post field with the same name. "300" for views, a
  // number field, is bound as 300.0, while "30" for title, a text field, stays text. `nested` is
  // no post field and is read by walking the value itself.
  info.Body = {{"views", Any("300")}, {"title", Any("30")}, {"tags", Any(Any::List{Any("a"), Any("b")})},
               {"nested", Any(Any::Map{{"list", Any(Any::List{Any(1), Any(2)})}})}};
  auto resolver = NewRecordFieldResolver(*app, collection("posts"), &info, false);

  struct Case {
    const char* identifier;
    std::string sqlIdentifier;  // "{:?}" for a bound parameter
    sqldb::Value value;
  };
  // Identifiers without "{:?}" are written into the SQL as they stand and carry no parameter; the
  // others bind their value, so text from a request stays out of the statement. `page` is absent
  // from the query, so it reads NULL and its :isset FALSE. The list has two elements: index 1
  // gives 2, index 5 is out of range and gives NULL, and :length of the two tags is the literal 2.
  const std::vector<Case> cases{
      {"@request.query.page", "NULL", {}},
      {"@request.query.page:isset", "FALSE", {}},
      {"@request.query.empty:isset", "TRUE", {}},
      {"@request.query.empty", "{:?}", sqldb::Value("")},
      {"@request.method", "{:?}", sqldb::Value("POST")},
      {"@request.headers.x_token", "{:?}", sqldb::Value("abc")},
      {"@request.headers.x_token:lower", "LOWER({:?})", sqldb::Value("abc")},
      // A text under a number field's name is bound as the number.
      {"@request.body.views", "{:?}", sqldb::Value(300.0)},
      {"@request.body.title", "{:?}", sqldb::Value("30")},
      {"@request.body.tags", "{:?}", sqldb::Value(R"(["a","b"])")},
      {"@request.body.nested.list.1", "{:?}", sqldb::Value(2LL)},
      {"@request.body.nested.list.5", "NULL", {}},
      {"@request.body.tags:length", "2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    auto r = resolver.Resolve(c.identifier);
    ASSERT_TRUE(r) << r.error().message();
    if (c.sqlIdentifier.find("{:?}") == std::string::npos) {
      EXPECT_EQ(r->Identifier, c.sqlIdentifier);
      EXPECT_TRUE(r->Params.empty());
      continue;
    }
    // Exactly one parameter, which also makes the begin() on the next line valid.
    ASSERT_EQ(r->Params.size(), 1u);
    const auto& [name, value] = *r->Params.begin();
    // The resolver picks the parameter's name, so the expected text is completed with it: for a
    // parameter called p, "LOWER({:?})" becomes "LOWER({:p})". This also proves that the
    // placeholder and the parameter agree.
    std::string expected = c.sqlIdentifier;
    expected.replace(expected.find("?"), 1, name);
    EXPECT_EQ(r->Identifier, expected);
    EXPECT_EQ(value, c.value);
  }

  // Modifiers are tied to the kind of value: a header cannot take :length, and :each needs a field
  // that can hold several values, which title is not.
  auto lengthOfHeader = resolver.Resolve("@request.headers.x_token:length");
  ASSERT_FALSE(lengthOfHeader);
  EXPECT_EQ(lengthOfHeader.error().message(), "invalid modifier sequence x_token:length");
  auto eachOfText = resolver.Resolve("@request.body.title:each");
  ASSERT_FALSE(eachOfText);
  EXPECT_EQ(eachOfText.error().message(), "field \"title\" doesn't support multivalue operations");
}

TEST_F(RecordFieldResolverTest, AuthRecordPaths) {
  auto ann = app->FindRecordById("users", rid("ann"));
  ASSERT_TRUE(ann);
  RequestInfo info;
  info.Auth = *ann;
  auto resolver = NewRecordFieldResolver(*app, collection("posts"), &info, false);

  // The basic auth fields come from the request data, without a join.
  auto id = resolver.Resolve("@request.auth.id");
  ASSERT_TRUE(id);
  ASSERT_EQ(id->Params.size(), 1u);
  EXPECT_EQ(id->Params.begin()->second, sqldb::Value(rid("ann")));
  // Checked before other paths are resolved, because joins pile up in this one resolver for the
  // rest of the test.
  EXPECT_TRUE(resolver.joins().empty());

  // Under @request a missing field reads as NULL; other faults still fail.
  for (const char* missing :
       {"@request.auth.nope", "@request.auth.nope_via_post.x", "@request.auth.tags_via_title.x"}) {
    SCOPED_TRACE(missing);
    auto r = resolver.Resolve(missing);
    ASSERT_TRUE(r) << r.error().message();
    // The same kinds of path fail in the Errors test when they start at the collection itself.
    // After @request.auth they do not, so one rule can serve auth records that lack the field.
    EXPECT_EQ(r->Identifier, "NULL");
  }
  auto notRelation = resolver.Resolve("@request.auth.name.x");
  ASSERT_FALSE(notRelation);
  EXPECT_EQ(notRelation.error().message(), "field \"name\" is not a valid relation");

  // Other fields join the auth record's table by its id.
  auto back = resolver.Resolve("@request.auth.posts_via_author.title");
  ASSERT_TRUE(back) << back.error().message();
  // The alias grows step by step from the auth table, and each step has its own `__cf` because the
  // flag is off.
  EXPECT_EQ(back->Identifier, "[[__auth_users__cf_posts_via_author__cf.title]]");
  // Two joins in all, the auth record's table and then its posts. So the paths above that gave
  // NULL or an error left nothing behind in the resolver.
  ASSERT_EQ(resolver.joins().size(), 2u);
  EXPECT_EQ(resolver.joins()[0].TableAlias, "__auth_users__cf");
  EXPECT_EQ(resolver.joins()[1].TableName, "posts");
}

TEST_F(RecordFieldResolverTest, ListRulesOfJoinedCollections) {
  // Only verified users may be listed: bob's posts no longer match through
  // his name for an untrusted filter; trusted text ignores the rule.
  updateCollection("users", [](Collection& c) { c.ListRule = "verified = true"; });
  // ann is verified and bob is not, so with the flag off only ann's post a_b matches, although the
  // filter names both authors.
  EXPECT_EQ(select("author.name = 'ann' || author.name = 'bob'", false), std::vector<std::string>{"a_b"});
  EXPECT_EQ(select("author.name = 'ann' || author.name = 'bob'", true), (std::vector<std::string>{"a_b", "axb"}));
  // An author the reader may not list reads as no author at all: the post
  // is neither held back nor told apart from one without.
  EXPECT_EQ(select("author.name = ''", false), (std::vector<std::string>{"a%b", "axb"}));
  EXPECT_EQ(select("author.name = ''", true), std::vector<std::string>{"a%b"});
  // The rule restricts the join itself, not the query's rows.
  EXPECT_THAT(sql("posts", "author.name != ''", false),
              HasSubstr("ON (`posts_author__cf`.`id` = `posts`.`author`) AND (`posts_author__cf`.`verified` = 1)"));

  // A rule with joins of its own is checked on a second copy of the row,
  // so its joins stay out of the query's.
  updateCollection("users", [](Collection& c) { c.ListRule = "@collection.tags.title ?= name"; });
  const std::string s = sql("posts", "author.name != ''", false);
  // The alias is matched without its closing quote, because what follows the path in the name is
  // up to the resolver.
  EXPECT_THAT(s, HasSubstr("EXISTS (SELECT 1 FROM `users` `__lr_posts_author__cf"));
  EXPECT_THAT(s, HasSubstr("`__collection_tags"));
  // With the closing quote and the space this would be the plain alias, as a filter with the flag
  // on gets it. The rule's own join must carry a different name, so that it cannot clash with a
  // join the filter makes to the same collection.
  EXPECT_THAT(s, Not(HasSubstr("`__collection_tags` ")));
  EXPECT_EQ(count(s, "LEFT JOIN"), 2u);  // the author, and the tags inside the EXISTS
  // No tag is titled like a user, so the rule admits no author and every post reads as having
  // none.
  EXPECT_EQ(select("author.name != ''", false), std::vector<std::string>{});
  EXPECT_EQ(select("author.name = ''", false), (std::vector<std::string>{"a%b", "a_b", "axb"}));

  // An empty rule restricts nothing.
  updateCollection("users", [](Collection& c) { c.ListRule = ""; });
  EXPECT_THAT(sql("posts", "author.name != ''", false), HasSubstr("ON `posts_author__cf`.`id` = `posts`.`author`"));
}

// A filter on a path that reaches several rows holds only when every value
// compares true. Those values are the ones the reader may see: rows the
// joined collection's list rule admits, addresses their owners show. So no
// answer depends on a row or value the reader could not list, whatever the
// guess (each pair of cases below would tell a hidden text by bisection).
TEST_F(RecordFieldResolverTest, EveryValueConditionsSeeOnlyWhatTheReaderMayList) {
  // Room for ten readers makes this a multiple relation, so a filter on it takes the every-value
  // form. The update has to come before the post is loaded and given its readers.
  updateCollection("posts", [&](Collection& c) { c.Fields.Add(relationField("readers", users->Id, 10)); });
  updateCollection("tags", [](Collection& c) { c.ListRule = "title != 'blue'"; });
  updateCollection("comments", [](Collection& c) { c.ListRule = "message != 'world' && message != 'yo'"; });
  // a_b is read by ann, who shows her address, and bob, who does not.
  auto p1 = app->FindRecordById("posts", rid("p1"));
  ASSERT_TRUE(p1);
  (*p1)->Set("readers", Any(Any::List{Any(rid("ann")), Any(rid("bob"))}));
  ASSERT_TRUE(app->Save(*p1));

  struct Case {
    const char* name;
    const char* filter;
    std::vector<std::string> client;   // compiled as a client's filter
    std::vector<std::string> trusted;  // as a rule or a superuser's filter
  };
  const std::vector<Case> cases{
      {"every listed tag is red", "tags.title = 'red'", {"a_b", "axb"}, {"axb"}},
      {"a guess below the hidden address", "readers.email <= 'bob@example.cnz'", {"a_b"}, {}},
      {"a guess above it", "readers.email <= 'bob@example.coz'", {"a_b"}, {"a_b"}},
      {"a guess below the hidden comment", "comments_via_post.message <= 'worla'", {"a_b"}, {}},
      {"a guess above it", "comments_via_post.message <= 'worle'", {"a_b"}, {"a_b"}},
      {"only hidden comments read as none", "comments_via_post.message != 'zz'", {"a%b", "a_b", "axb"},
       {"a%b", "a_b", "axb"}},
      {"a hidden comment matches nothing", "comments_via_post.message = 'yo'", {}, {"axb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.filter);
    EXPECT_EQ(select(c.filter, false), c.client);
    EXPECT_EQ(select(c.filter, true), c.trusted);
  }

  // The cause, in the SQL: the sub-query's own joins carry the rule, and
  // its e-mail values the visibility.
  EXPECT_THAT(sql("posts", "tags.title = 'red'", false),
              HasSubstr("`tags` `__mm_posts_tags` ON (`__mm_posts_tags`.`id` = `__mm_posts_tags_je`.`value`) AND "
                        "(`__mm_posts_tags`.`title` IS NOT ?"));
  EXPECT_THAT(sql("posts", "readers.email = 'x'", false), HasSubstr("AND (`__mm_posts_readers`.`emailVisibility` = TRUE)"));
  // With the flag on the subquery carries no list rule, which is why the blue tag counts there.
  // The fragment above has IS NOT because != is compiled to a comparison that also gives an answer
  // for NULL.
  EXPECT_THAT(sql("posts", "tags.title = 'red'", true), Not(HasSubstr("`__mm_posts_tags`.`title` IS NOT")));
}

// A sort joins what it orders by without holding any row back: a related
// record the reader may not list sorts as NULL, as no related record does.
TEST_F(RecordFieldResolverTest, SortByARelationKeepsEveryRow) {
  updateCollection("users", [](Collection& c) { c.ListRule = "verified = true"; });
  // Runs the sort as select runs a filter, but ties are settled by the sort text itself, hence the
  // ",title" in each call.
  auto sorted = [&](std::string_view sort, bool allowHidden) {
    auto col = collection("posts");
    auto q = app->RecordQuery(col);
    EXPECT_TRUE(q);
    auto resolver = NewRecordFieldResolver(*app, col, nullptr, allowHidden);
    sqldb::Params params;
    for (const auto& field : search::ParseSortFromString(sort)) {
      auto expr = field.BuildExpr(resolver, &params);
      EXPECT_TRUE(expr) << expr.error().message();
      if (expr) q->AndOrderBy({*expr});
    }
    q->AndBind(params);
    EXPECT_TRUE(resolver.UpdateQuery(*q));
    auto rows = q->All();
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return std::vector<std::string>{"<error>"};
    auto records = newRecordsFromRows(col, *rows);
    return records ? texts(*records) : std::vector<std::string>{"<error>"};
  };
  // bob is not verified, so his post axb ties on NULL with a%b, which has no author, and both come
  // before ann's a_b. Descending moves a_b to the front and keeps the tied pair in title order.
  // With the flag on bob's name counts and axb comes last.
  EXPECT_EQ(sorted("author.name,title", false), (std::vector<std::string>{"a%b", "axb", "a_b"}));
  EXPECT_EQ(sorted("-author.name,title", false), (std::vector<std::string>{"a_b", "a%b", "axb"}));
  EXPECT_EQ(sorted("author.name,title", true), (std::vector<std::string>{"a%b", "a_b", "axb"}));
}

// A path that reaches several values for one row gives no order of the
// rows: sorting by it is refused, for every reader.
TEST_F(RecordFieldResolverTest, SortByAMultiValuedPathIsRefused) {
  struct Case {
    const char* sort;
    bool refused;
  };
  // What counts is how many values one post can give, not whether the field holds a list:
  // tags.title yields one title per tag, while tags:length is a single number and plain `tags` is
  // the post's own column.
  const Case cases[] = {
      {"tags.title", true},       {"comments_via_post.message", true}, {"categories:each", true},
      {"author.name", false},     {"tags:length", false},              {"tags", false},
      {"-title", false},
  };
  for (const bool allowHidden : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sort) + (allowHidden ? " (trusted)" : ""));
      auto resolver = NewRecordFieldResolver(*app, collection("posts"), nullptr, allowHidden);
      sqldb::Params params;
      // Each text holds a single sort key, so front() is the whole of it.
      auto expr = search::ParseSortFromString(c.sort).front().BuildExpr(resolver, &params);
      EXPECT_EQ(!expr, c.refused);
      if (!expr) {
        // The error is compared by identity, so callers can tell this refusal from other failures
        // without reading its message.
        EXPECT_TRUE(is(expr.error(), search::ErrMultiValuedSort)) << expr.error().message();
      }
    }
  }
}

// The rule a list compiles as trusted text reads every row of its joins,
// also when the client's filter walks the same path: the filter's joins
// are its own.
TEST_F(RecordFieldResolverTest, ATrustedRuleKeepsItsJoinsBesideAClientFilter) {
  // Under this rule bob may list himself but not ann, so a restricted join to the authors loses
  // ann's row.
  updateCollection("users", [](Collection& c) { c.ListRule = "id = @request.auth.id"; });
  auto bob = app->FindRecordById("users", rid("bob"));
  ASSERT_TRUE(bob);
  RequestInfo asBob;
  asBob.Auth = *bob;
  auto c = collection("posts");
  auto q = app->RecordQuery(c);
  ASSERT_TRUE(q);
  auto resolver = NewRecordFieldResolver(*app, c, &asBob, true);
  // Posts of authors who are not verified: bob's, and the one of none.
  auto rule = search::FilterData("author.verified != true").BuildExpr(resolver);
  ASSERT_TRUE(rule);
  // The switch comes between the two builds, so one resolver holds both kinds of join to the same
  // table. If the rule used the filter's restricted join, ann would read as no author, her
  // `verified` would be NULL, and her post a_b would wrongly pass "verified != true".
  resolver.SetAllowHiddenFields(false);
  auto filter = search::FilterData("author.name != 'zzz'").BuildExpr(resolver);
  ASSERT_TRUE(filter);
  // No author is called zzz, and a NULL name passes as well, so the filter holds for each post and
  // the result shows what the rule alone selects.
  q->AndWhere(*rule).AndWhere(*filter).OrderBy({"posts.title"});
  // A single call adds the joins of both expressions, so it has to wait until the filter is built
  // too.
  ASSERT_TRUE(resolver.UpdateQuery(*q));
  auto rows = q->All();
  ASSERT_TRUE(rows) << rows.error().message();
  auto records = newRecordsFromRows(c, *rows);
  ASSERT_TRUE(records);
  EXPECT_EQ(texts(*records), (std::vector<std::string>{"a%b", "axb"}));
}

// A view that selects an auth collection's address beside its visibility
// flag keeps the rule of its source: the address is shown, and matched by
// a client's filter, only where it is visible. Without the flag a view
// shows every address.
TEST_F(RecordFieldResolverTest, AViewOfAddressesKeepsTheirVisibility) {
  // Saves a view made from a query. The two views below differ only in whether emailVisibility is
  // among the selected columns.
  auto save = [&](std::string name, std::string query) {
    auto v = NewViewCollection(std::move(name));
    v->ViewQuery = std::move(query);
    v->ListRule = "";
    return saveCollection(v);
  };
  auto people = save("people", "SELECT id, name, email, emailVisibility FROM users");
  auto contacts = save("contacts", "SELECT id, name, email FROM users");
  ASSERT_TRUE(people && contacts);
  // This flag follows the columns, not the kind of collection: a view counts as guarded when it
  // has the address together with its visibility, just as the users collection does.
  EXPECT_TRUE(people->GuardsEmail());
  EXPECT_FALSE(contacts->GuardsEmail());
  EXPECT_TRUE(users->GuardsEmail());
  EXPECT_FALSE(posts->GuardsEmail());

  // Tells whether a record's public export has the address at all; a hidden one is left out, not
  // blanked.
  auto shown = [&](const CollectionConstPtr& view, std::string_view name) {
    auto found = app->FindFirstRecordByData(view, "name", Any(std::string(name)));
    EXPECT_TRUE(found) << name;
    return found && (*found)->PublicExport().contains("email");
  };
  EXPECT_TRUE(shown(people, "ann"));
  EXPECT_FALSE(shown(people, "bob"));
  EXPECT_TRUE(shown(contacts, "bob"));

  // Counts the matching rows. The filters used here read the view's own columns and need no join,
  // so there is no UpdateQuery step.
  auto matches = [&](const CollectionConstPtr& view, std::string_view filter, bool allowHidden) {
    auto q = app->RecordQuery(view);
    EXPECT_TRUE(q);
    auto resolver = NewRecordFieldResolver(*app, view, nullptr, allowHidden);
    auto expr = search::FilterData(std::string(filter)).BuildExpr(resolver);
    EXPECT_TRUE(expr) << expr.error().message();
    q->AndWhere(*expr);
    auto rows = q->All();
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  };
  // The filter has to agree with the export: were bob's row counted here, a reader could confirm
  // by guessing an address that the export leaves out. With the flag on the row is found.
  EXPECT_EQ(matches(people, "email = 'bob@example.com'", false), 0u);
  EXPECT_EQ(matches(people, "email = 'ann@example.com'", false), 1u);
  EXPECT_EQ(matches(people, "email = 'bob@example.com'", true), 1u);
}

TEST_F(RecordFieldResolverTest, AllowedFieldsAndHiddenFlag) {
  auto resolver = NewRecordFieldResolver(*app, collection("posts"), nullptr, false);
  // An entry may be a plain field name or a pattern over the whole path. The anchored pattern lets
  // author.name through, and it allows one step after `author`, not more.
  resolver.SetAllowedFields({"title", "^author\\.\\w+$"});
  EXPECT_TRUE(resolver.Resolve("title"));
  EXPECT_TRUE(resolver.Resolve("author.name"));
  auto views = resolver.Resolve("views");
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error().message(), "failed to resolve field \"views\"");

  // An empty list lifts the restriction, so `views`, refused just before, now resolves. The hidden
  // flag is a separate check, which still refuses author.secret.
  resolver.SetAllowedFields({});
  EXPECT_TRUE(resolver.Resolve("views"));
  EXPECT_FALSE(resolver.Resolve("author.secret"));
  // Takes effect on the existing resolver: the next Resolve of the same path succeeds.
  resolver.SetAllowHiddenFields(true);
  EXPECT_TRUE(resolver.AllowHiddenFields());
  EXPECT_TRUE(resolver.Resolve("author.secret"));
}

TEST(RecordFieldResolverHelpers, SplitModifier) {
  struct Case {
    const char* text;
    const char* name;
    const char* modifier;
    const char* error;
  };
  // A null error marks a case that must succeed. Text with more than one colon is not split at
  // all: "a:b:c" comes back whole as the name, with no modifier, and is no error. A single colon
  // with an unknown word after it is one.
  const std::vector<Case> cases{
      {"title", "title", "", nullptr},          {"title:lower", "title", "lower", nullptr},
      {"tags:each", "tags", "each", nullptr},   {"a:b:c", "a:b:c", "", nullptr},
      {"title:upper", "", "", "unknown modifier in \"title:upper\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = splitModifier(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.name);
    EXPECT_EQ(r->second, c.modifier);
  }
}

TEST(RecordFieldResolverHelpers, ExtractNestedVal) {
  // Mixes the containers a path may cross: lists, maps, and raw JSON text that has to be decoded
  // on the way.
  const Any value(Any::Map{{"list", Any(Any::List{Any("a"), Any(Any::Map{{"k", Any(1)}})})},
                           {"raw", types::toAny(types::JSONRaw(R"({"x":[10,20]})"))},
                           {"text", Any("plain")}});
  struct Case {
    std::vector<std::string> keys;
    std::optional<Any> want;
    const char* error;
  };
  // The list has two elements, so 0 and 1 are the valid indexes; "2", "-1" and "x" all give the
  // same kind of error. In `raw`, the path x, 1 picks the second number, expected as 20.0 because
  // decoded JSON numbers are floating point. A key after plain text fails, as there is nothing to
  // step into.
  const std::vector<Case> cases{
      {{"list", "0"}, Any("a"), nullptr},
      {{"list", "1", "k"}, Any(1), nullptr},
      {{"raw", "x", "1"}, Any(20.0), nullptr},
      {{"list", "-1"}, std::nullopt, "invalid key path - invalid or missing array index \"-1\""},
      {{"list", "x"}, std::nullopt, "invalid key path - invalid or missing array index \"x\""},
      {{"list", "2"}, std::nullopt, "invalid key path - invalid or missing array index \"2\""},
      {{"nope"}, std::nullopt, "invalid key path - missing key \"nope\""},
      {{"text", "x"}, std::nullopt, "expected map or array, got"},
      {{}, std::nullopt, "at least one key should be provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    auto r = extractNestedVal(value, c.keys);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // `want` is set in each case without an error, so the dereference is valid once the error
    // branch has been left.
    EXPECT_EQ(*r, *c.want);
  }
}

TEST_F(RecordFieldResolverTest, CompileRuleForAnUnsavedCollection) {
  // The draft is not saved, so its fields can come only from the object passed in, not from a
  // lookup by name or a table in the database.
  auto draft = NewBaseCollection("drafts");
  draft->Fields.Add(newField<TextField>("title"));
  auto hidden = newField<TextField>("note");
  // Marks the field as one a client's filter could not use; the rule below reads it all the same,
  // so rules are compiled with hidden fields allowed.
  hidden->Hidden = true;
  draft->Fields.Add(hidden);
  draft->Fields.Add(relationField("author", users->Id, 1));

  // One rule that mixes the draft's own fields, a relation from the draft to the saved users
  // collection, and a value from the request.
  EXPECT_TRUE(compileRuleForCollection(*app, *draft, "title != '' && note = '' && author.name = @request.auth.name"));
  EXPECT_TRUE(compileRuleForCollection(*app, *draft, "@request.body.title:changed = false"));
  auto unknown = compileRuleForCollection(*app, *draft, "nope = 1");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("unknown field \"nope\""));
  EXPECT_FALSE(compileRuleForCollection(*app, *draft, "title = "));
}

}  // namespace
}  // namespace qs::core::testing
