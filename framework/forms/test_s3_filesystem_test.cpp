/*
 * Runs the S3 check against a recording storage in memory and, in the last test, against a
 * loopback S3 server. The fixture's form helper replaces the opener, so a submission notes the
 * bucket it was opened for and then works on the shared recorder, whose counters and fault
 * switches last for the whole test. The tests cover the validation codes, the choice between the
 * two configurations, the cleanup after a run and the message of each failing step.
 */
#include "framework/forms/test_s3_filesystem.h"

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/blob/mem_driver.h"
#include "framework/tools/filesystem/s3/memory_s3_server_test_support.h"
#include "framework/tools/validation/validation.h"

namespace qs::forms {
namespace {

// A storage over memory that records what the test did to it, with
// switches that make the upload or the prefix deletion fail.
class RecordingStorage {
 public:
  RecordingStorage() {
    // The hook captures this object, so it must not move; the fixture keeps it behind a
    // shared_ptr. Returning an error makes the operation fail, and nullopt lets it go on.
    driver->SetFaultHook([this](std::string_view op, std::string_view key) -> std::optional<Error> {
      if (op == "commit") {
        // Noted before the fault is raised, so a refused upload is counted too.
        uploads.emplace_back(key);
        if (failUpload) return Error("access denied");
      }
      // Deleting a prefix begins with listing it, so the key seen here is the prefix that Submit
      // asked to delete.
      if (op == "list") deletedPrefixes.emplace_back(key);
      // Later failures get another text, so a test can tell that the first cause is the one
      // reported.
      if (op == "delete" && failDelete) return Error(deleteFailures++ == 0 ? "first failure" : "second failure");
      return std::nullopt;
    });
  }

  // A fresh system over the same objects, as each opening gives one.
  filesystem::SystemPtr open() {
    ++opened;
    // The driver is shared, so objects and counters outlast a system that has been closed.
    return filesystem::NewSystem(driver);
  }
  // The bucket of every system opened was closed.
  int closed() const { return driver->CloseCalls(); }
  std::vector<std::string> keys() {
    // The empty prefix covers all keys, so a leftover object shows up wherever it was written.
    auto list = filesystem::NewSystem(driver)->List("");
    std::vector<std::string> out;
    if (list) {
      for (const auto& o : *list) out.push_back(o.Key);
    }
    return out;
  }

  std::shared_ptr<filesystem::blob::MemDriver> driver = std::make_shared<filesystem::blob::MemDriver>();
  bool failUpload = false;
  bool failDelete = false;
  int deleteFailures = 0;
  int opened = 0;
  std::vector<std::string> uploads;
  std::vector<std::string> deletedPrefixes;
};

class TestS3FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::BaseAppConfig config;
    config.DataDir = dir.path();
    app = core::BaseApp::New(config);
  }

  // Changes the app's settings in place, without a save; Submit takes its copy afterwards. The two
  // bucket names differ so that the opened one tells which section was used.
  void enable(bool storage, bool backups) {
    auto settings = app->Settings();
    settings->S3.Enabled = storage;
    settings->S3.Bucket = "files-bucket";
    settings->Backups.S3.Enabled = backups;
    settings->Backups.S3.Bucket = "backups-bucket";
  }

  // A form whose storage is `storage`; the bucket it was opened for lands
  // in `openedBucket`.
  TestS3Filesystem form(std::string filesystem) {
    auto f = NewTestS3Filesystem(app);
    f.Filesystem = std::move(filesystem);
    f.OpenStorage = [this](const core::S3Config& config) -> Result<filesystem::SystemPtr> {
      // Reached only when the form gets past the check for a disabled configuration, so an unset
      // value means that nothing was opened.
      openedBucket = config.Bucket;
      return storage->open();
    };
    return f;
  }

  // Declared before the app and therefore destroyed after it, so the data directory outlives its
  // user.
  core::testing::TempDir dir;
  std::shared_ptr<core::BaseApp> app;
  std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
  std::optional<std::string> openedBucket;
};

