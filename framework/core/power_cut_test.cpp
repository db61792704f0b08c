// What an answered write promises when the power fails right after the
// answer: the databases' files go back to their last sync (the test VFS),
// the stored files keep every change (a deletion that reached the disk
// stays), and the app starts again on them.

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/core_test_support.h"
#include "framework/core/field_file.h"
#include "framework/core/field_text.h"
#include "framework/core/orphan_files.h"
#include "framework/core/settings.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/sqldb/power_cut_vfs.h"

namespace qs::core {
namespace {

namespace fs = std::filesystem;

// An app on the power-cut VFS with one collection of notes. Tests write through the app, call
// cutAndRestart(), and then look at what the new app finds on the same data directory.
class PowerCutAppTest : public testing::SchemaAppTest {
 protected:
  void SetUp() override {
    SchemaAppTest::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function only, so without this check
    // the lines below would run on an app that was not set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->ReloadSettings());
    auto c = saveCollection("notes", "docs");
    ASSERT_TRUE(c);
    notes = c->Id;
  }

  // A saved base collection with a text field "title" and a file field.
  CollectionPtr saveCollection(const std::string& name, const std::string& fileField) {
    auto c = NewBaseCollection(name);
    auto title = std::make_shared<TextField>();
    title->Name = "title";
    auto files = std::make_shared<FileField>();
    files->Name = fileField;
    c->Fields.Add(title, files);
    auto st = app->Save(c);
    EXPECT_TRUE(st) << st.error().message();
    return st ? c : nullptr;
  }

