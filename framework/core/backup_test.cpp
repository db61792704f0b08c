// Backups of the data directory and restores from them, on a real app
// over a scratch data directory. Restarts never replace the test process:
// either a terminate handler refuses them, or the process replacement is
// swapped for one that only records the call.

#include "framework/core/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/s3_storage.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/blob/mem_driver.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/archive/create.h"
#include "framework/tools/archive/extract.h"
#include "framework/tools/osutils/move_dir.h"
#include "framework/tools/security/random.h"
#include "framework/tools/store/store.h"

namespace qs::core::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kBusy = "try again later - another backup/restore operation has already been started";

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `root`, relative, directories marked with "/", sorted;
// paths under any of `skipTop` (top-level names) left out.
std::vector<std::string> listTree(const fs::path& root, const std::vector<std::string>& skipTop = {}) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const std::string top = rel.substr(0, rel.find('/'));
    if (std::ranges::find(skipTop, top) != skipTop.end()) continue;
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> topLevel(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The objects of a local storage directory: its files without the
// attribute sidecars beside them.
std::vector<std::string> storedObjects(const fs::path& root) {
  auto out = topLevel(root);
  std::erase_if(out, [](const std::string& name) { return name.ends_with(".attrs"); });
  return out;
}

class BackupTest : public AppTest {
 protected:
  void TearDown() override {
    (void)setExecFunc(nullptr);
    (void)setBackupMoveDirContentFunc(nullptr);
    AppTest::TearDown();
  }

  fs::path dataDir() const { return app->DataDir(); }
  fs::path backupsDir() const { return dataDir() / "backups"; }

  // The files an archive holds, by extracting it into a scratch directory.
  std::vector<std::string> archiveContent(const fs::path& zip) {
    const fs::path out = fs::path(dir.path()) / "inspect";
    fs::remove_all(out);
    auto st = archive::Extract(zip.string(), out.string());
    EXPECT_TRUE(st) << st.error().message();
    auto tree = listTree(out);
    std::erase_if(tree, [](const std::string& p) { return p.ends_with("/"); });
    return tree;
  }

  bool busy() { return app->Store().Has(kStoreKeyActiveBackup); }

  Status createBackup(std::string_view name) { return app->CreateBackup(Context::background(), name); }
  Status restoreBackup(std::string_view name) { return app->RestoreBackup(Context::background(), name); }
};

TEST(BackupNameTest, GeneratedNames) {
  using namespace std::chrono;
  const auto at = sys_days{year{2026} / March / 14} + hours{8} + minutes{15} + seconds{2} + milliseconds{999};
  struct Case {
    std::string_view prefix;
    std::string appName;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kBackupNamePrefix, "My App", "qs_backup_my_app_20260314081502.zip"},
      {kBackupNamePrefix, "", "qs_backup__20260314081502.zip"},
      {kAutoBackupNamePrefix, "ShopFront", "@auto_qs_backup_shop_front_20260314081502.zip"},
      {kBackupNamePrefix, std::string(60, 'a'), "qs_backup_" + std::string(50, 'a') + "_20260314081502.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backupNameAt(c.prefix, c.appName, at), c.want) << c.appName;
  }
}

TEST_F(BackupTest, CreateWithoutNameStoresAnArchiveWithoutTheWorkingEntries) {
  app->Settings()->Meta.AppName = "My App";
  insert("r1");
  writeFile(dataDir() / "storage/c/r/file.txt", "stored");
  writeFile(dataDir() / "backups2/kept.txt", "not the backups directory");
  writeFile(backupsDir() / "older.zip", "an older backup");
  writeFile(dataDir() / ".qs_temp_to_delete/junk", "j");
  writeFile(dataDir() / ".notify/marker", "n");
  writeFile(dataDir() / ".autocert_cache/cert", "c");
  writeFile(dataDir() / "lost+found/x", "l");

  auto st = createBackup("");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(busy());

  auto stored = storedObjects(backupsDir());
  std::erase(stored, "older.zip");
  ASSERT_EQ(stored.size(), 1u);
  const std::string& name = stored[0];
  EXPECT_TRUE(name.starts_with("qs_backup_my_app_")) << name;
  EXPECT_TRUE(name.ends_with(".zip")) << name;
  EXPECT_EQ(name.size(), std::string("qs_backup_my_app_20260314081502.zip").size()) << name;

  const auto content = archiveContent(backupsDir() / name);
  EXPECT_THAT(content, Contains("data.db"));
  EXPECT_THAT(content, Contains("auxiliary.db"));
  EXPECT_THAT(content, Contains("backups2/kept.txt"));
  EXPECT_THAT(content, Contains("storage/c/r/file.txt"));
  for (const char* excluded : {"backups/", ".qs_temp_to_delete/", ".notify/", ".autocert_cache/", "lost+found/"}) {
    for (const auto& path : content) EXPECT_FALSE(path.starts_with(excluded)) << path;
  }
  // The temporary archive does not outlive the call.
  EXPECT_THAT(topLevel(dataDir() / ".qs_temp_to_delete"), ElementsAre("junk"));
}

TEST_F(BackupTest, CreateHandlersRenameOrStopTheBackup) {
  std::string seenFlag;
  app->OnBackupCreate().BindFunc([&](BackupEvent& e) -> Status {
    const Any flag = app->Store().Get(kStoreKeyActiveBackup);
    seenFlag = flag.isString() ? flag.asString() : "<not a text>";
    EXPECT_THAT(e.Exclude, ElementsAre("backups", ".qs_temp_to_delete", ".notify", ".autocert_cache", "lost+found"));
    e.Name = "renamed.zip";
    return e.Next();
  });
  auto st = createBackup("asked.zip");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seenFlag, "asked.zip");
  EXPECT_THAT(storedObjects(backupsDir()), ElementsAre("renamed.zip"));

  const Error veto("not now");
  app->OnBackupCreate().UnbindAll();
  app->OnBackupCreate().BindFunc([&](BackupEvent&) -> Status { return fail(veto); });
  st = createBackup("vetoed.zip");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), veto));
  EXPECT_FALSE(busy());

  app->OnBackupCreate().UnbindAll();
  app->OnBackupCreate().BindFunc([](BackupEvent&) -> Status { return ok(); });
  EXPECT_TRUE(createBackup("skipped.zip"));
  EXPECT_FALSE(busy());
  EXPECT_THAT(storedObjects(backupsDir()), ElementsAre("renamed.zip"));
}

