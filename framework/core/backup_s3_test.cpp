// Backups kept in real S3-compatible storage (the test peer under
// tests/peers): an archive created into the bucket, listed and read back
// through the backups storage, and a restore from it that brings back the
// archived rows and files. Skipped when node or the peer is missing.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/backup.h"
#include "framework/core/restore_swap.h"
#include "framework/core/core_test_support.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/s3/s3_peer_test_support.h"
#include "framework/tools/filesystem/system.h"

namespace qs::core::testing {
namespace backup_s3_detail {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class BackupOnS3PeerTest : public AppTest {
 protected:
  void SetUp() override {
    if (std::string why = filesystem::s3::peer_support::S3PeerProcess::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    const std::string failed = peer.start("backups");
    if (failed == filesystem::s3::peer_support::kNoNode) GTEST_SKIP() << failed;
    ASSERT_EQ(failed, "");
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    auto& s3 = app->Settings()->Backups.S3;
    s3.Enabled = true;
    s3.Bucket = "backups";
    s3.Region = "us-east-1";
    s3.Endpoint = peer.endpoint();
    s3.AccessKey = "S3RVER";
    s3.Secret = "S3RVER";
    s3.ForcePathStyle = true;
  }
  void TearDown() override {
    (void)setExecFunc(nullptr);
    AppTest::TearDown();
  }

  fs::path dataDir() const { return app->DataDir(); }

  // The keys of the backups storage, as the app sees it.
  std::vector<std::string> storedBackups() {
    std::vector<std::string> out;
    auto storage = app->NewBackupsFilesystem();
    EXPECT_TRUE(storage) << storage.error().message();
    if (!storage) return out;
    auto listed = (*storage)->List("");
    EXPECT_TRUE(listed) << listed.error().message();
    if (listed) {
      for (const auto& o : *listed) out.push_back(o.Key);
    }
    (void)(*storage)->Close();
    return out;
  }

  static void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  filesystem::s3::peer_support::S3PeerProcess peer;
};

TEST_F(BackupOnS3PeerTest, CreatedIntoTheBucketAndRestoredFromIt) {
  insert("before");
  // Large enough that the archive goes up in several parts.
  std::string big(14 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(dataDir() / "storage/c/r/big.bin", big);
  writeFile(dataDir() / "storage/c/r/old.txt", "in the backup");

  auto st = app->CreateBackup(Context::background(), "s3.zip");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(storedBackups(), ElementsAre("s3.zip"));
  EXPECT_FALSE(fs::exists(dataDir() / "backups" / "s3.zip"));

  // A second backup made without a name sits beside the first.
  st = app->CreateBackup(Context::background(), "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(storedBackups().size(), 2u);

  insert("after");
  fs::remove_all(dataDir() / "storage/c/r/old.txt");
  writeFile(dataDir() / "storage/c/r/new.txt", "made after the backup");

  int execs = 0;
  (void)setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  st = app->RestoreBackup(Context::background(), "s3.zip");
  ASSERT_TRUE(st) << st.error().message();
  // The restarted app's start got through.
  ASSERT_TRUE(CommitRestoredStart(*app));
  EXPECT_EQ(execs, 1);
  ASSERT_TRUE(app->IsBootstrapped());
  EXPECT_THAT(ids(), ElementsAre("before"));
  EXPECT_EQ(readFile(dataDir() / "storage/c/r/old.txt"), "in the backup");
  EXPECT_TRUE(readFile(dataDir() / "storage/c/r/big.bin") == big);
  EXPECT_FALSE(fs::exists(dataDir() / "storage/c/r/new.txt"));
  // The downloaded copy of the archive did not outlive the restore.
  std::vector<std::string> leftovers;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dataDir() / ".qs_temp_to_delete", ec)) {
    leftovers.push_back(e.path().filename().string());
  }
  EXPECT_THAT(leftovers, IsEmpty());
  EXPECT_THAT(storedBackups(), Contains("s3.zip"));

  st = app->RestoreBackup(Context::background(), "absent.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing or invalid backup file \"absent.zip\" to restore");
}

TEST_F(BackupOnS3PeerTest, WrongCredentialsFailTheBackupAndStoreNothing) {
  insert("r1");
  app->Settings()->Backups.S3.AccessKey = "NOT-THE-KEY";
  auto st = app->CreateBackup(Context::background(), "refused.zip");
  ASSERT_FALSE(st);
  EXPECT_FALSE(app->Store().Has(kStoreKeyActiveBackup));
  app->Settings()->Backups.S3.AccessKey = "S3RVER";
  EXPECT_THAT(storedBackups(), Not(Contains("refused.zip")));
}

}  // namespace backup_s3_detail
}  // namespace qs::core::testing
