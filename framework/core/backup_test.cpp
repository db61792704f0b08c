// Backups of the data directory and restores from them, on a real app
// over a scratch data directory. Restarts never replace the test process:
// either a terminate handler refuses them, or the process replacement is
// swapped for one that only records the call.

#include "framework/core/backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "framework/core/backup_check.h"
#include "framework/core/core_test_support.h"
#include "framework/core/log.h"
#include "framework/core/owned_work_dir.h"
#include "framework/core/restore_swap.h"
#include "framework/core/s3_storage.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/blob/mem_driver.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/archive/create.h"
#include "framework/tools/archive/extract.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/osutils/move_dir.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/builder.h"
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
    (void)setRestoreRemoveTreeFunc(nullptr);
    (void)setRestoreStepHook(nullptr);
    (void)setRestoreExitFunc(nullptr);
    (void)osutils::setDurableTraceFunc(nullptr);
    restore_detail::setProcessRestore(restore_detail::ProcessRestore::None);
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
  writeFile(dataDir() / ".qs_logs_reserve", "the request log's reserve");
  writeFile(dataDir() / ".qs_restore_failure.json", "{}");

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
  EXPECT_THAT(content, Not(Contains(".qs_logs_reserve")));
  EXPECT_THAT(content, Not(Contains(".qs_restore_failure.json")));
  // The temporary archive does not outlive the call.
  EXPECT_THAT(topLevel(dataDir() / ".qs_temp_to_delete"), ElementsAre("junk"));
}

