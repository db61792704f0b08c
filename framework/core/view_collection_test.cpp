// View collections: the SELECT identifiers parser, field derivation, the
// save / update / delete path through the collection hooks, views kept in
// step with their sources, dry runs and files shown through views.

#include <gtest/gtest.h>

#include "framework/core/collection_hooks.h"
#include "framework/core/collection_test_support.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_file.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/core/view_query.h"
#include "framework/migrations/initial_schema.h"

namespace qs::core::testing {
namespace {

using Ids = std::vector<std::pair<std::string, std::string>>;

// Flattening to plain string pairs lets one comparison cover the whole list, including its order.
Ids pairs(const std::vector<viewIdentifier>& ids) {
  Ids out;
  for (const auto& id : ids) out.emplace_back(id.original, id.alias);
  return out;
}

// Without an explicit alias, a qualified column takes the part after the dot (`p.id` gives `id`)
// and a table takes its own name. The alias may follow with or without `as`, quotes of each style
// are stripped, and comments are dropped. Commas inside parentheses, strings or comments do not
// split the list. A subquery without an alias has its whole text as alias, which
// findCollectionsByIdentifiers relies on to skip it.
TEST(ViewIdentifiersTest, ColumnsAndTables) {
  struct Case {
    std::string query;
    Ids columns;
    Ids tables;
  } cases[] = {
      {"SELECT p.id, p.title AS headline, count(c.id) AS total FROM posts p LEFT JOIN comments c ON c.post = p.id "
       "GROUP BY p.id",
       {{"p.id", "id"}, {"p.title", "headline"}, {"count(c.id)", "total"}},
       {{"posts", "p"}, {"comments", "c"}}},
      {"select distinct \"p\".\"id\", [p].[title] 't'\n\tfrom `posts` as p -- trailing note\n"
       "inner join a on a.x = p.id join b bb on bb.y = a.x where p.id != '' ;",
       {{"p.id", "id"}, {"p.title", "t"}},
       {{"posts", "p"}, {"a", "a"}, {"b", "bb"}}},
      {"SELECT /* block, comment */ (ROW_NUMBER() OVER()) AS id, name FROM (SELECT 'a, b' AS name) ORDER BY id",
       {{"(ROW_NUMBER() OVER())", "id"}, {"name", "name"}},
       {{"(SELECT 'a, b' AS name)", "(SELECT 'a, b' AS name)"}}},
  };
  for (const auto& tc : cases) {
    auto parsed = parseViewIdentifiers(tc.query);
    // This has to be an ASSERT because the lines below dereference `parsed`. The two EXPECTs let a
    // run report a column and a table mismatch together.
    ASSERT_TRUE(parsed) << tc.query << ": " << parsed.error().message();
    EXPECT_EQ(pairs(parsed->columns), tc.columns) << tc.query;
    EXPECT_EQ(pairs(parsed->tables), tc.tables) << tc.query;
  }
}

// With three parts the middle one has to be `as`, so `a b c` fails on `b`. Four parts are refused
// even when an `AS` is among them. An open parenthesis swallows the rest of the query, so the last
// message quotes `(id FROM t` and not just the column.
TEST(ViewIdentifiersTest, BadShapes) {
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"SELECT id, a b c FROM t", "invalid identifier part - expected \"as\", got b"},
      {"SELECT a b c d FROM t", "invalid identifier parts [a b c d]"},
      {"SELECT id FROM t AS x y", "invalid identifier parts [t AS x y]"},
      {"SELECT (id FROM t", "unbalanced parenthesis or quoted expression: \"(id FROM t\""},
  };
  for (const auto& tc : cases) {
    auto parsed = parseViewIdentifiers(tc.query);
    ASSERT_FALSE(parsed) << tc.query;
    EXPECT_EQ(parsed.error().message(), tc.error) << tc.query;
  }
}