TEST_F(BackupTest, OnlyOneOfConcurrentOperationsRuns) {
  constexpr int kCallers = 8;
  std::atomic<int> entered = 0;
  std::atomic<int> refused = 0;
  app->OnBackupCreate().BindFunc([&](BackupEvent&) -> Status {
    ++entered;
    // Holds the flag until every other caller has been turned away.
    for (int i = 0; i < 10000 && refused.load() < kCallers - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok();
  });
  app->OnBackupRestore().BindFunc([&](BackupEvent&) -> Status {
    ++entered;
    for (int i = 0; i < 10000 && refused.load() < kCallers - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok();
  });

  std::latch start(kCallers);
  std::vector<std::string> errors(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        Status st = i % 2 == 0 ? createBackup("b" + std::to_string(i) + ".zip")
                               : restoreBackup("b" + std::to_string(i) + ".zip");
        if (!st) {
          errors[static_cast<size_t>(i)] = st.error().message();
          if (st.error().message() == kBusy) ++refused;
        }
      });
    }
  }
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(std::ranges::count(errors, ""), 1);
  EXPECT_FALSE(busy());

  app->OnBackupCreate().UnbindAll();
  EXPECT_TRUE(createBackup("after.zip"));
}

TEST_F(BackupTest, RestoreFailuresLeaveTheDataDirectoryAlone) {
  insert("r1");
  // Archives with their own problems, put straight into the backups directory.
  const fs::path scratch = fs::path(dir.path()) / "scratch";
  writeFile(scratch / "no-db/other.txt", "no database here");
  ASSERT_TRUE(archive::Create((scratch / "no-db").string(), (backupsDir() / "nodb.zip").string()));
  writeFile(backupsDir() / "notzip.zip", "plain text");
  fs::create_directories(dataDir() / ".qs_temp_to_delete");

  struct Case {
    std::string name;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"nope.zip", "missing or invalid backup file \"nope.zip\" to restore"},
      {"../data.db", "missing or invalid backup file \"../data.db\" to restore"},
      {"nodb.zip", "data.db file is missing or invalid: stat "},
      {"notzip.zip", "open "},
  };
  const auto before = listTree(dataDir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = restoreBackup(c.name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << st.error().message();
    EXPECT_EQ(listTree(dataDir()), before);
    EXPECT_FALSE(busy());
  }
  EXPECT_THAT(ids(), ElementsAre("r1"));
}