TEST_F(BackupTest, CreateHandlersRenameOrStopTheBackup) {
  std::string seenFlag;
  app->OnBackupCreate().BindFunc([&](BackupEvent& e) -> Status {
    const Any flag = app->Store().Get(kStoreKeyActiveBackup);
    seenFlag = flag.isString() ? flag.asString() : "<not a text>";
    EXPECT_THAT(e.Exclude, ElementsAre("backups", ".qs_temp_to_delete", ".notify", ".autocert_cache", "lost+found",
                                       ".qs_restore_failure.json", ".qs_logs_reserve"));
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
    EXPECT_THAT(e.Exclude, ElementsAre("backups", ".qs_temp_to_delete", ".autocert_cache", "lost+found",
                                       ".qs_restore_failure.json", ".qs_logs_reserve"));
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
        [&](std::string_view src, std::string_view dst, const osutils::MoveOptions& opts) -> Status {
          if (++calls == c.failingCall) return fail(injected);
          return osutils::MoveDirContent(src, dst, opts);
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


// The content of a data directory as a start sees it: the files (the
// write-ahead logs and working entries left out) and the demo rows.
struct Content {
  std::vector<std::string> files;
  std::vector<std::string> ids;
  bool operator==(const Content&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Content& c) {
  return out << ::testing::PrintToString(c.files) << " rows " << ::testing::PrintToString(c.ids);
}

// The failure a restored start that was put back keeps is no content of
// the app.
std::vector<std::string> contentFiles(const fs::path& dataDir) {
  auto files = listTree(dataDir, {".qs_temp_to_delete", ".notify", ".qs_restore_failure.json"});
  std::erase_if(files, [](const std::string& p) { return p.ends_with("-wal") || p.ends_with("-shm"); });
  return files;
}

// Handlers bound on every app of a crash test: a start fails while the
// data directory holds a file "poison".
void bindPoison(App& app) {
  app.OnBootstrap().BindFunc([](BootstrapEvent& e) -> Status {
    QS_TRY(e.Next());
    if (fs::exists(fs::path(e.App->DataDir()) / "poison")) return fail("poisoned content");
    return ok();
  });
}

// Starts a new app on `dataDir`, as a new process would, and reads what it
// serves.
Result<Content> startOn(const fs::path& dataDir) {
  BaseAppConfig config;
  config.DataDir = dataDir.string();
  auto fresh = BaseApp::New(config);
  bindPoison(*fresh);
  QS_TRY(fresh->Bootstrap());
  // The start got through, as a command that ended well tells.
  QS_TRY(CommitRestoredStart(*fresh));
  Content c;
  QS_ASSIGN_OR_RETURN(auto db, fresh->ConcurrentDB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT id FROM demo ORDER BY id").Column());
  for (const auto& v : rows) c.ids.push_back(v.toText());
  (void)fresh->ResetBootstrapState();
  c.files = contentFiles(dataDir);
  return c;
}

class RestoreCrashTest : public RestoreTest {
 protected:
  // Restores `name` with a copy of the data directory taken right after
  // every step, as a crash there would leave it, the process replacement
  // standing in for the restart, whose start then gets through. `alsoAt`
  // runs at each step before its copy is taken. Returns the steps in order.
  std::vector<std::string> restoreWithSnapshots(const std::string& name,
                                                const std::function<void(std::string_view)>& alsoAt = {}) {
    std::vector<std::string> steps;
    (void)setRestoreStepHook([&](std::string_view step) {
      if (alsoAt) alsoAt(step);
      const fs::path copy = snapshots() / std::to_string(steps.size());
      fs::create_directories(snapshots());
      fs::copy(dataDir(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      steps.emplace_back(step);
    });
    (void)setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return ok(); });
    auto st = restoreBackup(name);
    EXPECT_TRUE(st) << st.error().message();
    auto committed = CommitRestoredStart(*app);
    EXPECT_TRUE(committed) << committed.error().message();
    (void)setRestoreStepHook(nullptr);
    return steps;
  }
  // The copy taken right after `step`.
  fs::path snapshotAt(const std::vector<std::string>& steps, std::string_view step) const {
    const auto it = std::ranges::find(steps, step);
    EXPECT_NE(it, steps.end()) << step;
    return snapshots() / std::to_string(it - steps.begin());
  }
  fs::path snapshots() const { return fs::path(dir.path()) / "snapshots"; }

  // Each copy, started anew (twice: a start leaves nothing half done),
  // must serve exactly one of the two contents, and leave no journal and
  // no holding directory behind.
  void expectEveryCrashStartsOnOneWholeContent(const std::vector<std::string>& steps, const Content& previous,
                                               const Content& restored) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("crash after step " + std::to_string(i) + ": " + steps[i]);
      const fs::path copy = snapshots() / std::to_string(i);
      auto first = startOn(copy);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_TRUE(*first == previous || *first == restored) << *first;
      auto second = startOn(copy);
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(*second, *first);
      EXPECT_FALSE(fs::exists(copy / ".qs_temp_to_delete")) << "the working directory outlived a clean start";
    }
  }
};

TEST_F(RestoreCrashTest, ACrashAfterAnyStepOfTheRestoreStartsOnOneWholeContent) {
  const Content previous{contentFiles(dataDir()), ids()};
  const auto steps = restoreWithSnapshots("b1.zip");
  const Content restored{contentFiles(dataDir()), ids()};
  ASSERT_EQ(restored.ids, std::vector<std::string>{"before"});
  ASSERT_NE(previous.files, restored.files);
  // Every entry moved out and in is a step of its own.
  EXPECT_THAT(steps, Contains("journal"));
  EXPECT_THAT(steps, Contains("out data.db"));
  EXPECT_THAT(steps, Contains("out storage"));
  EXPECT_THAT(steps, Contains("in data.db"));
  EXPECT_THAT(steps, Contains("in storage"));
  EXPECT_THAT(steps, Contains("swapped"));
  EXPECT_THAT(steps, Contains("attempt"));
  EXPECT_THAT(steps, Contains("started"));
  EXPECT_THAT(steps, Contains("holding-removed"));
  expectEveryCrashStartsOnOneWholeContent(steps, previous, restored);
  // Before the swap ended the previous content comes back; once it ended,
  // the restored one starts.
  EXPECT_EQ(startOn(snapshots() / "1").value(), previous);
  EXPECT_EQ(startOn(snapshots() / std::to_string(steps.size() - 1)).value(), restored);
}

TEST_F(RestoreCrashTest, ARestoredBackupThatCannotStartGivesThePreviousContentBack) {
  writeFile(dataDir() / "poison", "fails every start");
  ASSERT_TRUE(createBackup("poisoned.zip"));
  fs::remove(dataDir() / "poison");
  bindPoison(*app);
  const Content previous{contentFiles(dataDir()), ids()};

  ::testing::internal::CaptureStderr();
  const auto steps = restoreWithSnapshots("poisoned.zip");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The restarted app found it could not start and went back, and says
  // why on standard error and in the health answer, also to the start
  // after this one.
  EXPECT_THAT(printed, HasSubstr("[RestoreBackup] The restore of \"poisoned.zip\" failed"));
  EXPECT_THAT(printed, HasSubstr("poison"));
  for (BaseApp* from : std::initializer_list<BaseApp*>{app.get(), nullptr}) {
    std::shared_ptr<BaseApp> fresh;
    if (!from) {
      BaseAppConfig config;
      config.DataDir = dataDir().string();
      fresh = BaseApp::New(config);
      from = fresh.get();
    }
    auto failure = lastRestoreFailure(*from);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name, "poisoned.zip");
    EXPECT_THAT(failure->error, HasSubstr("poison"));
    EXPECT_FALSE(failure->at.empty());
  }
  ASSERT_TRUE(app->IsBootstrapped());
  EXPECT_EQ((Content{contentFiles(dataDir()), ids()}), previous);
  EXPECT_THAT(steps, Contains("swapped"));
  EXPECT_THAT(steps, Contains("putting-back"));
  EXPECT_THAT(steps, Contains("back data.db"));
  EXPECT_THAT(steps, Not(Contains("started")));
  EXPECT_FALSE(fs::exists(dataDir() / ".qs_temp_to_delete" / restore_detail::kJournalName));
  insert("still-writable");
  expectEveryCrashStartsOnOneWholeContent(steps, previous, previous);
}

// What the restored content's start leaves when it never ends (a crash, a
// kill, running out of memory): the next start does not try it again but
// puts the previous content back.
TEST_F(RestoreCrashTest, AStartOnTheRestoredContentThatNeverEndedGivesThePreviousContentBack) {
  const Content previous{contentFiles(dataDir()), ids()};
  const auto steps = restoreWithSnapshots("b1.zip");
  for (const char* step : {"attempt", "started"}) {
    SCOPED_TRACE(step);
    const fs::path copy = fs::path(dir.path()) / "again" / step;
    fs::create_directories(copy.parent_path());
    fs::copy(snapshotAt(steps, step), copy, fs::copy_options::recursive);
    auto first = startOn(copy);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, previous);
    // Kept for the health answer of the start that put it back.
    EXPECT_THAT(readFile(copy / ".qs_restore_failure.json"), HasSubstr("\"name\":\"b1.zip\""));
    auto second = startOn(copy);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, previous);
  }
}

// A start of another process on `dataDir`, ended again at once.
Status startOnceOn(const fs::path& dataDir) {
  BaseAppConfig config;
  config.DataDir = dataDir.string();
  auto fresh = BaseApp::New(config);
  Status started = fresh->Bootstrap();
  (void)fresh->ResetBootstrapState();
  return started;
}

// The journal of a start that another process is running is not what a
// crash left: a start meanwhile is refused, and once that process is gone
// the journal is acted on.
TEST_F(RestoreCrashTest, AStartWhileAnotherProcessRunsTheRestoredStartIsRefused) {
  const Content previous{contentFiles(dataDir()), ids()};
  const auto steps = restoreWithSnapshots("b1.zip");
  const fs::path copy = snapshotAt(steps, "attempt");
  // The lock file as the other process holds it.
  const std::string lockPath = (copy / ".qs_temp_to_delete" / restore_detail::kLockName).string();
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto refused = startOn(copy);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("another process restores a backup into the data directory"));
  EXPECT_TRUE(fs::exists(copy / ".qs_temp_to_delete" / restore_detail::kJournalName));
  ::close(fd);
  auto started = startOn(copy);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, previous);
}