// Surrounding blanks and trailing semicolons go, so `;; ` at the end leaves one clean statement. A
// semicolon inside a string literal is data and does not end a statement, while one followed by a
// second SELECT is refused.
TEST(ViewIdentifiersTest, NormalisedQueryHoldsOneStatement) {
  struct Case {
    std::string query;
    std::string want;  // empty: refused
  } cases[] = {
      {"  SELECT 1 as id;; ", "SELECT 1 as id"},
      {"SELECT ';' as id", "SELECT ';' as id"},
      {"SELECT 1 as id; SELECT 2 as id", ""},
      {"SELECT 1 as id); DROP TABLE x; SELECT (1", "SELECT 1 as id); DROP TABLE x; SELECT (1"},
  };
  for (const auto& tc : cases) {
    auto got = normalizeViewSelectQuery(tc.query);
    if (tc.want.empty()) {
      ASSERT_FALSE(got) << tc.query;
      EXPECT_EQ(got.error().message(), "multiple statements are not supported");
    } else {
      ASSERT_TRUE(got) << tc.query;
      EXPECT_EQ(*got, tc.want);
    }
  }
}

// posts (title, author -> users, cover, gallery) and comments (post ->
// posts, body) over the system schema.
class ViewCollectionTest : public SchemaAppTest {
 protected:
  // Tests lean on this data: the title limit, the two file fields and the number of comments per
  // post. The order matters too, since posts is saved before comments can point a relation at it.
  void SetUp() override {
    SchemaAppTest::SetUp();
    // A fatal assertion inside the parent's SetUp only returns from that function, so without this
    // check the lines below would carry on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto users = app->FindCollectionByNameOrId("users");
    ASSERT_TRUE(users);

    posts = NewBaseCollection("posts");
    auto title = std::make_shared<TextField>();
    title->Name = "title";
    // Later tests look for this limit in derived fields, to tell a copy of the title field from a
    // text field built from scratch.
    title->Max = 100;
    auto author = std::make_shared<RelationField>();
    author->Name = "author";
    author->CollectionId = (*users)->Id;
    auto cover = std::make_shared<FileField>();
    cover->Name = "cover";
    auto gallery = std::make_shared<FileField>();
    gallery->Name = "gallery";
    // Allowing several files makes gallery hold a JSON array, as the rows below show, while cover
    // holds a bare file name. The view file lookup is tested against both forms.
    gallery->MaxSelect = 5;
    posts->Fields.Add(title, author, cover, gallery);
    save(posts);

    comments = NewBaseCollection("comments");
    auto post = std::make_shared<RelationField>();
    post->Name = "post";
    post->CollectionId = posts->Id;
    auto body = std::make_shared<TextField>();
    body->Name = "body";
    comments->Fields.Add(post, body);
    save(comments);

    // Plain SQL writes the file names directly, with no files uploaded. Together with the comments
    // below, p1 has two comments and p2 has one, so joining posts to comments gives three rows
    // with p1 repeated. The count and duplicate id tests depend on that.
    exec("INSERT INTO posts (id, title, cover, gallery) VALUES "
         "('p1', 'first', 'c1.png', '[\"g1.png\",\"g2.png\"]'), ('p2', 'second', '', '[]')");
    exec("INSERT INTO comments (id, post, body) VALUES ('c1', 'p1', 'a'), ('c2', 'p1', 'b'), ('c3', 'p2', 'c')");
  }

  // An ASSERT in a helper ends the helper and not the calling test, so a failed save is reported
  // here while the test goes on to its next line.
  void save(const CollectionPtr& c) {
    auto st = app->Save(c);
    ASSERT_TRUE(st) << c->Name << ": " << st.error().message();
  }

  void exec(const std::string& sql) {
    auto db = app->DB();
    ASSERT_TRUE(db);
    auto st = (*db)->NewQuery(sql).Execute();
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  // Nothing is stored yet and no fields are set by hand; saving the collection derives them from
  // the query.
  CollectionPtr view(std::string name, std::string query) {
    auto v = NewViewCollection(std::move(name));
    v->ViewQuery = std::move(query);
    return v;
  }

  // The text of the viewQuery validation error of a failed save.
  std::string saveError(const CollectionPtr& c) {
    auto st = app->Save(c);
    if (st) return "";
    const auto* rule = ruleErrorAt(st.error(), "viewQuery");
    // An error found elsewhere gets a prefix, so it cannot pass for the expected viewQuery
    // message, and an empty string means the save went through.
    return rule ? rule->text() : "error: " + st.error().message();
  }

  // The strings keep the list's order, so comparing them checks the order of the derived columns
  // as well as their names and types.
  static std::vector<std::string> types(const FieldsList& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f->GetName() + ":" + std::string(f->Type()));
    return out;
  }

