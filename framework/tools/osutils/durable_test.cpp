/*
 * Checks the order of syncs and renames as well as their results: the tests of trees and moves
 * build files in a fresh temporary directory, let a Trace record the steps and compare its lines
 * with the expected ones. The trace function is shared by the whole process, so a Trace puts the
 * previous one back when it goes.
 */
#include "framework/tools/osutils/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/tools/osutils/move_dir.h"

namespace qs::osutils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Records what the helpers do, as "op target" lines, while it lives.
class Trace {
 public:
  Trace() {
    previous_ = setDurableTraceFunc([this](std::string_view op, std::string_view target) {
      lines.push_back(std::string(op) + " " + std::string(target));
    });
  }
  ~Trace() { (void)setDurableTraceFunc(std::move(previous_)); }
  // The installed function holds this, so a copy would record nothing, and its destructor would
  // restore a second time.
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  std::vector<std::string> lines;

 private:
  DurableTraceFunc previous_;
};

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qs_durable_XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  static void writeFile(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  }

  fs::path root_;
};

TEST_F(DurableTest, SyncTreeSyncsEachFileAndEachDirectoryAfterItsEntries) {
  writeFile(at("t/a"));
  writeFile(at("t/sub/b"));
  fs::create_directory(at("t/empty"));
  fs::create_symlink(at("t/a"), at("t/link"));
  Trace trace;
  ASSERT_TRUE(SyncTree(at("t")));
  // The order among siblings is left open; t/link has no line because links are not synced.
  EXPECT_THAT(trace.lines, UnorderedElementsAre("sync " + at("t/a"), "sync " + at("t/sub/b"),
                                                "syncdir " + at("t/sub"), "syncdir " + at("t/empty"),
                                                "syncdir " + at("t")));
  // A directory is synced after everything in it.
  EXPECT_EQ(trace.lines.back(), "syncdir " + at("t"));

  auto missing = SyncTree(at("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + at("none") + ": no such file or directory");
}

TEST_F(DurableTest, RenameDurablySyncsBothDirectoriesAfterTheRename) {
  writeFile(at("from/f"));
  fs::create_directory(at("to"));
  Trace trace;
  ASSERT_TRUE(RenameDurably(at("from/f"), at("to/f")));
  // The directory of the new name is synced before that of the old one.
  EXPECT_THAT(trace.lines, ElementsAre("rename " + at("from/f") + " " + at("to/f"), "syncdir " + at("to"),
                                       "syncdir " + at("from")));
  EXPECT_TRUE(fs::exists(at("to/f")));
}

TEST_F(DurableTest, MoveDirContentSyncsTheCreatedDestinationFirstAndBothDirectoriesLast) {
  writeFile(at("src/a"));
  writeFile(at("src/b/c"));
  Trace trace;
  std::vector<std::string> seen;
  MoveOptions opts;
  opts.afterEach = [&](std::string_view name) { seen.emplace_back(name); };
  ASSERT_TRUE(MoveDirContent(at("src"), at("dst"), opts));
  EXPECT_THAT(seen, ElementsAre("a", "b"));
  // dst does not exist yet, so its parent is synced right after it is made. src/b moves with one
  // rename, so src/b/c has no line of its own; with no aside directory set, no further sync
  // appears.
  EXPECT_THAT(trace.lines, ElementsAre("syncdir " + root_.string(), "rename " + at("src/a") + " " + at("dst/a"),
                                       "rename " + at("src/b") + " " + at("dst/b"), "syncdir " + at("dst"),
                                       "syncdir " + at("src")));
}

TEST_F(DurableTest, SyncFileNamesTheFileOnFailure) {
  // No open file has descriptor -1, so fsync fails at once; the path is not opened and only names
  // the file in the message.
  auto st = SyncFile(-1, "/nowhere/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync /nowhere/file: bad file descriptor");
}

}  // namespace
}  // namespace qs::osutils