// Entries written into the data directory while the swap runs (by
// something that does not go through this process's storages) stand in
// the way of its moves: they are set aside, and neither the swap nor
// putting the previous content back fails for them, nor any start after a
// crash.
TEST_F(RestoreTest, EntriesWrittenIntoTheDataDirectoryDuringTheSwapAreSetAside) {
  struct Case {
    const char* name;
    std::string strayAt;
    int failingMove;  // 0: none; 2: the move in
    bool restored;
  };
  const std::vector<Case> cases = {
      {"before the move in, which then fails", "out storage", 2, false},
      {"before the move back", "putting-back", 2, false},
      {"before the move in", "out storage", 0, true},
  };
  std::vector<int> exits;
  (void)setRestoreExitFunc([&](int status) { exits.push_back(status); });
  (void)setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return ok(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = content();
    bool written = false;
    (void)setRestoreStepHook([&](std::string_view step) {
      if (written || step != c.strayAt) return;
      written = true;
      writeFile(dataDir() / "storage/c/r/stray.txt", "written during the swap");
    });
    int calls = 0;
    (void)setBackupMoveDirContentFunc(
        [&](std::string_view src, std::string_view dst, const osutils::MoveOptions& opts) -> Status {
          if (++calls == c.failingMove) return fail("injected");
          return osutils::MoveDirContent(src, dst, opts);
        });
    auto st = restoreBackup("b1.zip");
    (void)setRestoreStepHook(nullptr);
    (void)setBackupMoveDirContentFunc(nullptr);
    EXPECT_TRUE(written);
    EXPECT_THAT(exits, IsEmpty()) << "the undo failed";
    const fs::path journal = dataDir() / ".qs_temp_to_delete" / restore_detail::kJournalName;
    if (!c.restored) {
      EXPECT_FALSE(fs::exists(journal));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "failed to move the extracted archive content to qs_data: injected");
      EXPECT_EQ(content(), before);
      EXPECT_THAT(ids(), ElementsAre("after", "before"));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    const auto now = content();
    EXPECT_THAT(now, Contains("storage/c/r/old.txt"));
    EXPECT_THAT(now, Not(Contains("storage/c/r/stray.txt")));
    EXPECT_THAT(now, Not(Contains("storage/c/r/new.txt")));
    bool setAside = false;
    for (const auto& e : fs::directory_iterator(dataDir() / ".qs_temp_to_delete")) {
      setAside = setAside || (e.path().filename().string().starts_with("qs_aside_") &&
                              fs::exists(e.path() / "storage/c/r/stray.txt"));
    }
    EXPECT_TRUE(setAside);
    ASSERT_TRUE(CommitRestoredStart(*app));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_THAT(ids(), ElementsAre("before"));
  }
}

