/*
 * Checks how the "file" field turns raw input into stored names and pending uploads, and how a
 * save moves those uploads in and out of storage. The in-memory tests set values on a record and
 * read them back through the setter, getters, driver value and validation. The storage tests call
 * Intercept by hand, with a callback standing in for the row write, so each save step can be
 * examined alone. An execute action has to come before its after action. The two steps share state
 * through the record's internal uploaded and deleted keys.
 */
#include "framework/core/field_file.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "framework/core/field_rules.h"
#include "framework/core/field_text.h"
#include "framework/core/field_test_support.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::core {
namespace {

using filesystem::fileToAny;
using filesystem::FilePtr;
using filesystem::NewFileFromBytes;
using testing::makeCollection;
using testing::newField;
using testing::outcome;

// The explicit length is needed because the literal holds zero bytes. Without it the string would
// end at the first one and keep 8 of the 33 bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// The default of 0 gives a field that holds one file, just as 1 does.
std::shared_ptr<FileField> fileField(int64_t maxSelect = 0) {
  auto f = newField<FileField>("docs");
  f->Id = "file1";
  f->MaxSelect = maxSelect;
  return f;
}

// The names of the items of a value.
std::vector<std::string> names(const Any& v) {
  std::vector<std::string> out;
  // The "upload:" prefix keeps a pending upload apart from a stored name with the same text. Empty
  // strings are skipped, so an empty single value gives an empty list.
  auto one = [&](const Any& item) {
    if (auto f = filesystem::fileFromAny(item)) {
      out.push_back("upload:" + f->OriginalName);
    } else if (item.isString() && !item.asString().empty()) {
      out.push_back(item.asString());
    }
  };
  // A one-file field holds a bare item and a multiple one a list. Both are flattened here so that
  // expectations read alike.
  if (v.isList()) {
    for (const auto& item : v.asList()) one(item);
  } else {
    one(v);
  }
  return out;
}

// Fails when the content is opened, so a file using it looks normal until its upload starts.
class BrokenReader final : public filesystem::FileReader {
 public:
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override { return fail("disk on fire"); }
};

FilePtr brokenFile(std::string name) {
  auto f = std::make_shared<filesystem::File>();
  f->Reader = std::make_shared<BrokenReader>();
  // Name has to be copied before the next line moves the argument away.
  f->Name = name;
  f->OriginalName = std::move(name);
  f->Size = 1;
  return f;
}

class FileFieldTest : public testing::NoDBAppTest {};

TEST_F(FileFieldTest, NormalisationAndModifiers) {
  auto b = NewFileFromBytes("b", "b.txt");
  auto c = NewFileFromBytes("c", "c.txt");

  auto single = fileField(0);
  auto s = NewRecord(makeCollection({single}));
  // A one-file field keeps the last item of a list, so b then c leaves c.
  s->Set("docs", Any(Any::List{fileToAny(b), fileToAny(c)}));
  EXPECT_EQ(names(s->GetRaw("docs")), std::vector<std::string>{"upload:c.txt"});
  // Text holding a JSON array is parsed as a list first, and then the last-item rule gives
  // "two.txt".
  s->Set("docs", Any(R"(["one.txt","two.txt"])"));
  EXPECT_EQ(s->GetRaw("docs"), Any("two.txt"));
  // Null is stored as an empty string in a one-file field, not as null.
  s->Set("docs", Any());
  EXPECT_EQ(s->GetRaw("docs"), Any(""));

  auto multi = fileField(5);
  auto m = NewRecord(makeCollection({multi}));
  // Four elements stay under the limit of 5, so the two that vanish are lost to normalisation and
  // not to the file count.
  m->Set("docs", Any(Any::List{Any("a.txt"), fileToAny(b), Any("a.txt"), Any(Any::List{Any("x"), Any("y")})}));
  EXPECT_EQ(names(m->GetRaw("docs")), (std::vector<std::string>{"a.txt", "upload:b.txt"}))
      << "duplicates go and an element giving two items is dropped";
  // "docs+" appends, and a name already present neither repeats nor moves. "+docs" below puts its
  // item first.
  m->Set("docs+", Any("a.txt"));
  EXPECT_EQ(names(m->GetRaw("docs")), (std::vector<std::string>{"a.txt", "upload:b.txt"}));
  m->Set("+docs", fileToAny(c));
  EXPECT_EQ(names(m->GetRaw("docs")), (std::vector<std::string>{"upload:c.txt", "a.txt", "upload:b.txt"}));
  // An upload is removed by its Name, not its OriginalName, and an unknown name is ignored. From
  // c, a.txt, b this takes a.txt and b, leaving c.
  m->Set("docs-", Any(Any::List{Any("a.txt"), Any("missing.txt"), Any(b->Name)}));
  EXPECT_EQ(names(m->GetRaw("docs")), std::vector<std::string>{"upload:c.txt"});

  // The database gets names in place of file objects. An empty field is written as an empty string
  // when single and as an empty list when multiple.
  EXPECT_EQ(names(*multi->DriverValue(*m)), std::vector<std::string>{c->Name});
  EXPECT_EQ(*single->DriverValue(*NewRecord(makeCollection({single}))), Any(""));
  EXPECT_EQ(*multi->DriverValue(*NewRecord(makeCollection({multi}))), Any(Any::List{}));
}

TEST_F(FileFieldTest, Getters) {
  auto f = fileField(3);
  auto r = NewRecord(makeCollection({f}));
  auto b = NewFileFromBytes("b", "b.txt");
  r->Set("docs", Any(Any::List{Any("stored.txt"), fileToAny(b)}));
  EXPECT_EQ(r->Get("docs"), r->GetRaw("docs"));
  // Shared pointers compare by address, so this proves the very same file object comes back, by
  // the bare name and by the ":unsaved" key.
  EXPECT_EQ(r->GetUnsavedFiles("docs"), std::vector<FilePtr>{b});
  EXPECT_EQ(r->GetUnsavedFiles("docs:unsaved"), std::vector<FilePtr>{b});

  std::vector<std::string> logged;
  // The sink writes into a local vector, so the previous one must be restored before this test
  // ends.
  auto previous = routine::setPlainLogSink([&](std::string_view entry) { logged.emplace_back(entry); });
  const Any uploaded = r->Get("docs:uploaded");
  (void)r->Get("docs:uploaded");
  routine::setPlainLogSink(previous);
  EXPECT_EQ(names(uploaded), std::vector<std::string>{"upload:b.txt"});
  // Two reads give two entries: the notice is logged on each read, not once.
  EXPECT_EQ(logged, std::vector<std::string>(2, "[file field getter] please replace :uploaded with :unsaved"));
}

TEST_F(FileFieldTest, Validation) {
  struct Case {
    const char* name;
    int64_t maxSelect, maxSize;
    std::vector<std::string> mimeTypes;
    bool required;
    // A function rather than a value, so the multi-megabyte uploads are built when their case
    // runs. An empty code below means the value must pass.
    std::function<Any()> value;
    std::string code;
  };
  // With maxSize 0 the limit is 5 << 20 = 5242880 bytes, hence the pair of cases at 5242880 and
  // 5242881. The MIME cases share the name "a.png" and differ in their bytes, which shows that the
  // type comes from the content.
  const Case cases[] = {
      {"empty", 0, 0, {}, false, [] { return Any(); }, ""},
      {"required", 0, 0, {}, true, [] { return Any(); }, "validation_required"},
      {"names a file it does not own", 0, 0, {}, false, [] { return Any("stolen.txt"); }, "validation_invalid_file"},
      {"three of two", 2, 0, {}, false,
       [] {
         return Any(Any::List{fileToAny(NewFileFromBytes("1", "1.txt")), fileToAny(NewFileFromBytes("2", "2.txt")),
                              fileToAny(NewFileFromBytes("3", "3.txt"))});
       },
       "validation_too_many_files"},
      {"two of maxSelect 0 (one allowed)", 0, 0, {}, false,
       [] {
         return Any(Any::List{fileToAny(NewFileFromBytes("1", "1.txt")), fileToAny(NewFileFromBytes("2", "2.txt"))});
       },
       "validation_too_many_files"},
      {"exactly 5 MiB", 0, 0, {}, false, [] { return fileToAny(NewFileFromBytes(std::string(5242880, 'x'), "a")); }, ""},
      {"5 MiB and one", 0, 0, {}, false,
       [] { return fileToAny(NewFileFromBytes(std::string(5242881, 'x'), "a")); }, "validation_file_size_limit"},
      {"mime type", 0, 0, {"image/png"}, false, [] { return fileToAny(NewFileFromBytes("text", "a.png")); },
       "validation_invalid_mime_type"},
      {"mime type ok", 0, 0, {"image/png"}, false, [] { return fileToAny(NewFileFromBytes(kPNG, "a.png")); }, ""},
      {"hidden name", 0, 0, {}, false,
       [] {
         // A copy is made so that its Name can be set by hand.
         auto f = std::make_shared<filesystem::File>(*NewFileFromBytes("x", "x"));
         f->Name = ".htaccess";
         return fileToAny(f);
       },
       "validation_match_invalid"},
      {"long name", 0, 0, {}, false,
       [] {
         auto f = std::make_shared<filesystem::File>(*NewFileFromBytes("x", "x"));
         f->Name = std::string(151, 'n');
         return fileToAny(f);
       },
       "validation_length_out_of_range"},
  };
  for (const auto& cs : cases) {
    auto f = fileField(cs.maxSelect);
    f->MaxSize = cs.maxSize;
    f->MimeTypes = cs.mimeTypes;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    // SetRaw skips normalisation. Set would cut two files down to the last one for maxSelect 0,
    // and the "too many files" case could not occur.
    r->SetRaw("docs", cs.value());
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.name;
  }
  auto f = fileField(2);
  auto r = NewRecord(makeCollection({f}));
  // The 300-character name is cut to 250 plus "..." in the message, while the short one is shown
  // whole.
  r->SetRaw("docs", Any(Any::List{Any(std::string(300, 'a')), Any("b")}));
  const auto o = outcome(f->ValidateValue(ctx, *app, *r));
  EXPECT_EQ(o.text, "Invalid new files: [" + std::string(250, 'a') + "... b].");
}

TEST_F(FileFieldTest, SettingsAndBodySize) {
  auto f = fileField(0);
  // "0x0" has the right form but is refused as a value, so its code differs from those of "big"
  // and "10x10z", which do not match the pattern. The error keys carry the list index.
  f->Thumbs = {"100x100f", "0x0", "0x50t", "big", "10x10z"};
  // Settings validation refuses a negative size, although the size limit itself would read it as
  // the default.
  f->MaxSize = -1;
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"maxSize", "validation_min_greater_equal_than_required"},
                                                {"thumbs.1", "validation_not_in_invalid"},
                                                {"thumbs.3", "validation_match_invalid"},
                                                {"thumbs.4", "validation_match_invalid"}}));
  FileField sized;
  // 3 files of the default 5242880 bytes give 15728640.
  sized.MaxSelect = 3;
  EXPECT_EQ(sized.CalculateMaxBodySize(), 15728640);
  sized.MaxSelect = 1;
  sized.MaxSize = 10;
  EXPECT_EQ(sized.CalculateMaxBodySize(), 10);
  // The true product does not fit in int64_t, so the result must stop at the maximum and not wrap
  // around.
  sized.MaxSize = kMaxSafeInteger;
  sized.MaxSelect = kMaxSafeInteger;
  EXPECT_EQ(sized.CalculateMaxBodySize(), std::numeric_limits<int64_t>::max()) << "saturates";
}