  CollectionPtr posts;
  CollectionPtr comments;
};

// The select list takes the branches of parseQueryToFields one by one: the fixed id field, copies
// of title, author and cover, a relation made from `p.id AS post`, numbers and a bool from typed
// expressions, and JSON for the rest. `rowid` ends as JSON because posts declares no such field,
// `upper(p.title)` because its type is not derived.
TEST_F(ViewCollectionTest, FieldsAreDerivedFromTheSourceCollections) {
  auto v = view("post_stats",
                "SELECT p.id, p.title AS headline, count(c.id) AS total, p.author, p.cover, p.id AS post, "
                "p.rowid, CAST(total(1) AS real) AS score, cast(p.title as boolean) flag, upper(p.title) AS loud "
                "FROM posts p LEFT JOIN comments c ON c.post = p.id GROUP BY p.id");
  save(v);
  auto stored = app->FindCollectionByNameOrId("post_stats");
  ASSERT_TRUE(stored);
  const FieldsList& f = (*stored)->Fields;
  EXPECT_EQ(types(f), (std::vector<std::string>{"id:text", "headline:text", "total:number", "author:relation",
                                                "cover:file", "post:relation", "rowid:json", "score:number",
                                                "flag:bool", "loud:json"}));

  auto id = std::dynamic_pointer_cast<TextField>(f.GetByName("id"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->PrimaryKey && id->System && id->Required);
  EXPECT_EQ(id->Pattern, "^[a-z0-9]+$");
  // The id field is built by viewIdField and not copied from posts, so the limit it never sets
  // stays at zero.
  EXPECT_EQ(id->Max, 0);

  auto headline = std::dynamic_pointer_cast<TextField>(f.GetByName("headline"));
  ASSERT_TRUE(headline);
  EXPECT_TRUE(headline->Id.starts_with("_clone_")) << headline->Id;
  // The prefix `_clone_` has 7 characters and 4 random ones follow, which makes 11.
  EXPECT_EQ(headline->Id.size(), 11u);
  EXPECT_EQ(headline->Max, 100) << "a copy keeps the source's settings";

  auto total = std::dynamic_pointer_cast<NumberField>(f.GetByName("total"));
  ASSERT_TRUE(total);
  EXPECT_TRUE(total->OnlyInt);
  auto score = std::dynamic_pointer_cast<NumberField>(f.GetByName("score"));
  ASSERT_TRUE(score);
  EXPECT_FALSE(score->OnlyInt);

  auto author = std::dynamic_pointer_cast<RelationField>(f.GetByName("author"));
  ASSERT_TRUE(author);
  EXPECT_EQ(author->CollectionId, std::dynamic_pointer_cast<RelationField>(posts->Fields.GetByName("author"))->CollectionId);
  auto post = std::dynamic_pointer_cast<RelationField>(f.GetByName("post"));
  ASSERT_TRUE(post);
  // A source id under another name refers to a record of that source, so the relation points at
  // posts itself, and one row can hold one such id.
  EXPECT_EQ(post->CollectionId, posts->Id);
  EXPECT_EQ(post->MaxSelect, 1);
  auto missing = std::dynamic_pointer_cast<JSONField>(f.GetByName("rowid"));
  ASSERT_TRUE(missing);
  // This is the setting jsonField gives its fallback fields, so it shows that the column went
  // through that helper.
  EXPECT_EQ(missing->MaxSize, 1);

  // The records are the rows of the query.
  auto rec = app->FindRecordById("post_stats", "p1");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ((*rec)->GetString("headline"), "first");
  // Post p1 has the comments c1 and c2, hence 2.
  EXPECT_EQ((*rec)->GetInt("total"), 2);
  EXPECT_EQ((*rec)->GetString("cover"), "c1.png");
  auto all = app->FindAllRecords(*stored);
  ASSERT_TRUE(all);
  // The join yields three rows and GROUP BY folds them into one for each post.
  EXPECT_EQ(all->size(), 2u);
}

// ROW_NUMBER() yields integers, while record ids are looked up as text. The database view
// therefore has to expose a cast id, although the collection goes on storing the query as it was
// written.
TEST_F(ViewCollectionTest, NonTextIdsAreCastToText) {
  auto v = view("names", "SELECT (ROW_NUMBER() OVER()) AS id, name FROM (SELECT 'a' AS name UNION SELECT 'b')");
  save(v);
  // The name column comes out of a subquery, which matches no collection, so there is no source
  // field to copy and it becomes JSON.
  EXPECT_EQ(types(v->Fields), (std::vector<std::string>{"id:text", "name:json"}));
  auto name = std::dynamic_pointer_cast<JSONField>(v->Fields.GetByName("name"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->MaxSize, 1);

  auto db = app->DB();
  auto idType = (*db)->NewQuery("SELECT typeof(id) FROM names LIMIT 1").Scalar();
  ASSERT_TRUE(idType);
  // Asking the database for the type checks the cast in the created view, which the derived field
  // list alone would not show.
  EXPECT_EQ(idType->toText(), "text");
  auto rec = app->FindRecordById("names", "2");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(v->ViewQuery, "SELECT (ROW_NUMBER() OVER()) AS id, name FROM (SELECT 'a' AS name UNION SELECT 'b')")
      << "the stored query is the submitted one";

  // The id of posts is already a TEXT column, so the query is only trimmed of its blanks and
  // semicolon.
  auto unchanged = normalizeViewQueryId(*app, "  SELECT id, title FROM posts; ");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "SELECT id, title FROM posts");
  // The outer select can see only what the inner one exposes, so it lists `t` and not `title`.
  auto wrapped = normalizeViewQueryId(*app, "SELECT (ROW_NUMBER() OVER()) AS id, title AS t FROM posts");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped,
            "SELECT CAST([[id]] as TEXT) [[id]],[[t]] FROM (SELECT (ROW_NUMBER() OVER()) AS id, title AS t FROM posts)");
}