TEST_F(RestoreCrashTest, AStrayEntryDuringTheSwapLeavesEveryCrashOnOneWholeContent) {
  const Content previous{contentFiles(dataDir()), ids()};
  bool written = false;
  const auto steps = restoreWithSnapshots("b1.zip", [&](std::string_view step) {
    if (written || step != "out storage") return;
    written = true;
    writeFile(dataDir() / "storage/c/r/stray.txt", "written during the swap");
  });
  ASSERT_TRUE(written);
  const Content restored{contentFiles(dataDir()), ids()};
  EXPECT_THAT(restored.files, Not(Contains("storage/c/r/stray.txt")));
  expectEveryCrashStartsOnOneWholeContent(steps, previous, restored);
}

// A file stored through the app while the swap runs waits for it to end,
// then lands in the content that stays: here the previous one, as the
// swap fails and is undone.
TEST_F(RestoreTest, AStorageWriteDuringTheSwapWaitsForItAndLandsInTheContentThatStays) {
  std::vector<int> exits;
  (void)setRestoreExitFunc([&](int status) { exits.push_back(status); });
  int calls = 0;
  (void)setBackupMoveDirContentFunc(
      [&](std::string_view src, std::string_view dst, const osutils::MoveOptions& opts) -> Status {
        if (++calls == 2) return fail("injected");
        return osutils::MoveDirContent(src, dst, opts);
      });
  std::jthread upload;
  Status uploaded = fail("not run");
  const fs::path late = dataDir() / "storage/c/r/late.txt";
  (void)setRestoreStepHook([&](std::string_view step) {
    if (step != "out storage" || upload.joinable()) return;
    upload = std::jthread([&] {
      auto storage = app->NewFilesystem();
      uploaded = storage ? (*storage)->Upload("stored during the swap", "c/r/late.txt") : Status(fail(storage.error()));
    });
    // Until the upload either waits or is done.
    for (int i = 0; i < 10000 && filesystem::LocalWritesWaitingForAHold() == 0 && !fs::exists(late); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(filesystem::LocalWritesWaitingForAHold(), 1u);
    EXPECT_FALSE(fs::exists(late));
  });
  auto st = restoreBackup("b1.zip");
  ASSERT_FALSE(st);
  upload.join();
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_THAT(exits, IsEmpty());
  EXPECT_EQ(readFile(late), "stored during the swap");
  EXPECT_THAT(ids(), ElementsAre("after", "before"));
}

// Once a restore is committed, a previous content that cannot be removed
// (yet) is the next start's to try again; no start fails for it.
TEST_F(RestoreCrashTest, APreviousContentThatCannotBeRemovedNeverStopsAStart) {
  const auto steps = restoreWithSnapshots("b1.zip");
  const Content restored{contentFiles(dataDir()), ids()};
  const fs::path copy = snapshotAt(steps, "committed");
  int removals = 0;
  (void)setRestoreRemoveTreeFunc([&](const std::string&) -> Status {
    ++removals;
    return fail("device or resource busy");
  });
  for (int i = 0; i < 2; ++i) {
    auto started = startOn(copy);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(*started, restored);
    EXPECT_TRUE(fs::exists(copy / ".qs_temp_to_delete" / restore_detail::kJournalName));
  }
  EXPECT_EQ(removals, 2);
  (void)setRestoreRemoveTreeFunc(nullptr);
  auto started = startOn(copy);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, restored);
  EXPECT_FALSE(fs::exists(copy / ".qs_temp_to_delete" / restore_detail::kJournalName));
}

// A commit that cannot be recorded (a full disk) is a failed start: the
// previous content goes back, or, when even that cannot be recorded, the
// journal keeps saying the start never ended, so the next start puts the
// previous content back instead of dropping what the restored one served.
TEST_F(RestoreTest, ACommitThatCannotBeRecordedIsAFailedStart) {
  struct Case {
    const char* name;
    bool diskStaysFull;
  };
  const std::vector<Case> cases = {{"room again for putting back", false}, {"no room at all", true}};
  (void)setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return ok(); });
  const fs::path blocker = dataDir() / ".qs_temp_to_delete" / (std::string(restore_detail::kJournalName) + ".next");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = contentFiles(dataDir());
    (void)setRestoreStepHook([&](std::string_view step) {
      // The journal cannot be replaced while a directory has its next name.
      if (step == "started") writeFile(blocker / "x", "full");
      if (step == "start-failed" && !c.diskStaysFull) fs::remove_all(blocker);
    });
    ASSERT_TRUE(restoreBackup("b1.zip"));
    ASSERT_TRUE(RestoredStartPending(*app));
    auto committed = CommitRestoredStart(*app);
    ASSERT_FALSE(committed);
    EXPECT_THAT(committed.error().message(), HasSubstr("the restored backup's start could not be recorded"));
    EXPECT_TRUE(RestoredStartPending(*app));
    auto reverted = RevertRestoredStart(*app, committed.error());
    (void)setRestoreStepHook(nullptr);
    if (c.diskStaysFull) {
      ASSERT_FALSE(reverted);
      EXPECT_TRUE(is(reverted.error(), restore_detail::ErrRestoreUndoFailed)) << reverted.error().message();
      auto journal = restore_detail::readJournal(dataDir().string());
      ASSERT_TRUE(journal && *journal);
      EXPECT_EQ((*journal)->phase, restore_detail::SwapPhase::Starting);
      fs::remove_all(blocker);
      auto started = startOn(dataDir());
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(started->files, before);
      EXPECT_THAT(started->ids, ElementsAre("after", "before"));
      continue;
    }
    ASSERT_TRUE(reverted) << reverted.error().message();
    EXPECT_FALSE(RestoredStartPending(*app));
    EXPECT_EQ(contentFiles(dataDir()), before);
    EXPECT_THAT(ids(), ElementsAre("after", "before"));
    EXPECT_FALSE(fs::exists(dataDir() / ".qs_temp_to_delete" / restore_detail::kJournalName));
  }
}

