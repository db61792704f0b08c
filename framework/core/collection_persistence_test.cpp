// Collections and records in the database: table synchronisation, the
// save and delete guards, cascades and the superuser guards.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "framework/core/superuser_hooks.h"
#include "framework/core/collection_test_support.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_file.h"
#include "framework/core/field_number.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_select.h"
#include "framework/core/field_text.h"
#include "framework/core/notify_watcher.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/router/api_error.h"

namespace qs::core::testing {
namespace {

// Drives a real app instance: a test builds a collection in memory, saves it, then checks the
// outcome through raw SQL, table lookups or a fresh load instead of trusting the object it just
// saved. The helpers form a chain: field and relation make the fields, saved writes the
// collection, reload gives a separate copy to edit, newRecord stores a row and column reads back
// what was stored. A collection has to be saved before records are made for it, since the save
// creates the table and refreshes the cached definition that newRecord looks up. Tests that need a
// state the app itself would refuse or not produce write it with plain SQL.
class SchemaTest : public SchemaAppTest {
 protected:
  // Everything but the name keeps its default. The concrete type is returned, so a test can still
  // set members such as Values or MaxSelect before handing the field to a collection.
  template <class F>
  static std::shared_ptr<F> field(std::string name) {
    auto f = std::make_shared<F>();
    f->Name = std::move(name);
    return f;
  }

  // The target's id is copied at the time of the call and its name is not used, so renaming the
  // target later does not break the reference. The defaults describe an optional, single reference
  // that does not cascade.
  static std::shared_ptr<RelationField> relation(std::string name, const Collection& target, bool required = false,
                                                 bool cascade = false, int64_t maxSelect = 1) {
    auto f = field<RelationField>(std::move(name));
    f->CollectionId = target.Id;
    f->Required = required;
    f->CascadeDelete = cascade;
    f->MaxSelect = maxSelect;
    return f;
  }

  CollectionPtr saved(CollectionPtr c) {
    // A failed save is recorded and the test runs on, because the ASSERT macros return without a
    // value and cannot be used in a helper that returns one. The streamed message is evaluated
    // only on failure, so error() is not called on a successful status.
    auto st = app->Save(c);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  CollectionPtr reload(const CollectionPtr& c) {
    // Looks up by id in the database, so it still finds the collection after a rename. The result
    // is a new object: editing it leaves both `c` and the cached definition alone until it is
    // saved.
    auto fresh = app->FindCollectionByNameOrId(c->Id);
    EXPECT_TRUE(fresh) << fresh.error().message();
    return *fresh;
  }

  RecordPtr newRecord(const CollectionPtr& c, Any::Map data) {
    // The record is built on the cached definition and not on `c`, which may lack changes that a
    // later save made to the same collection.
    auto fresh = app->FindCachedCollectionByNameOrId(c->Id);
    EXPECT_TRUE(fresh);
    auto r = NewRecord(*fresh);
    r->Load(data);
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // Reads only the first column of each row and turns it into text, so numbers are compared as
  // strings: a COUNT(*) of 2 comes back as "2". Tests that need several columns join them in the
  // SQL.
  std::vector<std::string> column(const std::string& sql) {
    auto rows = (*app->DB())->NewQuery(sql).All();
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.at(0).toText());
    }
    return out;
  }
};

// The fields are added as title, views, active, and id is not added by the test at all, so the
// expected list can only match if the order comes from the names and not from the order of adding.
TEST_F(SchemaTest, CreateTableListsColumnsInNameOrder) {
  auto c = NewBaseCollection("posts");
  c->Fields.Add(field<TextField>("title"), field<NumberField>("views"), field<BoolField>("active"));
  saved(c);
  auto cols = app->TableColumns("posts");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"active", "id", "title", "views"}));
}