// Each reason has to arrive as a viewQuery validation error with the `Invalid query - ` prefix.
// The last case depends on the fixture's rows: p1 has two comments, so the join returns the id p1
// twice.
TEST_F(ViewCollectionTest, BadQueriesAreRefusedWithTheirReason) {
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"SELECT * FROM posts", "Invalid query - dynamic column names are not supported"},
      {"SELECT p.* FROM posts p", "Invalid query - dynamic column names are not supported"},
      {"SELECT title FROM posts",
       "Invalid query - missing required id column (you can use `(ROW_NUMBER() OVER()) as id` if you don't have "
       "one)"},
      {"SELECT id FROM posts; SELECT id FROM comments", "Invalid query - multiple statements are not supported"},
      {"SELECT id, title head line FROM posts", "Invalid query - invalid identifier part - expected \"as\", got head"},
      {"SELECT p.id AS id, c.body FROM posts p LEFT JOIN comments c ON c.post = p.id",
       "Invalid query - the query could return records with non-unique ids"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(saveError(view("bad", tc.query)), tc.error) << tc.query;
    // A refused save must not leave a database view behind under the collection's name.
    EXPECT_FALSE(app->HasTable("bad")) << tc.query;
  }
  // A trailing ";" is fine.
  EXPECT_EQ(saveError(view("good", "SELECT id, title FROM posts;")), "");
  EXPECT_TRUE(app->HasTable("good"));
}