TEST_F(RestoreTest, AFailedExecPutsThePreviousContentBackAndEndsTheProcessWithAFailure) {
  const auto before = content();
  std::string execPath;
  (void)setExecFunc([&](const std::string& path, const std::vector<std::string>&) -> Status {
    execPath = path;
    return fail("no such file");
  });
  std::vector<int> exits;
  (void)setRestoreExitFunc([&](int status) { exits.push_back(status); });

  auto st = restoreBackup("b1.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to restart the app process: no such file");
  // The program that runs now, even when its file was replaced meanwhile.
  EXPECT_EQ(execPath, "/proc/self/exe");
  EXPECT_THAT(exits, ElementsAre(1));
  EXPECT_EQ(content(), before);
  ASSERT_TRUE(app->IsBootstrapped());
  EXPECT_THAT(ids(), ElementsAre("after", "before"));
  EXPECT_FALSE(fs::exists(dataDir() / ".qs_temp_to_delete"));
}

TEST_F(RestoreTest, AnUndoThatFailsEndsTheProcessWithAFailureAndTheNextStartFinishesIt) {
  const auto before = contentFiles(dataDir());
  int moves = 0;
  (void)setBackupMoveDirContentFunc(
      [&](std::string_view src, std::string_view dst, const osutils::MoveOptions& opts) -> Status {
        // The swap's two moves work; every move after them fails.
        if (++moves > 2) return fail("disk went away");
        return osutils::MoveDirContent(src, dst, opts);
      });
  (void)setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return fail("exec failed"); });
  std::vector<int> exits;
  (void)setRestoreExitFunc([&](int status) { exits.push_back(status); });

  EXPECT_FALSE(restoreBackup("b1.zip"));
  EXPECT_THAT(exits, ElementsAre(1));
  EXPECT_TRUE(fs::exists(dataDir() / ".qs_temp_to_delete" / restore_detail::kJournalName));

  (void)app->ResetBootstrapState();
  (void)setBackupMoveDirContentFunc(nullptr);
  restore_detail::setProcessRestore(restore_detail::ProcessRestore::None);
  // The journal says the restored content was on its way out: a new
  // process puts the previous content back and starts on it.
  auto started = startOn(dataDir());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_THAT(started->ids, ElementsAre("after", "before"));
  EXPECT_EQ(started->files, before);
  EXPECT_FALSE(fs::exists(dataDir() / ".qs_temp_to_delete"));
}

TEST_F(RestoreTest, EverythingExtractedIsSyncedBeforeTheSwapAndTheDataDirectoryAfterIt) {
  std::vector<std::string> trace;
  (void)osutils::setDurableTraceFunc(
      [&](std::string_view op, std::string_view target) { trace.push_back(std::string(op) + " " + std::string(target)); });
  (void)setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return ok(); });
  ASSERT_TRUE(restoreBackup("b1.zip"));
  (void)osutils::setDurableTraceFunc(nullptr);

  const std::string data = dataDir().string();
  const std::string work = data + "/.qs_temp_to_delete/";
  // The first rename of the swap moves an entry of the data directory out.
  const auto firstRename = std::ranges::find_if(trace, [&](const std::string& l) {
    return l.starts_with("rename " + data + "/") && !l.starts_with("rename " + work);
  });
  ASSERT_NE(firstRename, trace.end());
  std::string extracted;  // ".../qs_restore_XXXXXXXX/"
  for (auto it = trace.begin(); it != firstRename; ++it) {
    if (it->starts_with("sync " + work + "qs_restore_")) {
      extracted = it->substr(5, it->find('/', 5 + work.size()) - 5 + 1);
      break;
    }
  }
  ASSERT_FALSE(extracted.empty()) << ::testing::PrintToString(trace);
  for (const char* file : {"data.db", "auxiliary.db", "storage/c/r/old.txt", "backups2/kept.txt"}) {
    EXPECT_NE(std::find(trace.begin(), firstRename, "sync " + extracted + file), firstRename) << file;
  }
  EXPECT_NE(std::find(trace.begin(), firstRename, "syncdir " + extracted + "storage/c/r"), firstRename);
  // The journal is on disk before that first rename.
  EXPECT_NE(std::find_if(trace.begin(), firstRename,
                         [&](const std::string& l) { return l.starts_with("rename " + work + "qs_restore_journal"); }),
            firstRename);
  // After the last entry came in, the data directory is synced.
  const auto lastIn = std::ranges::find_if(trace.rbegin(), trace.rend(), [&](const std::string& l) {
    return l.starts_with("rename " + extracted) && l.find(" " + data + "/") != std::string::npos;
  });
  ASSERT_NE(lastIn, trace.rend());
  EXPECT_NE(std::find(lastIn.base(), trace.end(), "syncdir " + data), trace.end());
}

