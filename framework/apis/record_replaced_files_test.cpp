// A saved update whose replaced or removed file the storage cannot delete:
// the row holds the new value, so the client is told of its success, and
// the object left behind is named in an error entry of the log.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/core/log.h"
#include "framework/core/s3_storage.h"
#include "framework/tools/filesystem/blob/mem_driver.h"
#include "framework/tools/filesystem/system.h"

namespace qs::apis {
namespace {

using namespace record_api_testing;

// Compared for equality in leftoverKeys(), so rewording the logged message without changing it
// here makes that list empty and the count check in the test fail.
constexpr std::string_view kLeftoverMessage = "Failed to delete a replaced or removed file; it stays in the storage";

class ReplacedFilesTest : public RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    if (HasFatalFailure()) return;
    bucket = std::make_shared<filesystem::blob::MemDriver>();
    // The opener ignores the config it is given, so every storage opened through it works on this
    // one in-memory bucket. The lambda keeps its own shared pointer, and the opener it displaces
    // is kept so that TearDown can put it back.
    previous = core::setS3StorageOpener(
        [bucket = bucket](const core::S3Config&) -> Result<filesystem::SystemPtr> { return filesystem::NewSystem(bucket); });
    editSettings([](core::SettingsRecord& s) { s.S3.Enabled = true; });

    auto c = core::NewBaseCollection("docs");
    c->Fields.Add(textField("title"), fileField("files", 2));
    c->ListRule = c->ViewRule = c->CreateRule = c->UpdateRule = "";
    saveCollection(c);
    build();
  }

  void TearDown() override {
    (void)core::setS3StorageOpener(std::move(previous));
    RecordApiTest::TearDown();
  }

  // The "key" of every stored error entry about a file left behind.
  std::vector<std::string> leftoverKeys() {
    (void)logHandler()->WriteAll();
    std::vector<std::string> keys;
    // Ascending rowid puts the newest entry last, which the test relies on when it reads
    // keys.back(). The handler's pending entries are written out first, or this query could miss
    // them.
    auto rows = app->LogQuery()->OrderBy({"rowid"}).All();
    EXPECT_TRUE(rows);
    if (!rows) return keys;
    for (const auto& row : *rows) {
      core::Log log;
      if (!log.ScanRow(row) || log.Message != kLeftoverMessage) continue;
      EXPECT_EQ(log.Level, 8) << "an error, not a warning";
      EXPECT_FALSE(log.Data.Get("error").isNull());
      keys.push_back(text(log.Data.Get("key")));
    }
    return keys;
  }

  std::shared_ptr<filesystem::blob::MemDriver> bucket;
  core::S3StorageOpener previous;
};

TEST_F(ReplacedFilesTest, AFailedDeleteOfTheOldObjectKeepsTheUpdatesSuccess) {
  // Each case builds its parts through a function because the stored name it may need exists only
  // after the record has been created.
  struct Case {
    const char* name;
    // The update's parts, given the stored name of the record's one file.
    std::vector<Part> (*parts)(const std::string& stored);
    size_t filesAfter;
  } cases[] = {
      {"replaced by a new upload",
       [](const std::string&) { return std::vector<Part>{Part{"files", "new content", "new.txt"}}; }, 1},
      {"removed by name", [](const std::string& stored) { return std::vector<Part>{Part{"files-", stored, {}}}; },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault set by the case before, since both cases share one bucket.
    bucket->SetFaultHook({});
    auto created = sendMultipart("POST", "/api/collections/docs/records",
                                 {Part{"title", "t", {}}, Part{"files", "old content", "old.txt"}});
    ASSERT_EQ(created.code, 200) << created.body;
    const std::string id = text(at(parsed(created), "id"));
    auto record = find("docs", id);
    ASSERT_NE(record, nullptr);
    const std::string oldName = record->GetStringSlice("files").at(0);
    const std::string oldKey = record->BaseFilesPath() + "/" + oldName;
    // Shows that the upload reached the bucket under this key before deletes start to fail.
    ASSERT_TRUE(bucket->Content(oldKey));

    // Only deletes fail; an empty result lets other operations through, so the new upload of the
    // first case still succeeds.
    bucket->SetFaultHook([](std::string_view op, std::string_view) -> std::optional<Error> {
      if (op == "delete") return Error("503 Slow Down");
      return std::nullopt;
    });
    // Entries of earlier cases stay in the log, so the check is on growth by one: from 0 to 1 in
    // the first case, then from 1 to 2 if nothing else reported a leftover.
    const size_t reportedBefore = leftoverKeys().size();
    auto updated = sendMultipart("PATCH", "/api/collections/docs/records/" + id, c.parts(oldName));
    EXPECT_EQ(updated.code, 200) << updated.body;

    const auto names = find("docs", id)->GetStringSlice("files");
    // Stops the test on a wrong count, because names[0] is read below.
    ASSERT_EQ(names.size(), c.filesAfter) << "the row holds the new value";
    if (c.filesAfter == 1) {
      EXPECT_NE(names[0], oldName);
      // The record was loaded before the update, but its files path serves for the new name too.
      EXPECT_TRUE(bucket->Content(record->BaseFilesPath() + "/" + names[0]));
      EXPECT_EQ(text(at(parsed(updated), "files.0")), names[0]) << "the answer shows the saved record";
    }
    EXPECT_TRUE(bucket->Content(oldKey)) << "the old object stayed";
    const auto keys = leftoverKeys();
    ASSERT_EQ(keys.size(), reportedBefore + 1);
    EXPECT_EQ(keys.back(), oldKey);
  }
}

}  // namespace
}  // namespace qs::apis
