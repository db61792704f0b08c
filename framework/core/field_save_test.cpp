// The field types inside the record save chain: values prepared, checked,
// stamped, hashed and uploaded by a real save.

#include <filesystem>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "framework/core/field_autodate.h"
#include "framework/core/field_file.h"
#include "framework/core/field_password.h"
#include "framework/core/field_test_support.h"
#include "framework/core/field_text.h"
#include "framework/tools/filesystem/file.h"

namespace qs::core {
namespace {

using testing::newField;

// Gives each test an app with a stored "notes" collection and a table to match. The tests build
// records on the shared notes pointer and save them through the app, so field hooks, validation
// and storage all take part.
class FieldSaveTest : public testing::FieldsAppTest {
 protected:
  void SetUp() override {
    FieldsAppTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would go on with a half-built app.
    if (HasFatalFailure()) return;
    auto id = newField<TextField>("id");
    id->PrimaryKey = true;
    id->Required = true;
    id->Pattern = std::string(kDefaultIdPattern);
    // Generates exactly the 15 characters that Min and Max demand, so a record saved without an id
    // still passes validation.
    id->AutogeneratePattern = "[a-z0-9]{15}";
    id->Min = 15;
    id->Max = 15;
    auto title = newField<TextField>("title");
    title->Required = true;
    auto created = newField<AutodateField>("created");
    created->OnCreate = true;
    auto password = newField<PasswordField>("password");
    password->Cost = 4;
    // Six is the bound that the five letters of "short" miss in the invalid values test.
    password->Min = 6;
    auto docs = newField<FileField>("docs");
    docs->MaxSelect = 2;
    auto c = testing::makeCollection({id, title, created, password, docs}, "notes", "notes_col");
    storeCollection(*c);
    // The table is created by hand, so its column names must follow the field names above. docs is
    // a JSON column because MaxSelect is 2.
    exec("CREATE TABLE notes (id TEXT PRIMARY KEY NOT NULL, title TEXT DEFAULT '' NOT NULL, "
         "created TEXT DEFAULT '' NOT NULL, password TEXT DEFAULT '' NOT NULL, docs JSON DEFAULT '[]' NOT NULL)");
    auto cached = app->FindCachedCollectionByNameOrId("notes");
    // Stops before the dereference below when the lookup failed.
    ASSERT_TRUE(cached) << cached.error().message();
    notes = *cached;
  }

  CollectionConstPtr notes;
};

// Follows one record through a create: the id is generated, the submitted date is replaced by a
// stamp, the password is hashed and the file is written to disk.
TEST_F(FieldSaveTest, CreateThroughTheChain) {
  auto r = NewRecord(notes);
  r->Set("title", Any("hello"));
  r->Set("created", Any("2000-01-01 00:00:00.000Z"));  // ignored
  r->Set("password", Any("hunter22"));
  auto doc = filesystem::NewFileFromBytes("content", "Report.txt");
  r->Set("docs", filesystem::fileToAny(doc));
  auto st = app->Save(r);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_TRUE(RE2::FullMatch(r->Id, "[a-z0-9]{15}")) << r->Id;
  EXPECT_EQ(r->Get("password"), Any("")) << "the plain password is forgotten after the save";

  // Loaded again, so that the checks below see what was stored and not what the first record still
  // holds in memory.
  auto loaded = app->FindRecordById(notes, r->Id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->GetString("title"), "hello");
  EXPECT_FALSE((*loaded)->GetDateTime("created").IsZero());
  EXPECT_NE((*loaded)->GetDateTime("created").String(), "2000-01-01 00:00:00.000Z");
  EXPECT_TRUE((*loaded)->ValidatePassword("hunter22"));
  // Compared with the name on the file object and not with "Report.txt", since that is the name
  // the upload is stored under.
  EXPECT_EQ((*loaded)->GetStringSlice("docs"), std::vector<std::string>{doc->Name});
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(app->DataDir()) / "storage" / "notes_col" / r->Id /
                                      doc->Name));
}

// The title is never set, the password is one character too short, and docs names a file that this
// new record does not own. The map has no "id" entry although the field is required, because the
// id is generated for the save.
TEST_F(FieldSaveTest, InvalidValuesAreFiledByFieldName) {
  auto r = NewRecord(notes);
  r->Set("password", Any("short"));
  r->Set("docs", Any("not_mine.txt"));
  auto st = app->Save(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(testing::settingsCodes(st), (std::map<std::string, std::string>{{"docs", "validation_invalid_file"},
                                                                            {"password", "validation_min_text_constraint"},
                                                                            {"title", "validation_required"}}));
}

}  // namespace
}  // namespace qs::core