// Archives whose databases would keep the restored app from starting.
class BadArchiveTest : public BackupTest {
 protected:
  fs::path scratch(const std::string& name) const { return fs::path(dir.path()) / "scratch" / name; }

  // A database file at `path` made by running `sql`.
  static void makeDB(const fs::path& path, const std::string& sql) {
    fs::create_directories(path.parent_path());
    auto db = sqldb::DB::Open(path.string(), {});
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->NewQuery(sql).Execute());
    (void)(*db)->Close();
  }
  // The live data directory's databases, copied, with `edit` applied to
  // the copy, stored as backup `name`.
  void storeArchive(const std::string& name, const std::function<void(const fs::path&)>& edit) {
    const fs::path src = scratch(name);
    ASSERT_TRUE(archive::Create(dataDir().string(), (fs::path(dir.path()) / "live.zip").string(),
                                {"backups", ".qs_temp_to_delete"}));
    ASSERT_TRUE(archive::Extract((fs::path(dir.path()) / "live.zip").string(), src.string()));
    fs::remove(fs::path(dir.path()) / "live.zip");
    edit(src);
    ASSERT_TRUE(archive::Create(src.string(), (backupsDir() / name).string()));
  }
};

TEST_F(BadArchiveTest, ArchivesThatCouldNotStartAreRefusedBeforeTheSwap) {
  insert("r1");
  auto db = app->DB();
  ASSERT_TRUE(db);
  // A system table of the live app, which an archive must have too.
  ASSERT_TRUE((*db)->NewQuery("CREATE TABLE _superusers (id TEXT PRIMARY KEY)").Execute());
  ASSERT_TRUE((*db)->NewQuery("CREATE TABLE _params (id TEXT PRIMARY KEY, value JSON)").Execute());
  const auto sealed = security::Encrypt(R"({"meta":{"appName":"other"}})", std::string(32, 'k'));
  ASSERT_TRUE(sealed);
  // Everything in the database files themselves, for the cut copy.
  ASSERT_TRUE((*db)->NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").Execute());

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"garbage-data.zip", [](const fs::path& d) { writeFile(d / "data.db", std::string(4096, 'x')); },
       "data.db is not an SQLite database"},
      {"garbage-aux.zip", [](const fs::path& d) { writeFile(d / "auxiliary.db", "not a database at all"); },
       "auxiliary.db is not an SQLite database"},
      {"empty-data.zip", [](const fs::path& d) { writeFile(d / "data.db", ""); }, "data.db is empty"},
      {"dir-data.zip",
       [](const fs::path& d) {
         fs::remove(d / "data.db");
         writeFile(d / "data.db" / "inside", "x");
       },
       "data.db is not a regular file"},
      {"cut-data.zip",
       [](const fs::path& d) {
         // A valid header on a file cut after its first page.
         fs::resize_file(d / "data.db", 4096);
         fs::remove(d / "data.db-wal");
       },
       "data.db "},
      {"no-system-tables.zip",
       [](const fs::path& d) {
         for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) fs::remove(d / f);
         makeDB(d / "data.db", "CREATE TABLE demo (id TEXT)");
       },
       "data.db lacks the system table _"},
      {"sealed.zip",
       [&](const fs::path& d) {
         for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) fs::remove(d / f);
         makeDB(d / "data.db",
                "CREATE TABLE demo (id TEXT); CREATE TABLE _superusers (id TEXT); CREATE TABLE _migrations (file "
                "TEXT); CREATE TABLE _collections (id TEXT); CREATE TABLE _params (id TEXT, value JSON); "
                "INSERT INTO _params VALUES ('settings', '" +
                    *sealed + "')");
       },
       "data.db holds settings this app cannot open: "},
  };
  fs::create_directories(dataDir() / ".qs_temp_to_delete");
  for (const auto& c : cases) storeArchive(c.name, c.edit);
  const auto before = listTree(dataDir(), {".qs_temp_to_delete"});

  int execs = 0;
  (void)setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = restoreBackup(c.name);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("cannot restore \"" + c.name + "\": " + c.want));
    EXPECT_EQ(listTree(dataDir(), {".qs_temp_to_delete"}), before);
    EXPECT_THAT(topLevel(dataDir() / ".qs_temp_to_delete"), IsEmpty());
  }
  EXPECT_EQ(execs, 0);
  EXPECT_THAT(ids(), ElementsAre("r1"));
}

