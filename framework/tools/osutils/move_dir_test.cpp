/*
 * Runs MoveDirContent against real directories under the system's temporary directory. The fixture
 * gives a test a fresh root with an empty `src` in it; the test fills `src`, prepares `dst` where
 * it needs one, makes the call and compares the names left on both sides. The failure cases also
 * compare the whole error text. The two undo cases rely on entries being moved in name order:
 * `a.txt` has to be in `dst` already when `b` fails, or there would be nothing to undo.
 */
#include "framework/tools/osutils/move_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace qs::osutils {
namespace {

namespace fs = std::filesystem;

class MoveDirContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string, and `root_`
    // can be taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "qs_move_dir_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    src_ = root_ / "src";
    fs::create_directory(src_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void writeFile(const fs::path& p, const std::string& body = "x") {
    // Creating the parents here is what makes `dst`, `sub` or `aside` exist in the tests that
    // never create them explicitly.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }

  // Lists the top level only. directory_iterator has no fixed order, so the names go into a set to
  // compare reliably.
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_;
  fs::path src_;
};

TEST_F(MoveDirContentTest, MovesEverythingButExcludedNames) {
  writeFile(src_ / "a.txt", "A");
  writeFile(src_ / "sub" / "deep.txt");
  writeFile(src_ / "keep");
  const fs::path dst = root_ / "dst";

  // Exclusion goes by top-level name, so "sub/deep.txt" matches nothing and `sub` moves with its
  // content. The vector is a named variable because `opts.exclude` is a span and owns no strings.
  const std::vector<std::string> exclude{"keep", "sub/deep.txt"};
  MoveOptions opts;
  opts.exclude = exclude;
  ASSERT_TRUE(MoveDirContent(src_.string(), dst.string(), opts));

  EXPECT_EQ(names(src_), (std::set<std::string>{"keep"}));
  EXPECT_EQ(names(dst), (std::set<std::string>{"a.txt", "sub"}));
  EXPECT_TRUE(fs::exists(dst / "sub" / "deep.txt"));

  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // A umask can only clear bits of the 0755 the directory is made with, so this holds whatever
  // umask the test runs under.
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << "a created destination is never world-writable";
}

TEST_F(MoveDirContentTest, IntoAnExistingDestination) {
  writeFile(src_ / "a");
  const fs::path dst = root_ / "dst";
  writeFile(dst / "old");
  ASSERT_TRUE(MoveDirContent(src_.string(), dst.string()));
  EXPECT_TRUE(names(src_).empty());
  EXPECT_EQ(names(dst), (std::set<std::string>{"a", "old"}));
}

TEST_F(MoveDirContentTest, MissingSourceFails) {
  const fs::path dst = root_ / "dst";
  auto st = MoveDirContent((root_ / "none").string(), dst.string());
  ASSERT_FALSE(st);
  // The path in the message is the source, and `dst` must not exist afterwards: a bad source
  // leaves no empty destination behind.
  EXPECT_EQ(st.error().message(), "open " + (root_ / "none").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(MoveDirContentTest, FailedSecondRenameIntoMissingDestinationUndoesAll) {
  // The destination lies inside the second entry, so moving that entry
  // into it fails (a directory cannot move below itself) after the first
  // entry has moved.
  writeFile(src_ / "a.txt", "A");
  fs::create_directory(src_ / "b");
  // Only the last component is missing, since `b` exists. `a.txt` goes to b/dst/a.txt first; then
  // renaming `b` to b/dst/b gives EINVAL.
  const fs::path dst = src_ / "b" / "dst";

  auto st = MoveDirContent(src_.string(), dst.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + (src_ / "b").string() + " " + (dst / "b").string() +
                                      ": invalid argument");
  EXPECT_EQ(names(src_), (std::set<std::string>{"a.txt", "b"}));
  EXPECT_FALSE(fs::exists(dst)) << "the created destination is removed again";
  std::ifstream back(src_ / "a.txt");
  std::string body;
  back >> body;
  // The content is compared too, so an empty file put back under the old name would not pass.
  EXPECT_EQ(body, "A");
}

TEST_F(MoveDirContentTest, FailedSecondRenameIntoExistingDestinationKeepsIt) {
  // A non-empty directory of the same name in the destination makes the
  // second rename fail.
  writeFile(src_ / "a.txt");
  writeFile(src_ / "b" / "new");
  const fs::path dst = root_ / "dst";
  // Renaming a directory over another works only when the target is empty; `old` makes it fail
  // with ENOTEMPTY.
  writeFile(dst / "b" / "old");

  auto st = MoveDirContent(src_.string(), dst.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + (src_ / "b").string() + " " + (dst / "b").string() +
                                      ": directory not empty");
  EXPECT_EQ(names(src_), (std::set<std::string>{"a.txt", "b"}));
  // `a.txt` is gone from `dst` again, while `dst` itself stays because it was there before the
  // call.
  EXPECT_EQ(names(dst), (std::set<std::string>{"b"}));
  EXPECT_TRUE(fs::exists(dst / "b" / "old"));
}

// Whatever stands in the way of an entry, a non-empty directory that would
// fail the rename or a file it would replace, goes to the aside directory,
// and a second stray of a name already there gets a name of its own.
TEST_F(MoveDirContentTest, EntriesInTheWayAreSetAsideWhenAnAsideDirectoryIsGiven) {
  writeFile(src_ / "storage" / "restored", "R");
  writeFile(src_ / "data.db", "restored db");
  writeFile(src_ / "plain", "P");
  const fs::path dst = root_ / "dst";
  writeFile(dst / "storage" / "stray", "S");
  writeFile(dst / "data.db", "stray db");
  const fs::path aside = root_ / "aside";
  // Takes the plain name in the aside directory, so the stray `data.db` has to become `data.db.1`.
  writeFile(aside / "data.db", "an earlier stray");

  std::vector<std::string> setAside;
  MoveOptions opts;
  opts.asideDir = aside.string();
  opts.onAside = [&](std::string_view name, const std::string& to) {
    setAside.push_back(std::string(name) + " " + fs::path(to).filename().string());
  };
  auto st = MoveDirContent(src_.string(), dst.string(), opts);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(names(src_).empty());
  EXPECT_EQ(names(dst), (std::set<std::string>{"data.db", "plain", "storage"}));
  EXPECT_EQ(names(dst / "storage"), (std::set<std::string>{"restored"}));
  EXPECT_EQ(names(aside), (std::set<std::string>{"data.db", "data.db.1", "storage"}));
  EXPECT_TRUE(fs::exists(aside / "storage" / "stray"));
  std::ifstream db(aside / "data.db.1");
  std::string body;
  // getline instead of >>, which would stop at the blank in "stray db".
  std::getline(db, body);
  EXPECT_EQ(body, "stray db");
  // `plain` had nothing in its way and so is not reported; the other two come in name order.
  EXPECT_EQ(setAside, (std::vector<std::string>{"data.db data.db.1", "storage storage"}));
}

}  // namespace
}  // namespace qs::osutils
