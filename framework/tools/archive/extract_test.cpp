// Unpacking archives: names that would leave the destination, entry types
// and modes, and symbolic links already under the destination.

#include "framework/tools/archive/extract.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/tools/archive/archive_test_support.h"

namespace qs::archive::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each archive holds a single bad entry, so the failure can only come from that name. The target
// in the message is the cleaned join with the destination: "sub/../../evil.txt" under <root>/dest
// steps out of "sub", then out of "dest", and ends as <root>/evil.txt. The eight ".." of the third
// case climb past the file system's root, which holds only while the scratch directory is nested
// less deeply than that.
TEST(ExtractTest, RefusesNamesOutsideOrOnTheDestination) {
  struct Case {
    std::string entry;
    std::string expectedTarget;  // relative to the scratch root, "" for the destination
  };
  const std::vector<Case> cases = {
      {"../evil.txt", "evil.txt"},
      {"sub/../../evil.txt", "evil.txt"},
      {"../../../../../../../../tmp/evil.txt", "/tmp/evil.txt"},
      {".", "dest"},
      {"sub/..", "dest"},
      {"./", "dest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir root;
    const std::string dest = root.at("dest");
    // The destination exists beforehand, so the tree expected at the end is the same whether or
    // not a refused extraction creates it.
    fs::create_directories(dest);
    makeZip(root.at("a.zip"), {{c.entry, "bad"}});
    auto st = Extract(root.at("a.zip"), dest);
    ASSERT_FALSE(st);
    // Targets starting with "/" are compared as they stand, the others are placed under this
    // case's scratch root.
    const std::string target = c.expectedTarget.starts_with("/") ? c.expectedTarget : root.at(c.expectedTarget);
    EXPECT_EQ(st.error().message(), "invalid file path: " + target);
    // Lists the scratch root rather than the destination, so that a file dropped one level too
    // high would show up.
    EXPECT_THAT(listTree(root.path()), ElementsAre("a.zip", "dest/"));
  }
}

TEST(ExtractTest, WritesEntriesInsideTheDestination) {
  TempDir root;
  const std::string dest = root.at("out/dest");  // made by the extraction
  // For the Unix entries the file type and permission bits sit in the upper 16 bits of the
  // attributes, hence the shift. "unixdir" has no trailing slash, so its mode alone marks it as a
  // directory.
  makeZip(root.at("a.zip"), {
                                {"a/b/c.txt", "deep"},
                                {"/abs.txt", "absolute names stay inside"},
                                {"x//y/./z.txt", "folded"},
                                {"private.txt", "p", ZIP_OPSYS_UNIX, (S_IFREG | 0600u) << 16},
                                {"dosdir/", "", ZIP_OPSYS_DOS, 0x10},
                                {"dosfile.txt", "dos", ZIP_OPSYS_DOS, 0x20},
                                {"unixdir", "", ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16},
                                {"link", "target.txt", ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16},
                                {"fifo", "", ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16},
                            });
  auto st = Extract(root.at("a.zip"), dest);
  ASSERT_TRUE(st) << st.error().message();

  // The match is exact, so it also proves that "link" and "fifo" were skipped. "a/" and "a/b/"
  // have no entries of their own and come from the parents of "a/b/c.txt".
  EXPECT_THAT(listTree(dest), ElementsAre("a/", "a/b/", "a/b/c.txt", "abs.txt", "dosdir/", "dosfile.txt",
                                          "private.txt", "unixdir/", "x/", "x/y/", "x/y/z.txt"));
  EXPECT_EQ(readFile(dest + "/a/b/c.txt"), "deep");
  EXPECT_EQ(readFile(dest + "/abs.txt"), "absolute names stay inside");
  EXPECT_EQ(readFile(dest + "/x/y/z.txt"), "folded");
  // The umask can only be read by setting it, so it is cleared and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 the two files end up as 0600 and 0644. The DOS entry carries no Unix mode
  // and is expected to start from 0666.
  EXPECT_EQ(permissions(dest + "/private.txt"), 0600u & ~mask);
  EXPECT_EQ(permissions(dest + "/dosfile.txt"), 0666u & ~mask);
}

TEST(ExtractTest, NeverWritesThroughASymlinkUnderTheDestination) {
  struct Case {
    const char* name;
    std::string linkName;
    std::string linkTarget;  // relative to the scratch root
    std::string entry;
    std::string rejectedTarget;  // relative to the destination
  };
  const std::vector<Case> cases = {
      {"directory link in the middle", "sub", "outside", "sub/evil.txt", "sub/evil.txt"},
      {"directory link as a directory entry", "sub", "outside", "sub/", "sub"},
      {"file link as the last element", "f.txt", "outside/victim.txt", "f.txt", "f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dest = root.at("dest");
    fs::create_directories(dest);
    writeFile(root.at("outside/victim.txt"), "untouched");
    // The link is planted before the extraction and points at an absolute path. Followed, it would
    // create outside/evil.txt in the first case and overwrite the victim in the third.
    ASSERT_EQ(::symlink(root.at(c.linkTarget).c_str(), (dest + "/" + c.linkName).c_str()), 0);
    makeZip(root.at("a.zip"), {{c.entry, "bad"}});

    auto st = Extract(root.at("a.zip"), dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid file path: " + dest + "/" + c.rejectedTarget);
    // The listing catches a newly created file, the content check below an overwritten one;
    // neither would notice both.
    EXPECT_THAT(listTree(root.at("outside")), ElementsAre("victim.txt"));
    EXPECT_EQ(readFile(root.at("outside/victim.txt")), "untouched");
  }
}

TEST(ExtractTest, StopsAtTheFirstFailureKeepingEarlierEntries) {
  TempDir root;
  const std::string dest = root.at("dest");
  // The bad entry sits in the middle: "first.txt" shows that earlier work is kept, the absence of
  // "third.txt" that nothing after the failure is tried.
  makeZip(root.at("a.zip"), {{"first.txt", "1"}, {"../evil.txt", "bad"}, {"third.txt", "3"}});
  ASSERT_FALSE(Extract(root.at("a.zip"), dest));
  EXPECT_THAT(listTree(dest), ElementsAre("first.txt"));
}

TEST(ExtractTest, FailsOnFilesThatAreNoArchives) {
  TempDir root;
  writeFile(root.at("not.zip"), "plain text, no archive");
  const std::vector<std::string> sources = {root.at("not.zip"), root.at("missing.zip")};
  for (const auto& src : sources) {
    SCOPED_TRACE(src);
    auto st = Extract(src, root.at("dest"));
    ASSERT_FALSE(st);
    // Only the prefix is compared, because the reason after it differs between a file of the wrong
    // format and a missing one.
    EXPECT_TRUE(st.error().message().starts_with("open " + src + ": ")) << st.error().message();
    // The source has to be opened before the destination is created, otherwise an empty directory
    // would be left here.
    EXPECT_FALSE(fs::exists(root.at("dest")));
  }
}

TEST(ExtractTest, EntryOverAnExistingDirectoryFails) {
  TempDir root;
  const std::string dest = root.at("dest");
  fs::create_directories(dest + "/taken");
  makeZip(root.at("a.zip"), {{"taken", "file over a directory"}});
  auto st = Extract(root.at("a.zip"), dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dest + "/taken: is a directory");
  EXPECT_THAT(listTree(dest), ElementsAre("taken/"));
}

// Overwrites the uncompressed size of the first entry in both its local
// header and its central-directory header.
void forgeDeclaredSize(const std::string& path, uint32_t size) {
  std::string bytes = readFile(path);
  // Stores the size as four bytes, lowest first, as zip headers keep their numbers: 10 becomes 0a
  // 00 00 00.
  const auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  const size_t local = bytes.find(std::string("PK\x03\x04", 4));
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  // A failed ASSERT returns from this helper only, which therefore has to return void; the test
  // that called it carries on.
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // The uncompressed size lies 22 bytes into a local header and 24 into a central one, which has
  // an extra two-byte field near its start. Both are changed so that they agree.
  put(local + 22);
  put(central + 24);
  writeFile(path, bytes);
}

TEST(ExtractTest, RefusesArchivesLargerThanTheFreeSpace) {
  TempDir root;
  makeZip(root.at("a.zip"), {{"one.txt", std::string(600, 'a')}, {"two.txt", std::string(500, 'b')}});
  auto declared = DeclaredSize(root.at("a.zip"));
  ASSERT_TRUE(declared) << declared.error().message();
  EXPECT_EQ(*declared, 1100u);

  struct Case {
    uint64_t free;
    bool fits;
  };
  // The declared sizes add up to 600 + 500 = 1100, so the two cases sit on either side of the
  // limit and show that an exact fit is accepted.
  for (const Case c : {Case{1099, false}, Case{1100, true}}) {
    SCOPED_TRACE(c.free);
    TempDir out;
    auto old = setFreeSpaceFunc([&](std::string_view) -> Result<uint64_t> { return c.free; });
    auto st = Extract(root.at("a.zip"), out.at("dest"));
    // The replacement outlives this test unless it is undone, and it refers to the loop variable,
    // so it must be gone before the iteration ends.
    setFreeSpaceFunc(old);
    EXPECT_EQ(static_cast<bool>(st), c.fits);
    if (!c.fits) {
      EXPECT_EQ(st.error().message(), "the archive needs 1100 bytes but only 1099 bytes are free in " + out.at("dest"));
      EXPECT_FALSE(fs::exists(out.at("dest")));
    }
  }
}

// What the caller leaves out (by top-level name) is neither written nor
// counted in the room the extraction needs.
TEST(ExtractTest, SkippedEntriesAreNeitherWrittenNorCounted) {
  TempDir root;
  // Only 300 + 200 = 500 bytes count. "./.reserve/inner" is left out because its cleaned name
  // begins with the skipped one, while "kept/.reserve" stays because its top-level name is "kept".
  makeZip(root.at("a.zip"), {{"data.txt", std::string(300, 'a')},
                             {".reserve", std::string(4000, 'r')},
                             {"./.reserve/inner", std::string(100, 'i')},
                             {"kept/.reserve", std::string(200, 'k')}});
  const std::vector<std::string> skip = {".reserve"};
  auto declared = DeclaredSize(root.at("a.zip"), skip);
  ASSERT_TRUE(declared) << declared.error().message();
  EXPECT_EQ(*declared, 500u);
  TempDir out;
  // Exactly the 500 counted bytes are free, so counting even the 100 bytes of the inner skipped
  // entry would make the extraction fail.
  auto old = setFreeSpaceFunc([](std::string_view) -> Result<uint64_t> { return 500; });
  auto st = Extract(root.at("a.zip"), out.at("dest"), skip);
  setFreeSpaceFunc(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(out.at("dest/data.txt")));
  EXPECT_TRUE(fs::exists(out.at("dest/kept/.reserve")));
  EXPECT_FALSE(fs::exists(out.at("dest/.reserve")));
}

TEST(ExtractTest, AnEntryThatInflatesBeyondItsDeclaredSizeFails) {
  TempDir root;
  makeZip(root.at("a.zip"), {{"bomb.txt", std::string(200000, 'z')}});
  // With 10 declared instead of 200000 the space check has nothing to object to, which leaves the
  // limit applied while inflating as the one under test.
  forgeDeclaredSize(root.at("a.zip"), 10);
  auto declared = DeclaredSize(root.at("a.zip"));
  ASSERT_TRUE(declared);
  EXPECT_EQ(*declared, 10u);
  auto st = Extract(root.at("a.zip"), root.at("dest"));
  ASSERT_FALSE(st);
  // The size query throws when the file is missing, so this also expects the partial file to
  // remain, cut off at the declared size.
  EXPECT_LE(fs::file_size(root.at("dest/bomb.txt")), 10u);
}

TEST(ExtractTest, FreeSpaceLooksAtTheNearestExistingDirectory) {
  TempDir root;
  // None of the three path levels exists, so an answer requires walking up to the scratch root.
  auto free = FreeSpace(root.at("not/yet/there"));
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0u);
}

}  // namespace
}  // namespace qs::archive::testing