// The names are matched exactly: "Storage" with a capital is refused like any unknown word.
TEST_F(TestS3FilesystemTest, Validation) {
  const struct {
    std::string value;
    std::string wantCode;
  } cases[] = {
      {"", "validation_required"},
      {"files", "validation_in_invalid"},
      {"Storage", "validation_in_invalid"},
      {"storage", ""},
      {"backups", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto st = form(c.value).Validate();
    if (c.wantCode.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    const auto* errs = dynamic_cast<const validation::Errors*>(st.error().detail());
    ASSERT_NE(errs, nullptr) << "the error itself is the field map";
    ASSERT_NE(errs->find("filesystem"), nullptr);
    EXPECT_EQ(validation::asRuleError(*errs->find("filesystem"))->code(), c.wantCode);
    // Submit validates by itself, so a caller that leaves out Validate gets the refusal as well.
    EXPECT_FALSE(form(c.value).Submit());
  }
}

// In the refused cases the other configuration is on, so mixing up the two would open a bucket
// instead of failing.
TEST_F(TestS3FilesystemTest, PicksTheNamedConfigurationAndRefusesADisabledOne) {
  const struct {
    const char* name;
    bool storageOn, backupsOn;
    std::string filesystem;
    std::string wantError;
    std::optional<std::string> wantBucket;
  } cases[] = {
      {"storage off", false, true, "storage", "S3 storage filesystem is not enabled", std::nullopt},
      {"backups off while storage is on", true, false, "backups", "S3 storage filesystem is not enabled",
       std::nullopt},
      {"storage", true, false, "storage", "", "files-bucket"},
      {"backups", false, true, "backups", "", "backups-bucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enable(c.storageOn, c.backupsOn);
    // The fixture is shared by the cases, so a bucket left from the previous one would look as if
    // a refused form had opened it.
    openedBucket.reset();
    auto st = form(c.filesystem).Submit();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.wantError);
    EXPECT_EQ(openedBucket, c.wantBucket);
  }
}

TEST_F(TestS3FilesystemTest, WritesAndRemovesOneObjectUnderAFreshPrefix) {
  enable(true, false);
  ASSERT_TRUE(form("storage").Submit());
  ASSERT_TRUE(form("storage").Submit());
  ASSERT_EQ(storage->uploads.size(), 2u);
  // Equal names are possible but very unlikely: five characters out of 62 give 916,132,832
  // prefixes.
  EXPECT_NE(storage->uploads[0], storage->uploads[1]);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_THAT(storage->uploads[i], ::testing::MatchesRegex("qs_settings_test_[A-Za-z0-9]{5}/test\\.txt"));
    EXPECT_EQ(storage->uploads[i], storage->deletedPrefixes[i] + "/test.txt");
  }
  EXPECT_TRUE(storage->keys().empty());
  EXPECT_EQ(storage->closed(), 2);
}

// Breaks the upload, the deletion and the opening in turn, on one recorder. Its close count adds
// up, so 1 is expected after the first submission and 2 after the second.
TEST_F(TestS3FilesystemTest, FailuresSayWhichStepFailedAndStillClose) {
  enable(true, true);
  storage->failUpload = true;
  auto st = form("storage").Submit();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to upload a test file: [key: qs_settings_test_"));
  EXPECT_THAT(st.error().message(), ::testing::EndsWith("/test.txt] access denied"));
  // A failed upload ends the run before the deletion, so no prefix was listed.
  EXPECT_TRUE(storage->deletedPrefixes.empty());
  EXPECT_EQ(storage->closed(), 1);

  // The upload has to work again, or the deletion would not be reached.
  storage->failUpload = false;
  storage->failDelete = true;
  st = form("backups").Submit();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to delete a test file: [key: qs_settings_test_"));
  EXPECT_THAT(st.error().message(), ::testing::EndsWith("/test.txt] first failure"));
  EXPECT_EQ(storage->closed(), 2);

  auto cannotOpen = form("storage");
  // No storage comes out of this opener, so there is nothing to close and the count is not looked
  // at again.
  cannotOpen.OpenStorage = [](const core::S3Config&) -> Result<filesystem::SystemPtr> { return fail("bad region"); };
  st = cannotOpen.Submit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to initialize the S3 filesystem: bad region");
}

TEST_F(TestS3FilesystemTest, AnIncompleteConfigurationCannotBeOpened) {
  enable(true, false);
  // Keeps the default opener. enable sets only the switch and the bucket, so the endpoint is still
  // missing.
  auto f = NewTestS3Filesystem(app);
  f.Filesystem = "storage";
  auto st = f.Submit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to initialize the S3 filesystem: s3blob.New: missing endpoint");
}

// The storage the form opens by default, over a loopback S3 server: the
// check writes its object there and leaves the bucket as it found it.
TEST_F(TestS3FilesystemTest, TheDefaultOpenerTalksToAnS3Server) {
  filesystem::s3::testing::MemoryS3Server server("files-bucket");
  auto settings = app->Settings();
  settings->S3.Enabled = true;
  settings->S3.Bucket = server.bucket();
  settings->S3.Region = "us-east-1";
  settings->S3.Endpoint = server.endpoint();
  settings->S3.AccessKey = "ak";
  settings->S3.Secret = "sk";
  // Path style keeps the bucket in the URL path; as part of the host name it would not lead to a
  // loopback address.
  settings->S3.ForcePathStyle = true;

  auto f = NewTestS3Filesystem(app);
  f.Filesystem = "storage";
  auto st = f.Submit();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(server.objectCount(), 0u);
}

}  // namespace
}  // namespace qs::forms