// The save steps against the app's real local storage.
class FileFieldStorageTest : public testing::FieldsAppTest {
 protected:
  void SetUp() override {
    FieldsAppTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is checked before
    // app is used.
    if (HasFatalFailure()) return;
    field = fileField(3);
    auto id = newField<TextField>("id");
    id->PrimaryKey = true;
    // The last argument is the collection id. Storage paths begin with it, as in
    // "files_col/rec1/a.txt", and not with the table name.
    collection = makeCollection({id, field}, "files_demo", "files_col");
    exec("CREATE TABLE files_demo (id TEXT PRIMARY KEY NOT NULL, docs JSON DEFAULT '[]' NOT NULL)");
    auto s = app->NewFilesystem();
    ASSERT_TRUE(s);
    storage = *s;
  }

  bool stored(const std::string& key) {
    // Looks at the disk directly and is true for directories too, which the thumbnail and record
    // directory checks rely on.
    return std::filesystem::exists(std::filesystem::path(app->DataDir()) / "storage" / key);
  }

  // A record saved before with the stored file a.txt (and a thumbnail).
  RecordPtr loadedWithA() {
    // Raw SQL and direct uploads set up the saved state without running the field's own
    // interceptor.
    exec(R"(INSERT INTO files_demo (id, docs) VALUES ('rec1', '["a.txt"]'))");
    EXPECT_TRUE(storage->Upload("a", "files_col/rec1/a.txt"));
    EXPECT_TRUE(storage->Upload("t", "files_col/rec1/thumbs_a.txt/10x10_a.txt"));
    auto r = app->FindRecordById(collection, "rec1");
    EXPECT_TRUE(r) << r.error().message();
    // EXPECT does not stop the function, so a failed load gives null and callers must assert on
    // the result.
    return r ? *r : nullptr;
  }