TEST_F(BackupTest, AStartNeverRemovesDataAnEarlierBuildLeftAsideWithoutDataDB) {
  // What a crash in the swap of an earlier build left: the databases in a
  // holding directory, no journal, no data.db in their place.
  insert("r1");
  const fs::path other = fs::path(dir.path()) / "other";
  const fs::path holding = other / ".qs_temp_to_delete" / "old_qs_data_AbCdEfGh";
  ASSERT_TRUE(createBackup("b.zip"));
  ASSERT_TRUE(archive::Extract((backupsDir() / "b.zip").string(), holding.string()));
  writeFile(other / "storage" / "f.txt", "not yet moved");

  auto started = startOn(other);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("holds the data an interrupted restore moved aside"));
  EXPECT_THAT(started.error().message(), HasSubstr(holding.string()));
  EXPECT_TRUE(fs::exists(holding / "data.db"));
  EXPECT_FALSE(fs::exists(other / "data.db"));
}

TEST_F(BackupTest, AStartLeavesTheWorkingDirectoryAloneWhileAnotherProcessHoldsTheRestoreLock) {
  insert("r1");
  ASSERT_TRUE(createBackup("b.zip"));
  const fs::path other = fs::path(dir.path()) / "other";
  const fs::path work = other / ".qs_temp_to_delete";
  const fs::path extracted = work / "qs_restore_AbCdEfGh";
  ASSERT_TRUE(archive::Extract((backupsDir() / "b.zip").string(), extracted.string()));
  // Another process's restore, between its extraction and its swap: its
  // lock is an open file description of its own.
  const std::string lockPath = (work / std::string(restore_detail::kLockName)).string();
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto whileHeld = [&] { return startOnceOn(other); };
  ASSERT_TRUE(whileHeld());
  EXPECT_TRUE(fs::exists(extracted / "data.db")) << "a start emptied what a live restore lock holds";

  // Once the holder is gone, what it left goes at the next start, the
  // stale lock file with it.
  ::close(held);
  ASSERT_TRUE(whileHeld());
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(BackupTest, ASwapMovesInOnlyTheCheckedDataDB) {
  insert("r1");
  ASSERT_TRUE(createBackup("b.zip"));
  const fs::path work = dataDir() / ".qs_temp_to_delete";
  const fs::path extracted = work / "qs_restore_AbCdEfGh";
  ASSERT_TRUE(archive::Extract((backupsDir() / "b.zip").string(), extracted.string()));
  auto checked = restore_detail::checkedFileAt((extracted / "data.db").string());
  ASSERT_TRUE(checked);
  const auto before = listTree(dataDir(), {".qs_temp_to_delete"});

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"replaced", [&] {
         fs::copy_file(extracted / "data.db", extracted / "data.db.copy");
         fs::rename(extracted / "data.db.copy", extracted / "data.db");
       }},
      {"removed", [&] { fs::remove(extracted / "data.db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Status swapped = restore_detail::swapIn(dataDir().string(), extracted.string(), (work / "old_qs_data_x").string(),
                                            *checked, {"backups", ".qs_temp_to_delete"}, app->Logger());
    ASSERT_FALSE(swapped);
    EXPECT_THAT(swapped.error().message(), HasSubstr("data.db file is missing or invalid"));
    EXPECT_EQ(listTree(dataDir(), {".qs_temp_to_delete"}), before);
    EXPECT_FALSE(fs::exists(work / std::string(restore_detail::kJournalName)));
  }
  EXPECT_THAT(ids(), ElementsAre("r1"));
}

// What the app logged so far: each entry's message and data (a bare core
// has no log table: it is made for the entries still buffered).
std::vector<std::string> loggedEntries(App& app) {
  EXPECT_TRUE(migrations::auxInitMigration().Up(app));
  if (auto batch = std::dynamic_pointer_cast<logger::BatchHandler>(app.Logger().handler())) (void)batch->WriteAll();
  std::vector<std::string> out;
  auto db = app.AuxConcurrentDB();
  if (!db) return out;
  auto rows = (*db)->NewQuery("SELECT message || ' ' || data FROM _logs ORDER BY rowid").Column();
  if (rows) {
    for (const auto& v : *rows) out.push_back(v.toText());
  }
  return out;
}

TEST_F(BackupTest, AStartKeepsWhatAnEarlierBuildLeftAsideEvenWithADataDB) {
  // What a crash in the swap of an earlier build left once data.db was
  // back: the previous content in a holding directory, no journal, and
  // the restored databases without their files.
  insert("r1");
  writeFile(dataDir() / "storage/c/r/file.txt", "a file");
  ASSERT_TRUE(createBackup("b.zip"));
  const fs::path other = fs::path(dir.path()) / "other";
  const fs::path work = other / ".qs_temp_to_delete";
  const fs::path holding = work / "old_qs_data_AbCdEfGh";
  ASSERT_TRUE(archive::Extract((backupsDir() / "b.zip").string(), holding.string()));
  ASSERT_TRUE(archive::Extract((backupsDir() / "b.zip").string(), other.string()));
  fs::remove_all(other / "storage");
  fs::create_directories(work / "old_qs_data_empty");
  writeFile(work / "qs_upload_x", "a spool");

  const auto period = setLogsFlushPeriod(std::chrono::hours(1));  // nothing written before the log table exists
  BaseAppConfig config;
  config.DataDir = other.string();
  auto fresh = BaseApp::New(config);
  ASSERT_TRUE(fresh->Bootstrap());
  (void)setLogsFlushPeriod(period);
  EXPECT_TRUE(fs::exists(holding / "data.db"));
  EXPECT_TRUE(fs::exists(holding / "storage/c/r/file.txt"));
  EXPECT_THAT(topLevel(work), ElementsAre("old_qs_data_AbCdEfGh"));
  const auto logged = loggedEntries(*fresh);
  EXPECT_TRUE(std::ranges::any_of(logged, [&](const std::string& e) {
    return e.starts_with("[RestoreBackup] Kept a directory that an interrupted restore of an earlier version left") &&
           e.find(holding.string()) != std::string::npos;
  })) << ::testing::PrintToString(logged);
  (void)fresh->ResetBootstrapState();
}

// A backup's archive and an uploaded archive are made in a directory of
// their process's own: the start of another process (a command run on the
// data directory meanwhile) leaves it alone while that process lives, and
// removes it once it is gone.
TEST_F(BackupTest, AStartLeavesABackupsWorkingDirectoryAloneWhileItsOwnerLives) {
  const fs::path other = fs::path(dir.path()) / "other";
  const fs::path work = other / ".qs_temp_to_delete";
  auto start = [&] { return startOnceOn(other); };
  ASSERT_TRUE(start());
  auto owned = OwnedWorkDir::make(other.string());
  ASSERT_TRUE(owned) << owned.error().message();
  const fs::path archive = fs::path((*owned)->path()) / "qs_backup_AbCdEf";
  writeFile(archive, "half an archive");
  // What a process that ended left: a working directory whose lock no one
  // holds, and one whose lock file is gone.
  writeFile(work / "qs_work_abandoned1/part", "p");
  writeFile(work / "qs_work_abandoned1.lock", "");
  writeFile(work / "qs_work_abandoned2/part", "p");
  writeFile(work / "junk", "j");

  ASSERT_TRUE(start());
  EXPECT_TRUE(fs::exists(archive)) << "a start removed what a live process is writing";
  EXPECT_FALSE(fs::exists(work / "qs_work_abandoned1"));
  EXPECT_FALSE(fs::exists(work / "qs_work_abandoned1.lock"));
  EXPECT_FALSE(fs::exists(work / "qs_work_abandoned2"));
  EXPECT_FALSE(fs::exists(work / "junk"));

  owned->reset();
  EXPECT_FALSE(fs::exists(archive.parent_path()));
  ASSERT_TRUE(start());
  EXPECT_FALSE(fs::exists(work));
}

// Each restore hears its own checks: the thread that runs a restore
// reports to the watch of the request that started it, never to another.
TEST(RestoreCheckWatchTest, EachRestoreReportsToItsOwnCaller) {
  auto first = RestoreCheckWatch::expect(std::chrono::milliseconds(0));
  auto second = RestoreCheckWatch::expect(std::chrono::milliseconds(0));
  std::thread a([&] {
    first->reportFromThisThread();
    restore_detail::reportRestoreCheck(fail("the first archive is damaged"));
  });
  std::thread b([&] {
    second->reportFromThisThread();
    restore_detail::reportRestoreCheck(ok());
  });
  a.join();
  b.join();
  auto heardFirst = first->wait(std::chrono::seconds(10));
  auto heardSecond = second->wait(std::chrono::seconds(10));
  ASSERT_TRUE(heardFirst.has_value());
  ASSERT_TRUE(heardSecond.has_value());
  EXPECT_FALSE(*heardFirst);
  EXPECT_TRUE(*heardSecond);
  // A thread that reports without a watch reaches no one.
  auto third = RestoreCheckWatch::expect(std::chrono::milliseconds(0));
  std::thread([] { restore_detail::reportRestoreCheck(ok()); }).join();
  EXPECT_FALSE(third->wait(std::chrono::milliseconds(50)).has_value());
}

}  // namespace

}  // namespace qs::core::testing
