/*
 * Tests the local storage against a real temporary directory. The fixture builds a fresh storage
 * for each test and removes it afterwards. Tests act through the storage interface and then look
 * at the disk directly, so that a wrong path or a leftover file shows up even where the storage's
 * own answers agree with each other. They cover replacing and deleting objects, refused keys, and
 * the difference between a key prefix and a directory.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "framework/tools/filesystem/system.h"
#include "framework/tools/security/random.h"

namespace qs::filesystem {
namespace {

namespace fs = std::filesystem;

// An error fails the check for either expected value, so a failed call can't pass as "false".
bool holds(const Result<bool>& r, bool want) { return r && *r == want; }

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps runs apart. The storage sits one level down, so a test can look beside
    // the root for files that got out, and NewLocal has two levels to create.
    root = fs::path(::testing::TempDir()) / ("qs_local_" + security::PseudorandomString(8)) / "storage";
    auto s = NewLocal(root.string());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use storage
    // without a check.
    ASSERT_TRUE(s) << s.error().message();
    storage = *s;
  }
  // Removes the random directory above the root, along with anything written beside the root.
  void TearDown() override { fs::remove_all(root.parent_path()); }

  // Reads the disk without going through the storage. A missing file reads as an empty string, so
  // compare with non-empty content.
  std::string read(const std::string& key) {
    std::ifstream in(root / key, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root;
  SystemPtr storage;
};

TEST_F(LocalTest, CreatesItsDirectory) { EXPECT_TRUE(fs::is_directory(root)); }

TEST_F(LocalTest, UploadExistsDelete) {
  ASSERT_TRUE(storage->Upload("abc", "col/rec/a.txt"));
  EXPECT_EQ(read("col/rec/a.txt"), "abc");
  EXPECT_TRUE(holds(storage->Exists("col/rec/a.txt"), true));
  EXPECT_TRUE(holds(storage->Exists("col/rec"), false)) << "a directory is no object";
  EXPECT_TRUE(holds(storage->Exists("col/rec/missing"), false));

  // A second upload to the same key replaces the content, also when the lengths differ.
  ASSERT_TRUE(storage->Upload("replaced", "col/rec/a.txt"));
  EXPECT_EQ(read("col/rec/a.txt"), "replaced");

  ASSERT_TRUE(storage->Delete("col/rec/a.txt"));
  EXPECT_TRUE(holds(storage->Exists("col/rec/a.txt"), false));
  // Deleting a missing object is an error that callers can recognise as ErrNotFound, not a silent
  // success.
  auto again = storage->Delete("col/rec/a.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrNotFound)) << again.error().message();
  EXPECT_NE(again.error().message().find("resource not found"), std::string::npos);

  // No temporary file is left behind.
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Counts regular files only, because Delete leaves the directories "col" and "col/rec" in
    // place.
    if (it->is_regular_file()) ++entries;
  }
  EXPECT_EQ(entries, 0u);
}

TEST_F(LocalTest, UploadFile) {
  auto f = NewFileFromBytes("file content", "doc.txt");
  ASSERT_TRUE(storage->UploadFile(*f, "c/r/" + f->Name));
  EXPECT_EQ(read("c/r/" + f->Name), "file content");
}

TEST_F(LocalTest, GetReader) {
  ASSERT_TRUE(storage->Upload("stored bytes", "c/r/a.txt"));
  auto in = storage->GetReader("c/r/a.txt");
  ASSERT_TRUE(in) << in.error().message();
  std::ostringstream out;
  out << (*in)->rdbuf();
  EXPECT_EQ(out.str(), "stored bytes");

  // "c/r" exists as a directory, made by the upload above, and must look just as missing as an
  // absent file.
  for (const char* key : {"c/r/missing.txt", "c/r"}) {
    auto missing = storage->GetReader(key);
    ASSERT_FALSE(missing) << key;
    EXPECT_TRUE(is(missing.error(), ErrNotFound)) << key << ": " << missing.error().message();
  }
  EXPECT_FALSE(storage->GetReader("../x"));
}

TEST_F(LocalTest, RefusesKeysOutsideTheRoot) {
  // Each key breaks one of the rules: empty, absolute, a dot part, a backslash or an empty part.
  // "a/" is refused here because only prefixes may end in a slash.
  for (const char* key : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "a\\b", "./a", "a//b", "a/"}) {
    EXPECT_FALSE(storage->Upload("x", key)) << key;
    EXPECT_FALSE(storage->Exists(key)) << key;
    EXPECT_FALSE(storage->Delete(key)) << key;
  }
  // The length is given because a plain literal would end at the NUL and arrive as the valid key
  // "a".
  EXPECT_FALSE(storage->Upload("x", std::string("a\0b", 3)));
  // Both "../x" and "a/../../x" would land here if they were let through.
  EXPECT_FALSE(fs::exists(root.parent_path() / "x"));
  // The prefix is refused before anything is listed, which gives exactly one error.
  EXPECT_EQ(storage->DeletePrefix("../").size(), 1u);
}

TEST_F(LocalTest, DeletePrefixRemovesEmptiedDirectories) {
  ASSERT_TRUE(storage->Upload("1", "a/b/c/d"));
  ASSERT_TRUE(storage->Upload("2", "a/b/e"));
  ASSERT_TRUE(storage->Upload("3", "a/keep"));
  ASSERT_TRUE(storage->Upload("4", "a/bb"));
  EXPECT_TRUE(storage->DeletePrefix("a/b/").empty());
  // "a/b/c" has to be removed before "a/b" for this to hold.
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::exists(root / "a/keep"));
  EXPECT_TRUE(fs::exists(root / "a/bb")) << "a sibling with a longer name is not under the prefix";

  // Without a trailing slash the prefix is a key prefix.
  EXPECT_TRUE(storage->DeletePrefix("a/b").empty());
  // "a/bb" begins with "a/b" and goes, while "a/keep" doesn't and stays.
  EXPECT_FALSE(fs::exists(root / "a/bb"));
  EXPECT_TRUE(fs::exists(root / "a/keep"));

  auto empty = storage->DeletePrefix("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].message(), "prefix mustn't be empty");
  // A prefix that matches nothing is no error.
  EXPECT_TRUE(storage->DeletePrefix("missing/").empty());
}

TEST_F(LocalTest, IsEmptyDir) {
  EXPECT_TRUE(holds(storage->IsEmptyDir("x"), true));
  ASSERT_TRUE(storage->Upload("1", "xy"));
  EXPECT_TRUE(holds(storage->IsEmptyDir("x"), true)) << "xy is not under x/";
  ASSERT_TRUE(storage->Upload("1", "x/deep/file"));
  EXPECT_TRUE(holds(storage->IsEmptyDir("x"), false));
  EXPECT_TRUE(holds(storage->IsEmptyDir("x/"), false));
  // Removes the file only; "x/deep" stays on disk as an empty directory.
  ASSERT_TRUE(storage->Delete("x/deep/file"));
  EXPECT_TRUE(holds(storage->IsEmptyDir("x"), true)) << "empty directories hold no objects";
  // Deleting an empty directory key removes it.
  ASSERT_TRUE(storage->Delete("x/deep"));
  EXPECT_FALSE(fs::exists(root / "x/deep"));
}

}  // namespace
}  // namespace qs::filesystem