TEST_F(BackupTest, RestoreHandlerWithoutNextRestoresNothing) {
  insert("r1");
  ASSERT_TRUE(createBackup("b.zip"));
  insert("r2");
  app->OnBackupRestore().BindFunc([](BackupEvent&) -> Status { return ok(); });
  EXPECT_TRUE(restoreBackup("b.zip"));
  EXPECT_FALSE(busy());
  EXPECT_THAT(ids(), ElementsAre("r1", "r2"));
}

// Backups on S3: a local storage over a scratch directory stands in for
// the bucket.
class S3BackupTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    if (HasFatalFailure()) return;
    auto& s3 = app->Settings()->Backups.S3;
    s3.Enabled = true;
    s3.Bucket = "backups-bucket";
    previous = setS3StorageOpener([this](const S3Config& config) -> Result<filesystem::SystemPtr> {
      openedBuckets.push_back(config.Bucket);
      if (bucketDriver) return filesystem::NewSystem(bucketDriver);
      return filesystem::NewLocal(bucketDir().string());
    });
  }
  void TearDown() override {
    (void)setS3StorageOpener(std::move(previous));
    BackupTest::TearDown();
  }

  fs::path bucketDir() const { return fs::path(dir.path()) / "bucket"; }

  S3StorageOpener previous;
  std::vector<std::string> openedBuckets;
  std::shared_ptr<filesystem::blob::MemDriver> bucketDriver;  // when set, the bucket
};

TEST_F(S3BackupTest, ArchivesGoToTheBucketAndComeBackFromIt) {
  insert("before");
  ASSERT_TRUE(createBackup("s3.zip"));
  EXPECT_TRUE(fs::exists(bucketDir() / "s3.zip"));
  EXPECT_FALSE(fs::exists(backupsDir() / "s3.zip"));
  EXPECT_THAT(openedBuckets, ElementsAre("backups-bucket"));

  insert("after");
  int execs = 0;
  (void)setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  auto st = restoreBackup("s3.zip");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(execs, 1);
  EXPECT_THAT(ids(), ElementsAre("before"));
  // The downloaded copy of the archive did not outlive the restore.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dataDir() / ".qs_temp_to_delete", ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("qs_restore_zip")) << e.path();
  }

  st = restoreBackup("absent.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing or invalid backup file \"absent.zip\" to restore");
}

TEST_F(S3BackupTest, AFailedUploadStoresNoTruncatedArchive) {
  bucketDriver = std::make_shared<filesystem::blob::MemDriver>();
  int writes = 0;
  bucketDriver->SetFaultHook([&](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "write" && ++writes > 1) return Error("connection reset");
    return std::nullopt;
  });
  insert("r1");
  // Enough content that the archive reaches the storage in several writes.
  writeFile(dataDir() / "storage/big.bin", security::PseudorandomString(400000));
  auto st = createBackup("partial.zip");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("connection reset"));
  EXPECT_GT(writes, 1);
  EXPECT_FALSE(bucketDriver->Content("partial.zip"));
  EXPECT_FALSE(busy());
}

// A backup with one row and a few files, then changes made after it.
class RestoreTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    if (HasFatalFailure()) return;
    insert("before");
    writeFile(dataDir() / "storage/c/r/old.txt", "in the backup");
    writeFile(dataDir() / "backups2/kept.txt", "in the backup");
    auto st = createBackup("b1.zip");
    ASSERT_TRUE(st) << st.error().message();

    insert("after");
    fs::remove_all(dataDir() / "storage/c/r/old.txt");
    fs::remove_all(dataDir() / "backups2");
    writeFile(dataDir() / "storage/c/r/new.txt", "made after the backup");
    writeFile(dataDir() / "extra.txt", "made after the backup");
    writeFile(dataDir() / ".autocert_cache/cert", "kept in place");
    writeFile(dataDir() / "lost+found/x", "kept in place");
    writeFile(backupsDir() / "b2.zip", "another stored backup");
  }

  // The data directory as it stands, without the working directory.
  std::vector<std::string> content() { return listTree(dataDir(), {".qs_temp_to_delete", ".notify"}); }
};