TEST_F(ViewCollectionTest, UpdateRederivesTheFieldsAndDeleteDropsTheView) {
  auto v = view("v1", "SELECT id, title FROM posts");
  save(v);
  // Kept to compare after the update, since the fields are derived anew then and the id field must
  // still come out with the same id.
  const std::string idFieldId = v->Fields.GetByName("id")->GetId();
  EXPECT_EQ(idFieldId, "text3208210256");

  v->ViewQuery = "SELECT p.id, p.title, count(c.id) AS total FROM posts p LEFT JOIN comments c ON c.post = p.id "
                 "GROUP BY p.id";
  // Name and query change in one save, so the database view has to be dropped under the old name
  // and created under the new one.
  v->Name = "v2";
  save(v);
  // The lookup goes by collection id because the name has just changed.
  auto stored = app->FindCollectionByNameOrId(v->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(types((*stored)->Fields), (std::vector<std::string>{"id:text", "title:text", "total:number"}));
  EXPECT_EQ((*stored)->Fields.GetByName("id")->GetId(), idFieldId);
  EXPECT_FALSE(app->HasTable("v1")) << "the view under the old name is dropped";
  ASSERT_TRUE(app->HasTable("v2"));
  auto rec = app->FindRecordById("v2", "p1");
  ASSERT_TRUE(rec);
  // The total exists only in the new query, so reading it proves that the database view was
  // rebuilt along with the field list.
  EXPECT_EQ((*rec)->GetInt("total"), 2);

  ASSERT_TRUE(app->Delete(v));
  EXPECT_FALSE(app->HasTable("v2"));
  auto gone = app->FindCollectionByNameOrId(v->Id);
  ASSERT_FALSE(gone);
  // The lookup has to fail because the row is gone, not for some other database error.
  EXPECT_TRUE(is(gone.error(), sqldb::ErrNoRows));
}

TEST_F(ViewCollectionTest, ViewsFollowTheirSources) {
  auto v = view("titles", "SELECT id, title AS headline FROM posts");
  save(v);
  auto before = std::dynamic_pointer_cast<TextField>(v->Fields.GetByName("headline"));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Max, 100);

  // A changed source field is copied into the view again.
  auto title = std::dynamic_pointer_cast<TextField>(posts->Fields.GetByName("title"));
  // `title` points at the field held by `posts`, so these edits are what the save below writes.
  title->Max = 20;
  title->Hidden = true;
  save(posts);
  // The view is loaded again because `v` still holds the fields derived before posts changed.
  auto after = app->FindCollectionByNameOrId("titles");
  ASSERT_TRUE(after);
  auto headline = std::dynamic_pointer_cast<TextField>((*after)->Fields.GetByName("headline"));
  ASSERT_TRUE(headline);
  EXPECT_EQ(headline->Max, 20);
  EXPECT_TRUE(headline->Hidden);

  // A view that reads a table blocks that table's delete.
  auto tags = NewBaseCollection("tags");
  auto label = std::make_shared<TextField>();
  label->Name = "label";
  tags->Fields.Add(label);
  save(tags);
  save(view("tag_labels", "SELECT id, label FROM tags"));
  auto st = app->Delete(tags);
  ASSERT_FALSE(st);
  // Only the start is compared; the reason that follows the colon is left open.
  EXPECT_TRUE(st.error().message().starts_with("[tags] failed to delete due to existing view dependency: "))
      << st.error().message();
  // The refused delete must leave both the table and the view that reads it in place.
  EXPECT_TRUE(app->HasTable("tags"));
  EXPECT_TRUE(app->HasTable("tag_labels"));
}

// The stored query names `title`, so deriving from it fails once the column is called `heading`.
// Saving posts then has to take over the query text from the database, as
// resaveViewsWithChangedFields does.
TEST_F(ViewCollectionTest, SourceFieldRenameKeepsTheViewReadable) {
  save(view("renamed", "SELECT p.id, p.title AS headline FROM posts p"));
  posts->Fields.GetByName("title")->SetName("heading");
  save(posts);
  // The database rewrites the view over the renamed column; the alias
  // keeps the view's own column name.
  auto rec = app->FindRecordById("renamed", "p1");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ((*rec)->GetString("headline"), "first");

  // The stored query follows the database's, so the view's fields can be
  // derived again and unrelated deletes are not blocked by a stale query.
  auto stored = app->FindCollectionByNameOrId("renamed");
  ASSERT_TRUE(stored);
  // Searching for the new name leaves open how the database quotes or spaces the rewritten text.
  EXPECT_NE((*stored)->ViewQuery.find("heading"), std::string::npos) << (*stored)->ViewQuery;
  EXPECT_FALSE(app->CreateViewFields((*stored)->ViewQuery).error);
  auto scratch = NewBaseCollection("scratch");
  save(scratch);
  EXPECT_TRUE(app->Delete(scratch));
}