  std::shared_ptr<FileField> field;
  CollectionPtr collection;
  filesystem::SystemPtr storage;
};

Status succeed() { return ok(); }

TEST_F(FileFieldStorageTest, CreateUploadsBeforeTheWrite) {
  auto r = NewRecord(collection);
  r->Set("id", Any("rec9"));
  auto b = NewFileFromBytes("bee", "b.txt");
  r->Set("docs", fileToAny(b));
  ASSERT_TRUE(field->ValidateValue(ctx, *app, *r));

  bool wrote = false;
  // The callback checks storage at the moment the row would be written, which proves the order and
  // not just the end state.
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "createExecute", [&]() -> Status {
    wrote = true;
    EXPECT_TRUE(stored("files_col/rec9/" + b->Name)) << "uploaded before the row write";
    return ok();
  }));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(r->GetRaw("docs"), Any(Any::List{Any(b->Name)}));
  // The uploaded list outlives the execute step so that a later failure can still find the files.
  // The afterCreate action clears it.
  EXPECT_EQ(r->GetRaw(std::string(kUploadedFilesKeyPrefix) + "docs").asList().size(), 1u);
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "afterCreate", succeed));
  EXPECT_TRUE(r->GetRaw(std::string(kUploadedFilesKeyPrefix) + "docs").isNull());
  EXPECT_TRUE(stored("files_col/rec9/" + b->Name));
}