  // The title is also the file's content and the stem of its name: "replaced0" is uploaded as
  // "replaced0.txt". The test with held syncs relies on that prefix to tell the old file from its
  // replacement "new.txt".
  RecordPtr create(const std::string& title, bool withFile = false) {
    auto c = app->FindCachedCollectionByNameOrId(notes);
    EXPECT_TRUE(c);
    auto r = NewRecord(*c);
    r->Set("title", Any(title));
    if (withFile) r->Set("docs", filesystem::fileToAny(filesystem::NewFileFromBytes(title, title + ".txt")));
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // Everything so far is made durable the way the database makes it so by
  // itself now and then (a checkpoint syncs), so a test shows only what
  // its later writes promise.
  void checkpoint() {
    auto r = (*app->NonconcurrentDB())->NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").Execute();
    ASSERT_TRUE(r) << r.error().message();
  }

  // kill -9, the host loses what it did not sync, the app starts again.
  void cutAndRestart() {
    // The cut comes before the old app is reset, so that an orderly shutdown cannot make durable
    // what a killed process would have lost.
    vfs.Cut();
    (void)app->ResetBootstrapState();
    // The files must be usable again before Bootstrap() opens the databases on them.
    vfs.Restore();
    // Only the data directory is carried over, so whatever the new app knows was read from disk.
    // Records held from before the cut still serve for their ids.
    BaseAppConfig config;
    config.DataDir = app->DataDir();
    app = BaseApp::New(config);
    auto st = app->Bootstrap();
    ASSERT_TRUE(st) << st.error().message();
  }

  // Null when the lookup fails for whatever reason, a missing row among them.
  RecordPtr find(const std::string& id) {
    auto r = app->FindRecordById(notes, id);
    return r ? *r : nullptr;
  }

  // Stored files lie under the collection's id, then the record's id; this is for records of the
  // notes collection only.
  fs::path recordDir(const Record& r) { return fs::path(app->DataDir()) / "storage" / notes / r.Id; }

  // A member of the fixture, so it exists before SetUp() runs.
  sqldb::PowerCutVfs vfs;
  // The collection's id, not its name: it is also the directory name under storage.
  std::string notes;
};

// Covers create, update and delete of a plain record, a settings save, a password change and an
// account delete, all answered and then cut without a checkpoint in between.
TEST_F(PowerCutAppTest, AnsweredWritesSurviveACut) {
  auto changed = create("before");
  auto gone = create("gone");
  auto users = app->FindCachedCollectionByNameOrId("users");
  ASSERT_TRUE(users);
  auto alice = NewRecord(*users);
  alice->SetEmail("alice@example.com");
  alice->SetPassword("leaked-password");
  ASSERT_TRUE(app->Save(alice));
  auto bob = NewRecord(*users);
  bob->SetEmail("bob@example.com");
  bob->SetPassword("bobs-password");
  ASSERT_TRUE(app->Save(bob));
  // The starting state becomes durable here. A later write that is lost then shows as the old
  // state: the title "before", the deleted rows back, the leaked password valid again.
  checkpoint();

  auto created = create("created");
  changed->Set("title", Any("after"));
  ASSERT_TRUE(app->Save(changed));
  ASSERT_TRUE(app->Delete(gone));
  app->Settings()->Meta.AppName = "Renamed before the cut";
  ASSERT_TRUE(app->Save(app->Settings()));
  alice->SetPassword("a-new-password");
  ASSERT_TRUE(app->Save(alice));
  ASSERT_TRUE(app->Delete(bob));
  cutAndRestart();

  struct Case {
    const char* what;
    bool held;
  };
  // Loaded ahead of the table because two of its cases dereference the account; without it the
  // test has to stop.
  auto loadedAlice = app->FindRecordById("users", alice->Id);
  ASSERT_TRUE(loadedAlice);
  for (const Case& c : {
           Case{"the create", find(created->Id) != nullptr},
           Case{"the update", find(changed->Id) && find(changed->Id)->GetString("title") == "after"},
           Case{"the delete", find(gone->Id) == nullptr},
           Case{"the settings save", app->Settings()->Meta.AppName == "Renamed before the cut"},
           Case{"the new password", (*loadedAlice)->ValidatePassword("a-new-password")},
           Case{"the old password refused", !(*loadedAlice)->ValidatePassword("leaked-password")},
           Case{"the account delete", !app->FindRecordById("users", bob->Id)},
       }) {
    // EXPECT rather than ASSERT, so that one run names all the writes that were lost.
    EXPECT_TRUE(c.held) << c.what;
  }
}

// Removed files do not come back with a cut, while an unsynced commit is undone by it. A file
// removed ahead of its commit's sync would leave an old row naming a file that is gone.
TEST_F(PowerCutAppTest, NoRowNamesAFileTheCutTookAway) {
  std::vector<RecordPtr> replaced, deleted;
  for (int i = 0; i < 3; ++i) replaced.push_back(create("replaced" + std::to_string(i), true));
  for (int i = 0; i < 3; ++i) deleted.push_back(create("deleted" + std::to_string(i), true));
  checkpoint();

  for (auto& r : replaced) {
    r->Set("docs", filesystem::fileToAny(filesystem::NewFileFromBytes("new", "new.txt")));
    ASSERT_TRUE(app->Save(r));
  }
  for (auto& r : deleted) ASSERT_TRUE(app->Delete(r));
  // The deleted records' files go in the background.
  ASSERT_TRUE(testing::eventually([&] {
    // Waiting until the directories are gone puts the cut after the file deletions, the order in
    // which a row that came back would be missing its file.
    for (auto& r : deleted) {
      if (fs::exists(recordDir(*r))) return false;
    }
    return true;
  }));
  cutAndRestart();

  auto rows = app->FindAllRecords(*app->FindCachedCollectionByNameOrId(notes));
  ASSERT_TRUE(rows) << rows.error().message();
  // Six rows were made and three deleted; more than three here means a deletion was undone by the
  // cut.
  EXPECT_EQ(rows->size(), replaced.size());
  for (const auto& row : *rows) {
    for (const auto& name : row->GetStringSlice("docs")) {
      EXPECT_TRUE(fs::exists(recordDir(*row) / name)) << row->GetString("title") << " names " << name;
    }
  }
}

// Adds stored files of a chosen age and the means to run the sweep. Age matters because the sweep
// spares fresh files, which may belong to a write in progress: a test that expects a named file to
// stay must make it old, or its freshness alone would save it.
class OrphanedFilesTest : public PowerCutAppTest {
 protected:
  fs::path put(const fs::path& path, bool old) {
    fs::create_directories(path.parent_path());
    {
      // The temporary stream is closed at the end of this statement, before the time is set below;
      // a flush after that would make the file look new again.
      std::ofstream(path) << "bytes";
    }
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    return path;
  }