// Two fields trade names while a third is removed, a fourth is added and the table itself is
// renamed, all in one save. The swap is the hard part: column a cannot be renamed to b while b
// still exists, so a plain rename one after the other would fail.
TEST_F(SchemaTest, RenamesAndSwapsKeepTheData) {
  auto c = NewBaseCollection("posts");
  c->Fields.Add(field<TextField>("a"), field<TextField>("b"), field<TextField>("gone"));
  saved(c);
  newRecord(c, {{"a", Any("A")}, {"b", Any("B")}, {"gone", Any("x")}});

  auto edit = reload(c);
  auto a = edit->Fields.GetByName("a");
  auto b = edit->Fields.GetByName("b");
  a->SetName("b");
  b->SetName("a");
  edit->Fields.RemoveByName("gone");
  edit->Fields.Add(field<TextField>("added"));
  edit->Name = "articles";
  saved(edit);

  EXPECT_FALSE(app->HasTable("posts"));
  // The value follows the field and not the column name: "A" was stored under a, and that field is
  // now called b.
  EXPECT_EQ(column("SELECT b FROM articles"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(column("SELECT a FROM articles"), (std::vector<std::string>{"B"}));
  // The row is older than the column, so this shows the default that existing rows receive: an
  // empty text and not NULL.
  EXPECT_EQ(column("SELECT added FROM articles"), (std::vector<std::string>{""}));
  auto cols = app->TableColumns("articles");
  EXPECT_EQ(std::count(cols->begin(), cols->end(), "gone"), 0);
}

TEST_F(SchemaTest, ANewCollectionMayAdoptATableThatLostItsCollection) {
  auto first = NewBaseCollection("kept");
  first->Fields.Add(field<TextField>("title"), field<NumberField>("n"));
  first->AddIndex("idx_kept_title", false, "title", "");
  saved(first);
  newRecord(first, {{"title", Any("old row")}, {"n", Any(7)}});
  // The collections table is reverted and created again; the record table
  // stays.
  ASSERT_TRUE((*app->DB())->NewQuery("DELETE FROM _collections WHERE id = {:id}").Bind("id", first->Id).Execute());
  // The row was deleted by plain SQL, behind the app's back, so the cached list would still
  // contain the collection without this reload.
  ASSERT_TRUE(app->ReloadCachedCollections());

  // All cases share the one table left behind, so their order matters: the three refusals come
  // first and must leave it untouched, and the last case really adopts and changes it. A new case
  // that succeeds would alter the table for those after it.
  struct Case {
    const char* name;
    bool adopt;
    bool titleIsNumber;
    bool withN;
    std::string error;  // "" when the save succeeds
  } cases[] = {
      {"not without asking", false, false, true, "The name shouldn't match with an existing internal table."},
      {"a column no field names", true, false, false, "the existing table kept has the column n"},
      {"a column of another type", true, true, true, "the column title of the existing table kept is TEXT, not NUMERIC"},
      {"the fields it has and one more", true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = NewBaseCollection("kept");
    if (c.titleIsNumber) {
      again->Fields.Add(field<NumberField>("title"));
    } else {
      again->Fields.Add(field<TextField>("title"));
    }
    // Leaving out n gives the second case a column that no field names. In the third case n is
    // present, so the type of title is the only mismatch.
    if (c.withN) again->Fields.Add(field<NumberField>("n"));
    again->Fields.Add(field<TextField>("added"));
    again->AddIndex("idx_kept_added", false, "added", "");
    again->AdoptExistingTable(c.adopt);
    Status st = app->Save(again);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      EXPECT_EQ(column("SELECT title FROM kept"), (std::vector<std::string>{"old row"})) << "the table is untouched";
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(again->Id, first->Id) << "the same generated id, so stored files stay its own";
    // In SQL, joining with NULL gives NULL, so this also proves that the new column was filled
    // with an empty text: "old row", 7 and "" give "old row/7/".
    EXPECT_EQ(column("SELECT title || '/' || n || '/' || added FROM kept"), (std::vector<std::string>{"old row/7/"}));
    // SQLite keeps a NULL sql for the indexes it creates itself for key and unique constraints, so
    // the condition leaves just those made by a CREATE INDEX statement. The old idx_kept_title
    // must be gone.
    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'kept' AND sql IS NOT NULL"),
              (std::vector<std::string>{"idx_kept_added"}))
        << "the collection's indexes in place of the table's";
    auto r = app->FindFirstRecordByData(*app->FindCachedCollectionByNameOrId("kept"), "title", Any("old row"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->GetInt("n"), 7);
  }
}

// Rows are written by SQL so that the single-value column can also hold an empty value and a JSON
// list, which the conversion must cope with. Going to multiple, x becomes ["x"], an empty text
// becomes [] and the list stays as it is. Going back, ["x"] becomes x, [] becomes empty and
// ["x","y"] keeps its last value, y.
TEST_F(SchemaTest, SingleAndMultipleConversionsConvertStoredValues) {
  auto c = NewBaseCollection("items");
  auto tags = field<SelectField>("tags");
  tags->Values = {"x", "y"};
  c->Fields.Add(tags);
  saved(c);
  auto db = *app->DB();
  ASSERT_TRUE(db->NewQuery("INSERT INTO items (id, tags) VALUES ('r1', 'x'), ('r2', ''), ('r3', '[\"x\",\"y\"]')")
                  .Execute());
  // The view depends on the table whose column is about to be converted, so the save has to deal
  // with it as well.
  ASSERT_TRUE(db->NewQuery("CREATE VIEW items_view AS SELECT id FROM items").Execute());

  auto edit = reload(c);
  std::dynamic_pointer_cast<SelectField>(edit->Fields.GetByName("tags"))->MaxSelect = 2;
  saved(edit);
  EXPECT_EQ(column("SELECT tags FROM items ORDER BY id"), (std::vector<std::string>{"[\"x\"]", "[]", "[\"x\",\"y\"]"}));
  EXPECT_TRUE(app->HasTable("items_view")) << "views are re-created after the conversion";

  edit = reload(c);
  std::dynamic_pointer_cast<SelectField>(edit->Fields.GetByName("tags"))->MaxSelect = 1;
  saved(edit);
  EXPECT_EQ(column("SELECT tags FROM items ORDER BY id"), (std::vector<std::string>{"x", "", "y"}));
}

TEST_F(SchemaTest, AFailingIndexRollsTheWholeSaveBack) {
  auto c = NewBaseCollection("broken");
  c->Fields.Add(field<TextField>("title"));
  c->Indexes = {"CREATE INDEX `idx_bad` ON `broken` (`missing_column`)"};
  // Saving without validation lets the index on a column that does not exist get as far as the
  // save itself. The failure is still reported as a field error, where the 0 in "indexes.0" is the
  // position in Indexes.
  auto st = app->SaveNoValidate(c);
  ASSERT_FALSE(st);
  auto codes = errorCodes(st);
  EXPECT_EQ(codes["indexes.0"], "validation_invalid_index_expression");
  EXPECT_FALSE(app->HasTable("broken"));
  EXPECT_FALSE(app->FindCollectionByNameOrId("broken"));
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("broken")) << "the cache follows the rollback";
}

TEST_F(SchemaTest, DeleteGuards) {
  auto super = app->FindCollectionByNameOrId("_superusers");
  ASSERT_TRUE(super);
  auto st = app->Delete(*super);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[_superusers] system collections cannot be deleted");

  auto authors = saved(NewBaseCollection("authors"));
  // The relation to itself is added in a second save, on a reloaded copy, so that it points at the
  // id under which the collection is already stored.
  auto self = reload(authors);
  self->Fields.Add(relation("mentor", *self));
  saved(self);
  auto books = NewBaseCollection("books");
  books->Fields.Add(relation("author", *authors));
  saved(books);

  // The message names books alone, although authors refers to itself too. Once books is deleted,
  // that remaining self reference must not stand in the way.
  st = app->Delete(reload(authors));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[authors] failed to delete due to existing relation references: books");
  EXPECT_TRUE(app->HasTable("authors"));

  ASSERT_TRUE(app->Delete(reload(books)));
  EXPECT_TRUE(app->Delete(reload(authors))) << "a reference to itself does not block the delete";
  EXPECT_FALSE(app->HasTable("authors"));
}

// One parent is deleted against three kinds of reference: a required one without cascade refuses
// the delete, a cascading one deletes the referring record, and an optional one only loses the id.
// p1 is held by strict and loose, p2 by cascading and loose, so the first delete must fail and the
// second succeed.
TEST_F(SchemaTest, CascadeOverRequiredAndOptionalReferences) {
  auto parents = NewBaseCollection("parents");
  parents->Fields.Add(field<TextField>("name"));
  saved(parents);
  auto strict = NewBaseCollection("strict");
  strict->Fields.Add(relation("parent", *parents, /*required=*/true));
  saved(strict);
  auto cascading = NewBaseCollection("cascading");
  cascading->Fields.Add(relation("parent", *parents, true, /*cascade=*/true));
  saved(cascading);
  auto loose = NewBaseCollection("loose");
  loose->Fields.Add(relation("parents", *parents, false, false, /*maxSelect=*/5));
  saved(loose);

  auto p1 = newRecord(parents, {{"name", Any("one")}});
  auto p2 = newRecord(parents, {{"name", Any("two")}});
  auto s = newRecord(strict, {{"parent", Any(p1->Id)}});
  newRecord(cascading, {{"parent", Any(p2->Id)}});
  auto l = newRecord(loose, {{"parents", Any(Any::List{Any(p1->Id), Any(p2->Id)})}});

  auto st = app->Delete(p1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("part of a required reference in record " + s->Id + " (strict collection)"),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(column("SELECT COUNT(*) FROM parents"), (std::vector<std::string>{"2"})) << "nothing was deleted";

  ASSERT_TRUE(app->Delete(p2));
  EXPECT_EQ(column("SELECT COUNT(*) FROM cascading"), (std::vector<std::string>{"0"}));
  // Checks both deletes at once: p1 is still listed because its refused delete changed nothing,
  // while p2 has been taken out of the list.
  EXPECT_EQ(column("SELECT parents FROM loose WHERE id = '" + l->Id + "'"),
            (std::vector<std::string>{"[\"" + p1->Id + "\"]"}));
}

TEST_F(SchemaTest, CascadeStopsWhenABatchMakesNoProgress) {
  auto parents = saved(NewBaseCollection("parents"));
  auto children = NewBaseCollection("children");
  children->Fields.Add(relation("parents", *parents, false, false, 5));
  saved(children);
  auto p = newRecord(parents, {});
  // The children are inserted by SQL, which is quick and runs no record hooks. Their ids are a c
  // and fourteen digits, so row 1 is c00000000000001, fifteen characters long.
  auto db = *app->DB();
  // 4001 references: two batches, unless the saves are swallowed.
  ASSERT_TRUE(db->NewQuery("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4001) "
                           "INSERT INTO children (id, parents) SELECT printf('c%014d', i), json_array({:p}) FROM n")
                  .Bind({{"p", p->Id}})
                  .Execute());
  // The hook returns ok without passing the event on, so each update looks successful but writes
  // nothing and the reference stays. A cascade that fetches references until none are left would
  // loop for ever here, so it has to notice the lack of progress and fail.
  app->OnRecordUpdate({"children"}).BindFunc([](RecordEvent&) -> Status { return ok(); });  // stops every save
  auto st = app->Delete(p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("could not be updated"), std::string::npos) << st.error().message();
  EXPECT_EQ(column("SELECT COUNT(*) FROM parents"), (std::vector<std::string>{"1"}));
}

// Two superusers are needed: deleting the first shows that the guard does not refuse every delete,
// and deleting the second meets it.
TEST_F(SchemaTest, TheLastSuperuserCannotBeDeleted) {
  auto supers = *app->FindCachedCollectionByNameOrId("_superusers");
  std::vector<RecordPtr> users;
  for (const char* email : {"a@example.com", "b@example.com"}) {
    auto r = NewRecord(supers);
    r->SetEmail(email);
    r->SetPassword("1234567890");
    ASSERT_TRUE(app->Save(r));
    users.push_back(r);
  }
  EXPECT_TRUE(users[0]->Verified()) << "superusers are always verified";
  ASSERT_TRUE(app->Delete(users[0]));
  auto st = app->Delete(users[1]);
  ASSERT_FALSE(st);
  // The error is taken as an ApiError because the status and the message for the client are part
  // of what is checked, not just the fact of a refusal.
  const auto* api = as<router::ApiError>(st.error());
  ASSERT_NE(api, nullptr) << st.error().message();
  EXPECT_EQ(api->Status(), 400);
  EXPECT_EQ(api->Message(), "You can't delete the only existing superuser.");
}

TEST_F(SchemaTest, NoPasswordResetMailForTheInstallerSuperuser) {
  auto supers = *app->FindCachedCollectionByNameOrId("_superusers");
  int sent = 0;
  for (const auto& [email, wantSent] : {std::pair{std::string(kDefaultInstallerEmail), false},
                                        std::pair{std::string("real@example.com"), true}}) {
    MailerRecordEvent e;
    e.App = app;
    e.Record = NewRecord(supers);
    e.Record->SetEmail(email);
    // The callback stands in for the mail sender at the end of the hook chain. It runs only when
    // no hook stops the event, so `sent` ends at 1 for the two addresses.
    auto st = app->OnMailerRecordPasswordResetSend().Trigger(e, [&](MailerRecordEvent&) -> Status {
      ++sent;
      return ok();
    });
    EXPECT_EQ(static_cast<bool>(st), wantSent) << email;
    if (!wantSent) {
      EXPECT_EQ(st.error().message(), "cannot reset the password for the installer superuser");
    }
  }
  EXPECT_EQ(sent, 1);
}

TEST_F(SchemaTest, AuthRecordWriteChecks) {
  auto users = *app->FindCachedCollectionByNameOrId("users");
  auto u = NewRecord(users);
  u->SetEmail("u@example.com");
  u->SetPassword("1234567890");
  ASSERT_TRUE(app->Save(u));
  // The test never sets a token key, so the 50 characters must have been generated during the
  // save.
  const std::string key = u->TokenKey();
  ASSERT_EQ(key.size(), 50u);

  // A new password renews the token key; an explicit key change wins.
  auto loaded = *app->FindRecordById(users, u->Id);
  loaded->SetPassword("0987654321");
  ASSERT_TRUE(app->Save(loaded));
  EXPECT_NE(loaded->TokenKey(), key);
  // Loaded afresh so that the next save compares the changes with what is now stored. Password and
  // key change together this time, and the given 40 characters must survive instead of being
  // replaced.
  loaded = *app->FindRecordById(users, u->Id);
  loaded->SetPassword("1111111111");
  loaded->SetTokenKey(std::string(40, 'k'));
  ASSERT_TRUE(app->Save(loaded));
  EXPECT_EQ(loaded->TokenKey(), std::string(40, 'k'));
  EXPECT_TRUE(loaded->ValidatePassword("1111111111"));

  // The same id in another auth collection is refused; a duplicate e-mail
  // is a field error.
  auto supers = *app->FindCachedCollectionByNameOrId("_superusers");
  // The two records live in different tables, so no unique index of a single table could notice
  // the shared id; the save has to look across the auth collections.
  auto clash = NewRecord(supers);
  clash->Set("id", Any(u->Id));
  clash->SetEmail("other@example.com");
  clash->SetPassword("1234567890");
  EXPECT_EQ(errorCodes(app->Save(clash))["id"], "validation_invalid_auth_id");

  auto dup = NewRecord(users);
  dup->SetEmail("u@example.com");
  dup->SetPassword("1234567890");
  EXPECT_EQ(errorCodes(app->Save(dup))["email"], "validation_not_unique");
}

TEST_F(SchemaTest, DeletingARecordRemovesItsStoredFiles) {
  auto docs = NewBaseCollection("docs");
  docs->Fields.Add(field<FileField>("attachment"));
  saved(docs);
  auto r = NewRecord(*app->FindCachedCollectionByNameOrId("docs"));
  r->Set("attachment", filesystem::fileToAny(filesystem::NewFileFromBytes("hello", "hello.txt")));
  ASSERT_TRUE(app->Save(r));
  const auto dir = std::filesystem::path(app->DataDir()) / "storage" / r->BaseFilesPath();
  // After the save the field holds the stored file name, which is why the path is built from the
  // record and not from hello.txt.
  const auto stored = dir / r->GetString("attachment");
  ASSERT_TRUE(std::filesystem::exists(stored)) << stored;

  ASSERT_TRUE(app->Delete(r));
  bool gone = false;
  // Waits up to 200 times 10 ms, about two seconds, and stops as soon as the file has gone. A
  // single check right after the delete would depend on timing.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = !std::filesystem::exists(stored);
  }
  EXPECT_TRUE(gone) << "the deletion runs in the background";
}

// Text that is no number, zero and negative values all give the same 2000 as an unset variable;
// only a positive number such as 10 is taken. The environment belongs to the whole process, so the
// variable is removed at the end to keep it from later tests.
TEST(FilesDeleteMaxWorkers, FromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{nullptr, 2000}, {"abc", 2000}, {"0", 2000}, {"-5", 2000}, {"10", 10}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QS_FILES_DELETE_MAX_WORKERS", c.value, 1);
    } else {
      ::unsetenv("QS_FILES_DELETE_MAX_WORKERS");
    }
    EXPECT_EQ(filesDeleteMaxWorkers(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QS_FILES_DELETE_MAX_WORKERS");
}

// The view collection is made by hand and never saved, so there is no view in the database behind
// it and the refusal has to come from the collection's type.
TEST_F(SchemaTest, ViewRecordsCannotBeDeleted) {
  auto view = std::make_shared<Collection>();
  view->Name = "posts_view";
  view->Type = std::string(kCollectionTypeView);
  auto r = NewRecord(view);
  r->Id = "x";
  // Makes the record count as a stored one, which is the state a delete expects.
  r->MarkAsNotNew();
  auto st = app->Delete(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "view records cannot be deleted");
}

TEST_F(SchemaTest, SaveViewRunsOneStatementOnly) {
  saved(NewBaseCollection("posts"));
  // The text closes the parenthesis that SaveView opens around the query and opens another at the
  // end, so the finished string would read as three complete statements. It must be refused as a
  // whole, with posts still there and no view left behind.
  auto st = app->SaveView("v", "SELECT id FROM posts); DROP TABLE posts; SELECT (1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(app->HasTable("posts"));
  EXPECT_FALSE(app->HasTable("v"));
  ASSERT_TRUE(app->SaveView("v", "SELECT id FROM posts"));
  EXPECT_TRUE(app->HasTable("v"));
}

TEST_F(SchemaTest, ImportCollections) {
  auto st = app->ImportCollections({}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no collections to import");

  auto keep = NewBaseCollection("keep");
  keep->Fields.Add(field<TextField>("title"), field<TextField>("extra"));
  saved(keep);
  saved(NewBaseCollection("dropme"));

  // Without deleteMissing an existing collection keeps its stored fields.
  ASSERT_TRUE(app->ImportCollectionsByMarshaledJSON(
      R"([{"name":"keep","type":"base"},{"name":"fresh","type":"base","fields":[{"name":"n","type":"number"}]}])",
      false));
  // The input for keep has no fields key, so extra must survive. The next import sends nearly the
  // same input with deleteMissing set, and there the absent key counts as an empty list.
  EXPECT_TRUE(reload(keep)->Fields.GetByName("extra"));
  ASSERT_TRUE(app->HasTable("fresh"));
  EXPECT_TRUE(app->HasTable("dropme"));

  // With it, fields and collections missing from the input go (system ones
  // stay).
  ASSERT_TRUE(app->ImportCollectionsByMarshaledJSON(R"([{"name":"keep","type":"base"}])", true));
  auto kept = reload(keep);
  // title and extra are gone, while id remains without being listed in the input.
  EXPECT_EQ(kept->Fields.FieldNames(), (std::vector<std::string>{"id"}));
  EXPECT_FALSE(app->HasTable("dropme"));
  EXPECT_FALSE(app->HasTable("fresh"));
  EXPECT_TRUE(app->HasTable("_superusers"));
  EXPECT_FALSE(app->HasTable("users")) << "users is no system collection";

  // One invalid collection changes nothing and is named in the error.
  st = app->ImportCollectionsByMarshaledJSON(
      R"([{"name":"good","type":"base"},{"name":"bad","type":"base","fields":[{"name":"x","type":"select"}]}])",
      false);
  // good comes before bad in the input and is valid by itself, so its absence from both the tables
  // and the cache shows that the import succeeds or fails as one.
  ASSERT_FALSE(st);
  const auto* rule = ruleErrorAt(st.error(), "collections");
  ASSERT_NE(rule, nullptr) << st.error().message();
  EXPECT_EQ(rule->code(), "validation_collections_import_failure");
  EXPECT_NE(rule->messageTemplate().find("Data validations failed for collection \"bad\" (qsc_"), std::string::npos)
      << rule->messageTemplate();
  EXPECT_FALSE(app->HasTable("good"));
  EXPECT_FALSE(app->FindCachedCollectionByNameOrId("good"));
}

// The second app shares the data directory but has its own cache. It is checked once before the
// save, so a later hit can only come from a reload.
TEST_F(SchemaTest, APeerProcessReloadsCollectionsAfterASave) {
  BaseAppConfig config;
  config.DataDir = app->DataDir();
  auto peer = BaseApp::New(config);
  ASSERT_TRUE(peer->Bootstrap());
  ASSERT_FALSE(peer->FindCachedCollectionByNameOrId("shared"));

  saved(NewBaseCollection("shared"));
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks the cached lookup on purpose: the plain one reads the shared database and would find
    // the collection at once, whether or not the cache was reloaded. The loop allows 200 times 20
    // ms, about four seconds.
    seen = peer->FindCachedCollectionByNameOrId("shared").has_value();
  }
  EXPECT_TRUE(seen) << "the peer reloaded its cache after the collections marker";
  (void)peer->ResetBootstrapState();
}

}  // namespace
}  // namespace qs::core::testing