TEST_F(FileFieldStorageTest, ReplacingDeletesTheOldFileAfterSuccess) {
  auto r = loadedWithA();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetRaw("docs"), Any(Any::List{Any("a.txt")}));
  auto b = NewFileFromBytes("bee", "b.txt");
  // Plain Set replaces the whole value, which drops a.txt and makes it due for deletion.
  r->Set("docs", fileToAny(b));
  ASSERT_TRUE(field->ValidateValue(ctx, *app, *r));
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "updateExecute", succeed));
  EXPECT_TRUE(stored("files_col/rec1/a.txt")) << "nothing is deleted before the save succeeded";
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "afterUpdate", succeed));
  EXPECT_FALSE(stored("files_col/rec1/a.txt"));
  EXPECT_FALSE(stored("files_col/rec1/thumbs_a.txt"));
  EXPECT_TRUE(stored("files_col/rec1/" + b->Name));
  EXPECT_EQ(r->GetRaw("docs"), Any(Any::List{Any(b->Name)}));
  // After success the deleted list is left empty, whereas the uploaded list becomes null.
  EXPECT_EQ(r->GetRaw(std::string(kDeletedFilesKeyPrefix) + "docs"), Any(Any::List{}));
}

TEST_F(FileFieldStorageTest, KeepingAStoredNameValidates) {
  auto r = loadedWithA();
  ASSERT_TRUE(r);
  // Appending keeps a.txt in the value. It passes because the saved row already holds it, while
  // the name added next is on no saved row and is refused.
  r->Set("docs+", fileToAny(NewFileFromBytes("c", "c.txt")));
  EXPECT_TRUE(field->ValidateValue(ctx, *app, *r));
  r->Set("docs+", Any("someone_elses.txt"));
  EXPECT_EQ(outcome(field->ValidateValue(ctx, *app, *r)).code, "validation_invalid_file");
}