// The list holds twelve values and the last two are both 11. A sample of 10 reads the ids 1 to 10
// and passes, while a sample of 12 reaches the second 11 and is refused.
TEST_F(ViewCollectionTest, DryRunSeesOnlyTheSampleRows) {
  const std::string tail = "FROM json_each('[1,2,3,4,5,6,7,8,9,10,11,11]')";
  auto beyond = app->DryRunView("SELECT CAST(value AS TEXT) AS id, value AS n " + tail, 10);
  ASSERT_TRUE(beyond) << beyond.error().message();
  EXPECT_EQ(beyond->Sample.size(), 10u);
  EXPECT_EQ(types(beyond->Fields), (std::vector<std::string>{"id:text", "n:json"}));

  auto within = app->DryRunView("SELECT CAST(value AS TEXT) AS id " + tail, 12);
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().message(), "the query could return records with non-unique ids");

  auto empty = app->DryRunView("SELECT '' AS id", 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the query could return records with empty or invalid ids");

  auto broken = app->DryRunView("SELECT id FROM nowhere", 10);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(app->HasTable("nowhere"));
  auto db = app->DB();
  // This test saves no views of its own, so a count above zero would mean that a dry run, even a
  // failed one, left a helper view.
  auto leftovers = (*db)->NewQuery("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'view'").Scalar();
  ASSERT_TRUE(leftovers);
  EXPECT_EQ(leftovers->toInt(), 0) << "a dry run leaves no view behind";
}

// The result is the record of the source collection that owns the file, not the row of the view.
// For covers2 the lookup goes from `pic` to `image` in covers and then to `cover` in posts, so
// aliases have to be followed at each level. An unknown file gives ErrNoRows, whereas a bad field
// or a collection that is no view gives its own message.
TEST_F(ViewCollectionTest, FindRecordByViewFile) {
  save(view("covers", "SELECT p.id, p.cover AS image, p.gallery, p.title FROM posts p"));
  // This view reads covers, which therefore has to be saved first.
  save(view("covers2", "SELECT c.id, c.image AS pic, c.gallery FROM covers c"));

  struct Case {
    std::string view;
    std::string field;
    std::string file;
    std::string wantId;  // empty: want the error
    std::string error;
  } cases[] = {
      {"covers", "image", "c1.png", "p1", ""},
      {"covers", "gallery", "g2.png", "p1", ""},
      {"covers2", "pic", "c1.png", "p1", ""},
      {"covers2", "gallery", "g1.png", "p1", ""},
      {"covers", "image", "nope.png", "", "no-rows"},
      {"covers", "missing", "c1.png", "", "no query file field found"},
      {"posts", "cover", "c1.png", "", "not a view collection"},
  };
  for (const auto& tc : cases) {
    auto rec = app->FindRecordByViewFile(tc.view, tc.field, tc.file);
    if (!tc.wantId.empty()) {
      ASSERT_TRUE(rec) << tc.view << "." << tc.field << ": " << rec.error().message();
      EXPECT_EQ((*rec)->Id, tc.wantId);
      // Wanting posts here, even for covers2, shows that the lookup went all the way down.
      EXPECT_EQ((*rec)->Collection()->Name, "posts");
    } else if (tc.error == "no-rows") {
      ASSERT_FALSE(rec);
      EXPECT_TRUE(is(rec.error(), sqldb::ErrNoRows)) << rec.error().message();
    } else {
      ASSERT_FALSE(rec) << tc.view << "." << tc.field;
      EXPECT_EQ(rec.error().message(), tc.error);
    }
  }

  // Five views deep is the limit.
  std::string from = "covers2";
  // covers2 is already two views above posts, and the loop stacks covers3 to covers6 on it.
  // Looking up a file through covers5 passes five views and works; covers6 adds a sixth and is
  // refused.
  for (int i = 3; i <= 6; ++i) {
    const std::string name = "covers" + std::to_string(i);
    save(view(name, "SELECT v.id, v.pic FROM " + from + " v"));
    from = name;
  }
  auto fifth = app->FindRecordByViewFile("covers5", "pic", "c1.png");
  ASSERT_TRUE(fifth) << fifth.error().message();
  EXPECT_EQ((*fifth)->Id, "p1");
  auto sixth = app->FindRecordByViewFile("covers6", "pic", "c1.png");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message(), "reached the max recursion level of view collection file field queries");
}

}  // namespace
}  // namespace qs::core::testing
