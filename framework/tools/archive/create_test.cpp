// Packing directory trees: what goes in, what is left out, and what a
// failure leaves behind.

#include "framework/tools/archive/create.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/tools/archive/archive_test_support.h"
#include "framework/tools/archive/extract.h"

namespace qs::archive::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reduces entries to their names, keeping archive order so tests can check it.
std::vector<std::string> names(const std::vector<StoredEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(CreateTest, StoresFilesOnlyInNameOrderAndSkipsWholeSubtrees) {
  TempDir src, out;
  writeFile(src.at("data.db"), "main");
  writeFile(src.at("backups/old.zip"), "x");
  writeFile(src.at("backups2/kept.txt"), "kept");
  writeFile(src.at("storage/c1/r1/file.txt"), "file");
  writeFile(src.at("storage/c1/skip/hidden.txt"), "hidden");
  writeFile(src.at("storage/c1/skipped.txt"), "sibling");
  writeFile(src.at(".notify/x"), "n");
  fs::create_directories(src.at("empty/inner"));

  // Neither parent directory exists yet, so Create has to make both.
  const std::string dest = out.at("deep/er/archive.zip");
  // The trailing slash on the last skip path must not matter: "storage/c1/skip" is compared as
  // "storage/c1/skip/", which drops hidden.txt, while "storage/c1/skipped.txt/" does not begin
  // with that prefix and stays. "backups2" survives "backups" for the same reason.
  auto st = Create(src.path(), dest, {"backups", ".notify", "storage/c1/skip/"});
  ASSERT_TRUE(st) << st.error().message();

  const auto entries = readZip(dest);
  EXPECT_THAT(names(entries), ElementsAre("backups2/kept.txt", "data.db", "storage/c1/r1/file.txt",
                                          "storage/c1/skipped.txt"));
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    EXPECT_EQ((e.attrs >> 16) & S_IFMT, static_cast<zip_uint32_t>(S_IFREG)) << e.name;
  }
  EXPECT_EQ(entries[1].content, "main");
  // The archive may hold secrets: only its owner reads it.
  EXPECT_EQ(permissions(dest), 0600u);
}

TEST(CreateTest, RoundTripKeepsContentAndPermissionsButNotEmptyDirectories) {
  TempDir src, out, back;
  // Larger than the 64 KiB copy buffer, so extraction needs at least five reads for this file.
  const std::string big(300000, 'z');
  writeFile(src.at("a.txt"), "alpha");
  // The explicit length matters: as a C string this literal would end at its first byte.
  writeFile(src.at("dir/sub/b.bin"), std::string("\0\1\2", 3));
  writeFile(src.at("dir/big.txt"), big);
  writeFile(src.at("private.txt"), "secret");
  ::chmod(src.at("private.txt").c_str(), 0600);
  ::chmod(src.at("a.txt").c_str(), 0640);
  fs::create_directories(src.at("dir/empty"));

  const std::string dest = out.at("a.zip");
  ASSERT_TRUE(Create(src.path(), dest));
  auto st = Extract(dest, back.path());
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_THAT(listTree(back.path()),
              ElementsAre("a.txt", "dir/", "dir/big.txt", "dir/sub/", "dir/sub/b.bin", "private.txt"));
  EXPECT_EQ(readFile(back.at("a.txt")), "alpha");
  EXPECT_EQ(readFile(back.at("dir/sub/b.bin")), std::string("\0\1\2", 3));
  EXPECT_EQ(readFile(back.at("dir/big.txt")), big);
  // umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Extraction creates files through the umask: under 077, a stored 0640 comes back as 0600.
  EXPECT_EQ(permissions(back.at("private.txt")), 0600u & ~mask);
  EXPECT_EQ(permissions(back.at("a.txt")), 0640u & ~mask);
}

TEST(CreateTest, SymlinkToFileIsStoredWithItsOwnModeAndSkippedOnExtract) {
  TempDir src, out, back;
  writeFile(src.at("target.txt"), "pointed at");
  ASSERT_EQ(::symlink("target.txt", src.at("link").c_str()), 0);

  const std::string dest = out.at("a.zip");
  ASSERT_TRUE(Create(src.path(), dest));
  const auto entries = readZip(dest);
  ASSERT_THAT(names(entries), ElementsAre("link", "target.txt"));
  // The mode comes from lstat on the link, while the content is read through it from target.txt.
  EXPECT_EQ((entries[0].attrs >> 16) & S_IFMT, static_cast<zip_uint32_t>(S_IFLNK));
  EXPECT_EQ(entries[0].content, "pointed at");

  ASSERT_TRUE(Extract(dest, back.path()));
  // A stored link type is neither regular file nor directory, so Extract passes over the entry
  // without failing.
  EXPECT_THAT(listTree(back.path()), ElementsAre("target.txt"));
}

TEST(CreateTest, FailedWalkLeavesNoArchive) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> prepare;
    std::string srcRel;
    const char* errorPart;
  };
  const std::vector<Case> cases = {
      {"link to a directory",
       [](TempDir& src) {
         fs::create_directories(src.at("tree/dir"));
         // The walk goes in name order, so a.txt is already queued when zlink fails; the test thus
         // covers a partly filled archive.
         writeFile(src.at("tree/a.txt"), "a");
         ASSERT_EQ(::symlink("dir", src.at("tree/zlink").c_str()), 0);
       },
       "tree", "is a directory"},
      {"missing source", [](TempDir&) {}, "missing", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, out;
    c.prepare(src);
    const std::string dest = out.at("a.zip");
    // Create truncates the destination before walking, so a failure removes even an archive that
    // was there before.
    writeFile(dest, "an older archive");
    auto st = Create(src.at(c.srcRel), dest);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.errorPart));
    EXPECT_FALSE(fs::exists(dest));
    // Looking at the whole directory also catches temporary files left beside the destination.
    EXPECT_THAT(listTree(out.path()), ::testing::IsEmpty());
  }
}

// With no file queued, Create writes the bare end record itself, since libzip would leave no
// archive. Reading and extracting it afterwards shows that the library accepts the result.
TEST(CreateTest, EmptyTreeGivesAnEmptyArchive) {
  TempDir src, out, back;
  fs::create_directories(src.at("only/empty"));
  const std::string dest = out.at("a.zip");
  ASSERT_TRUE(Create(src.path(), dest));
  ASSERT_TRUE(fs::exists(dest));
  EXPECT_TRUE(readZip(dest).empty());
  ASSERT_TRUE(Extract(dest, back.path()));
  EXPECT_THAT(listTree(back.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qs::archive::testing