TEST_F(RestoreTest, RefusedRestartPutsTheCurrentContentBack) {
  const auto before = content();
  const Error refusal("restart refused");
  std::vector<std::string> duringRestart;
  app->OnTerminate().BindFunc([&](TerminateEvent& e) -> Status {
    EXPECT_TRUE(e.IsRestart);
    duringRestart = content();
    return fail(refusal);
  });

  auto st = restoreBackup("b1.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to restart the app process: restart refused");
  EXPECT_TRUE(is(st.error(), refusal));
  EXPECT_FALSE(busy());

  // While the restart ran, the data directory held the archive's content.
  EXPECT_THAT(duringRestart, Contains("storage/c/r/old.txt"));
  EXPECT_THAT(duringRestart, Contains("backups2/kept.txt"));
  EXPECT_THAT(duringRestart, Not(Contains("extra.txt")));
  EXPECT_THAT(duringRestart, Contains("backups/b2.zip"));
  // Afterwards, everything is as it was, working entries gone.
  EXPECT_EQ(content(), before);
  EXPECT_THAT(topLevel(dataDir() / ".qs_temp_to_delete"), IsEmpty());
  EXPECT_THAT(ids(), ElementsAre("after", "before"));
  insert("still-writable");
}

TEST_F(RestoreTest, RestartBringsUpTheArchivedContent) {
  int execs = 0;
  (void)setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  app->OnBackupRestore().BindFunc([](BackupEvent& e) -> Status {
    EXPECT_THAT(e.Exclude, ElementsAre("backups", ".qs_temp_to_delete", ".autocert_cache", "lost+found"));
    e.Name = "b2.zip";  // does not change which backup is restored
    return e.Next();
  });

  auto st = restoreBackup("b1.zip");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(execs, 1);
  EXPECT_FALSE(busy());
  ASSERT_TRUE(app->IsBootstrapped());

  // The databases and files of the archive...
  EXPECT_THAT(ids(), ElementsAre("before"));
  const auto now = content();
  EXPECT_THAT(now, Contains("storage/c/r/old.txt"));
  EXPECT_THAT(now, Not(Contains("storage/c/r/new.txt")));
  EXPECT_THAT(now, Not(Contains("extra.txt")));
  EXPECT_EQ(readFile(dataDir() / "backups2/kept.txt"), "in the backup");
  // ...with the excluded entries left as they were.
  EXPECT_EQ(readFile(dataDir() / ".autocert_cache/cert"), "kept in place");
  EXPECT_EQ(readFile(dataDir() / "lost+found/x"), "kept in place");
  EXPECT_THAT(storedObjects(backupsDir()), ElementsAre("b1.zip", "b2.zip"));
  insert("after-restore");
  EXPECT_THAT(ids(), ElementsAre("after-restore", "before"));
}

TEST_F(RestoreTest, FailedSwapKeepsTheCurrentContent) {
  struct Case {
    const char* name;
    int failingCall;  // 1: current content out, 2: extracted content in
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first move", 1, "failed to move the current qs_data content to a temp location: injected"},
      {"second move", 2, "failed to move the extracted archive content to qs_data: injected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = content();
    int calls = 0;
    const Error injected("injected");
    (void)setBackupMoveDirContentFunc(
        [&](std::string_view src, std::string_view dst, std::span<const std::string> exclude) -> Status {
          if (++calls == c.failingCall) return fail(injected);
          return osutils::MoveDirContent(src, dst, exclude);
        });
    bool restarted = false;
    const std::string refuseRestart = app->OnTerminate().BindFunc([&](TerminateEvent&) -> Status {
      restarted = true;
      return fail("no restart in this test");
    });

    auto st = restoreBackup("b1.zip");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(is(st.error(), injected));
    EXPECT_FALSE(restarted);
    EXPECT_EQ(content(), before);
    EXPECT_THAT(topLevel(dataDir() / ".qs_temp_to_delete"), IsEmpty());
    EXPECT_THAT(ids(), ElementsAre("after", "before"));
    app->OnTerminate().Unbind({refuseRestart});
  }
}

}  // namespace
}  // namespace qs::core::testing