  // Dates every file under the record's directory two hours back, so that
  // the sweep's age lets it go once nothing names it.
  void age(const Record& r) {
    // The iterator throws when the directory does not exist, so the record must have been created
    // with a file. Subdirectories are dated back as well.
    for (const auto& e : fs::recursive_directory_iterator(recordDir(r))) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
  }

  // Whether every file each row of the collection names is stored.
  void expectEveryNamedFileStored(const std::string& collection, const std::string& field) {
    auto c = app->FindCachedCollectionByNameOrId(collection);
    ASSERT_TRUE(c);
    auto rows = app->FindAllRecords(*c);
    ASSERT_TRUE(rows) << rows.error().message();
    for (const auto& row : *rows) {
      const auto names = row->GetStringSlice(field);
      // A row that names nothing would pass the loop below unchecked, so an empty field counts as
      // a failure here.
      EXPECT_FALSE(names.empty()) << row->Id;
      for (const auto& name : names) {
        EXPECT_TRUE(fs::exists(fs::path(app->DataDir()) / "storage" / (*c)->Id / row->Id / name))
            << row->GetString("title") << " names " << name;
      }
    }
  }

  // Goes through the app's cron list, so that the job's registration is tested along with the
  // sweep. Callers look at the files right after it returns.
  void runSweepJob() {
    for (const auto& job : app->Cron().Jobs()) {
      if (job->Id() == "__qsOrphanedFilesSweep__") {
        job->Run();
        return;
      }
    }
    ADD_FAILURE() << "no sweep job";
  }
};

TEST_F(OrphanedFilesTest, FilesNoRowNamesAreSweptOnceOld) {
  auto r = create("kept", true);
  const std::string named = r->GetStringSlice("docs").at(0);
  const fs::path dir = recordDir(*r);
  const fs::path storage = fs::path(app->DataDir()) / "storage" / notes;
  struct Case {
    const char* what;
    fs::path path;
    bool stays;
  };
  // Building the table creates the files, so it has to come before the sweep. The first entry
  // overwrites the record's real file and dates it back: it stays for being named, not for being
  // fresh.
  const std::vector<Case> cases = {
      {"a named file", put(dir / named, true), true},
      {"its thumbnail", put(dir / ("thumbs_" + named) / ("10x10_" + named), true), true},
      {"an old file the row does not name", put(dir / "dropped_a1b2c3.txt", true), false},
      {"its thumbnail", put(dir / "thumbs_dropped_a1b2c3.txt" / "10x10_dropped_a1b2c3.txt", true), false},
      {"an old file without a row", put(storage / "norowforthis01" / "lost.txt", true), false},
      {"a fresh file without a row (a write in progress)", put(storage / "norowforthis02" / "fresh.txt", false),
       true},
      {"the temporary file of a write a crash cut short", put(dir / "up.txt.17a2b3c4d5e6f708.tmp", true), false},
  };
  runSweepJob();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.what;
  EXPECT_FALSE(fs::exists(storage / "norowforthis01")) << "the emptied directory goes too";
  EXPECT_FALSE(fs::exists(dir / "thumbs_dropped_a1b2c3.txt"));
}


// A sweep that went on looking for names in "docs" after the rename would find none in the
// remaining rows and take their files for orphans.
TEST_F(OrphanedFilesTest, AFileFieldRenamedBetweenTwoBatchesCostsNoNamedFile) {
  std::vector<RecordPtr> records;
  for (int i = 0; i < 4; ++i) records.push_back(create("note" + std::to_string(i), true));
  // In the directory the sweep takes first (it walks the storage in key order).
  const auto first = std::ranges::min_element(records, {}, [](const RecordPtr& r) { return r->Id; });
  const fs::path orphan = put(recordDir(**first) / "dropped_a1b2c3.txt", true);
  // Without this the records' files would be spared as fresh, and the test would pass even if the
  // sweep misread the rows.
  for (auto& r : records) age(*r);
  int batches = 0;
  OrphanedFilesSweepOptions opts;
  opts.recordsPerBatch = 1;
  opts.afterBatch = [&] {
    // The callback runs after each batch; the rename belongs between the first and the second
    // only.
    if (++batches != 1) return;
    auto c = app->FindCollectionByNameOrId(notes);
    ASSERT_TRUE(c);
    (*c)->Fields.GetByName("docs")->SetName("papers");
    auto st = app->Save(*c);
    ASSERT_TRUE(st) << st.error().message();
  };
  const OrphanedFilesSweep swept = sweepOrphanedFiles(*app, opts);
  // At least one batch must have run after the rename, or the test would show nothing about it.
  EXPECT_GE(batches, 2);
  EXPECT_FALSE(swept.stopped);
  EXPECT_EQ(swept.removed, 1u) << "only the file no row names, in the batch before the rename";
  EXPECT_FALSE(fs::exists(orphan));
  expectEveryNamedFileStored(notes, "papers");
}

// New reads see a commit before it is synced. A sweep that trusted such a read would delete files
// that the rows name again once the cut undoes the commit.
TEST_F(OrphanedFilesTest, NoFileGoesOnACommitThatIsNotDurableYet) {
  std::vector<RecordPtr> replaced, deleted;
  for (int i = 0; i < 3; ++i) replaced.push_back(create("replaced" + std::to_string(i), true));
  for (int i = 0; i < 3; ++i) deleted.push_back(create("deleted" + std::to_string(i), true));
  for (auto& r : replaced) age(*r);
  for (auto& r : deleted) age(*r);
  checkpoint();
  // The first commit into the emptied log syncs its header as it commits.
  (void)create("after the checkpoint", true);

  // The disk is slow: the writes below commit, and wait for their sync.
  vfs.HoldSyncs();
  // Save and Delete do not return while the syncs are held, so they need threads of their own.
  // Their results are ignored, as the cut decides how they end.
  std::vector<std::thread> writers;
  for (auto& r : replaced) {
    writers.emplace_back([this, r] {
      r->Set("docs", filesystem::fileToAny(filesystem::NewFileFromBytes("new", "new.txt")));
      (void)app->Save(r);
    });
  }
  for (auto& r : deleted) writers.emplace_back([this, r] { (void)app->Delete(r); });
  // Reads already show the changes here: the replaced rows no longer name a "replaced..." file and
  // the deleted rows are gone, though none of it is durable.
  ASSERT_TRUE(testing::eventually([&] {
    for (auto& r : replaced) {
      auto now = find(r->Id);
      if (!now || now->GetStringSlice("docs").at(0).starts_with("replaced")) return false;
    }
    for (auto& r : deleted) {
      if (find(r->Id)) return false;
    }
    return true;
  })) << "the writes committed";

  std::atomic<bool> done = false;
  // Written by the sweeper thread and read only after its join; the loop below polls the atomic
  // instead.
  OrphanedFilesSweep swept;
  std::thread sweeper([&] {
    swept = sweepOrphanedFiles(*app);
    done = true;
  });
  // Time enough for a sweep that does not wait for the sync to end; one
  // that waits ends only with the cut.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Has to precede the joins: it ends the held syncs, which the writers and the sweeper may still
  // be waiting for.
  vfs.Cut();
  sweeper.join();
  for (auto& w : writers) w.join();
  EXPECT_TRUE(swept.stopped);
  EXPECT_EQ(swept.removed, 0u);
  cutAndRestart();
  expectEveryNamedFileStored(notes, "docs");
  auto rows = app->FindAllRecords(*app->FindCachedCollectionByNameOrId(notes));
  ASSERT_TRUE(rows);
  // 3 + 3 + 1 = 7: the replaced and the deleted rows are back, beside the one created after the
  // checkpoint, before the syncs were held.
  EXPECT_EQ(rows->size(), replaced.size() + deleted.size() + 1) << "none of the writes outlived the cut";
}

// The sweep has to go by the directories in storage, not by the collections that have a file
// field: leftovers also lie under collections that lost that field or no longer exist.
TEST_F(OrphanedFilesTest, EveryTopLevelDirectoryIsSwept) {
  const fs::path storage = fs::path(app->DataDir()) / "storage";
  // A collection whose only file field was removed.
  auto albums = saveCollection("albums", "cover");
  ASSERT_TRUE(albums);
  auto album = NewRecord(albums);
  album->Set("cover", filesystem::fileToAny(filesystem::NewFileFromBytes("cover", "cover.png")));
  ASSERT_TRUE(app->Save(album));
  const fs::path coverFile = storage / albums->Id / album->Id / album->GetStringSlice("cover").at(0);
  // Makes sure the path is right; otherwise the later check that the file is gone would pass on a
  // path that never existed.
  ASSERT_TRUE(fs::exists(coverFile));
  fs::last_write_time(coverFile, fs::file_time_type::clock::now() - std::chrono::hours(2));
  albums->Fields.RemoveByName("cover");
  ASSERT_TRUE(app->Save(albums));

  auto kept = create("kept", true);
  age(*kept);
  struct Case {
    const char* what;
    fs::path path;
    bool stays;
  };
  // The two files under "gonecollection1" differ in age alone, so one goes and one stays.
  // "gonecollection2/loose.txt" lacks the record level of collection/record/file and is left alone
  // although it is old.
  const std::vector<Case> cases = {
      {"a file of a removed file field", coverFile, false},
      {"an old file in the directory of no collection", put(storage / "gonecollection1" / "rec1" / "a.txt", true),
       false},
      {"a fresh file there", put(storage / "gonecollection1" / "rec2" / "b.txt", false), true},
      {"an old file of a collection without file fields", put(storage / albums->Id / "norow" / "c.txt", true),
       false},
      {"a file a row names", recordDir(*kept) / kept->GetStringSlice("docs").at(0), true},
      {"a key of another shape", put(storage / "gonecollection2" / "loose.txt", true), true},
  };
  const OrphanedFilesSweep swept = sweepOrphanedFiles(*app);
  EXPECT_FALSE(swept.stopped);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.what;
  EXPECT_FALSE(fs::exists(storage / "gonecollection1" / "rec1")) << "the emptied directory goes too";
}

// After a restore, the rows the sweep has read and the files it finds may no longer belong
// together, so a sweep under way must give up.
TEST_F(OrphanedFilesTest, NoSweepDeletesAcrossARestore) {
  std::vector<RecordPtr> records;
  std::vector<fs::path> orphans;
  for (int i = 0; i < 3; ++i) {
    records.push_back(create("note" + std::to_string(i), true));
    orphans.push_back(put(recordDir(*records.back()) / "dropped_a1b2c3.txt", true));
  }
  int batches = 0;
  OrphanedFilesSweepOptions opts;
  opts.recordsPerBatch = 1;
  // The hold is released as soon as it is taken, before the next batch starts: the sweep must
  // notice that one was taken in between, not just whether one is held now.
  opts.afterBatch = [&] {
    // What a restore takes before it swaps the data directory's content.
    if (++batches == 1) OrphanedFilesSweepHold restoring(*app);
  };
  const OrphanedFilesSweep swept = sweepOrphanedFiles(*app, opts);
  EXPECT_TRUE(swept.stopped);
  // The callback also runs for the batch that stops. Of the three orphans the first batch removed
  // one, and the second batch removed none.
  EXPECT_EQ(batches, 2) << "the batch after the restore began stopped the sweep";
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_EQ(std::ranges::count_if(orphans, [](const fs::path& p) { return fs::exists(p); }), 2)
      << "only the first batch's orphan went";
}

}  // namespace
}  // namespace qs::core