TEST_F(FileFieldStorageTest, FailedWriteTakesTheUploadsAway) {
  auto r = loadedWithA();
  ASSERT_TRUE(r);
  auto b = NewFileFromBytes("bee", "b.txt");
  r->Set("docs", fileToAny(b));
  // The cleanup happens inside this same call, with no after-failure action, and the write's own
  // error is passed on.
  auto st = field->Intercept(ctx, *app, *r, "updateExecute", [] { return Status(fail("UNIQUE constraint failed")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "UNIQUE constraint failed");
  EXPECT_FALSE(stored("files_col/rec1/" + b->Name));
  EXPECT_TRUE(stored("files_col/rec1/a.txt"));
  EXPECT_EQ(names(r->GetRaw("docs")), std::vector<std::string>{"upload:b.txt"}) << "the value still holds the upload";
}

TEST_F(FileFieldStorageTest, FailedUploadUndoesEarlierOnes) {
  auto r = NewRecord(collection);
  r->Set("id", Any("rec2"));
  auto one = NewFileFromBytes("1", "one.txt");
  auto three = NewFileFromBytes("3", "three.txt");
  // The broken file sits in the middle so that there is one good file before it and one after it.
  // Neither may remain, and the row write must not run.
  r->Set("docs", Any(Any::List{fileToAny(one), fileToAny(brokenFile("two.txt")), fileToAny(three)}));
  bool wrote = false;
  auto st = field->Intercept(ctx, *app, *r, "createExecute", [&]() -> Status {
    wrote = true;
    return ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to upload all files: \"two.txt\": disk on fire");
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(stored("files_col/rec2/" + one->Name));
  EXPECT_FALSE(stored("files_col/rec2/" + three->Name));

  // The record id is part of the storage path, so an upload without one is refused.
  auto noId = NewRecord(collection);
  noId->Set("docs", fileToAny(one));
  auto missing = field->Intercept(ctx, *app, *noId, "createExecute", succeed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "uploading files requires the record to have a valid nonempty id");
}

TEST_F(FileFieldStorageTest, UnsafeNamesAreNeverDeleted) {
  auto r = loadedWithA();
  ASSERT_TRUE(r);
  // This file lies one level above rec1, exactly where "../keep.txt" would lead from the record's
  // directory.
  ASSERT_TRUE(storage->Upload("keep", "files_col/keep.txt"));
  // The names are planted straight in the internal key, so afterUpdate meets them as if an earlier
  // step had queued them.
  r->SetRaw(std::string(kDeletedFilesKeyPrefix) + "docs", Any(Any::List{Any("../keep.txt"), Any("x\\y")}));
  r->Set("docs", Any(Any::List{}));
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "afterUpdate", succeed));
  EXPECT_TRUE(stored("files_col/keep.txt"));
  EXPECT_TRUE(r->GetRaw(std::string(kDeletedFilesKeyPrefix) + "docs").asList().empty()) << "and not reported";
}

TEST_F(FileFieldStorageTest, CommitFailureCleansUpANewRecord) {
  auto r = NewRecord(collection);
  r->Set("id", Any("rec3"));
  auto b = NewFileFromBytes("bee", "b.txt");
  r->Set("docs", fileToAny(b));
  // The write itself succeeds here, so the upload is still in place when the failure is announced
  // afterwards.
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "createExecute", succeed));
  ASSERT_TRUE(stored("files_col/rec3/" + b->Name));
  int calls = 0;
  // The failure action must still run its callback, exactly once, besides removing the files
  // listed under the uploaded key.
  ASSERT_TRUE(field->Intercept(ctx, *app, *r, "afterCreateFailure", [&]() -> Status {
    ++calls;
    return ok();
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(stored("files_col/rec3/" + b->Name));
  EXPECT_FALSE(stored("files_col/rec3")) << "the emptied directory of a new record goes too";
  EXPECT_TRUE(r->GetRaw(std::string(kUploadedFilesKeyPrefix) + "docs").isNull());
}

}  // namespace
}  // namespace qs::core
