// What an answered write promises when the power fails right after the
// answer: the databases' files go back to their last sync (the test VFS),
// the stored files keep every change (a deletion that reached the disk
// stays), and the app starts again on them.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

class PowerCutAppTest : public testing::SchemaAppTest {
 protected:
  void SetUp() override {
    SchemaAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->ReloadSettings());
    auto c = NewBaseCollection("notes");
    auto title = std::make_shared<TextField>();
    title->Name = "title";
    auto docs = std::make_shared<FileField>();
    docs->Name = "docs";
    c->Fields.Add(title, docs);
    auto st = app->Save(c);
    ASSERT_TRUE(st) << st.error().message();
    notes = c->Id;
  }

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
    vfs.Cut();
    (void)app->ResetBootstrapState();
    vfs.Restore();
    BaseAppConfig config;
    config.DataDir = app->DataDir();
    app = BaseApp::New(config);
    auto st = app->Bootstrap();
    ASSERT_TRUE(st) << st.error().message();
  }

  RecordPtr find(const std::string& id) {
    auto r = app->FindRecordById(notes, id);
    return r ? *r : nullptr;
  }

  fs::path recordDir(const Record& r) { return fs::path(app->DataDir()) / "storage" / notes / r.Id; }

  sqldb::PowerCutVfs vfs;
  std::string notes;
};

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
    EXPECT_TRUE(c.held) << c.what;
  }
}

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
    for (auto& r : deleted) {
      if (fs::exists(recordDir(*r))) return false;
    }
    return true;
  }));
  cutAndRestart();

  auto rows = app->FindAllRecords(*app->FindCachedCollectionByNameOrId(notes));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), replaced.size());
  for (const auto& row : *rows) {
    for (const auto& name : row->GetStringSlice("docs")) {
      EXPECT_TRUE(fs::exists(recordDir(*row) / name)) << row->GetString("title") << " names " << name;
    }
  }
}

class OrphanedFilesTest : public PowerCutAppTest {
 protected:
  fs::path put(const fs::path& path, bool old) {
    fs::create_directories(path.parent_path());
    {
      std::ofstream(path) << "bytes";
    }
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    return path;
  }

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

}  // namespace
}  // namespace qs::core
