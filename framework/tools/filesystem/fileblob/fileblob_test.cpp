/*
 * Exercises the local driver on a real directory, through the shared conformance suite and through
 * a fixture that looks at what ends up on disk. The fixture opens a bucket over a new root; a test
 * either stores objects through it and inspects the files, or plants files by hand and reads them
 * back through it. The root lies one level below a random directory, so a test can watch the
 * root's siblings too. The counter of directories read and the durable trace hook belong to the
 * process, so tests compare counter differences and put the old hook back.
 */
#include "framework/tools/filesystem/fileblob/fileblob.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/blob/driver_conformance.h"
#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/security/random.h"

namespace qs::filesystem::fileblob {
namespace {

namespace fs = std::filesystem;

// Gives a path only and creates nothing. The random part keeps tests apart, and the "root" level
// below it leaves a parent where a test can place files just outside the storage.
fs::path freshDir() {
  return fs::path(::testing::TempDir()) / ("qs_fileblob_" + security::PseudorandomString(10)) / "root";
}

// The path from freshDir does not exist yet, so CreateDir is needed: without it New fails with
// ErrNotExist.
Result<blob::DriverPtr> openFresh() {
  Options opts;
  opts.CreateDir = true;
  opts.NoTempDir = true;
  QS_ASSIGN_OR_RETURN(auto drv, New(freshDir().string(), opts));
  return blob::DriverPtr(std::move(drv));
}

using blob::conformance::DriverConformanceTest;
INSTANTIATE_TEST_SUITE_P(Local, DriverConformanceTest,
                         ::testing::Values(blob::conformance::DriverHarness{"Local", openFresh}),
                         blob::conformance::DriverHarnessName);

// A file that is missing reads as "", so a comparison with non-empty text also proves that the
// file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A declared type keeps the bucket's writer out of sniffing mode, so the driver's file is opened
// by NewWriter and not at the first bytes.
blob::WriterOptions typed(std::string type) {
  blob::WriterOptions opts;
  opts.ContentType = std::move(type);
  return opts;
}

// Goes around the driver: no sidecar, no temporary file and no key checks. The stream is a
// temporary, closed at the end of its statement, so the content is in place on return.
void spit(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Sets the modification time of `p` to `age` ago.
void makeOld(const fs::path& p, std::chrono::seconds age) {
  // The file clock, since last_write_time takes its time points and its epoch need not be that of
  // system_clock.
  const auto at = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, at);
}

class FileblobTest : public ::testing::Test {
 protected:
  // The root is made first because these options leave CreateDir off. NoTempDir puts temporary
  // files beside their targets, where tests can see them.
  void SetUp() override {
    root = freshDir();
    fs::create_directories(root);
    Options opts;
    opts.NoTempDir = true;
    auto drv = New(root.string(), opts);
    ASSERT_TRUE(drv) << drv.error().message();
    bucket = blob::NewBucket(blob::DriverPtr(std::move(*drv)));
  }
  // Removes the root's parent, so files a test planted beside the root go with it.
  void TearDown() override {
    (void)bucket->Close();
    fs::remove_all(root.parent_path());
  }

  // Returns the status of Close, because an object gets its name only there; a Write that succeeds
  // proves nothing about what is stored.
  Status put(std::string_view key, std::string_view content, const blob::WriterOptions& opts = {}) {
    QS_ASSIGN_OR_RETURN(auto w, bucket->NewWriter(ctx, key, opts));
    QS_TRY(w->Write(content));
    return w->Close();
  }

  // Keeps the order in which the listing returned the keys, so comparing with a vector checks key
  // order as well as content.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    blob::ListIterator it = bucket->List();
    while (auto obj = it.Next(ctx)) out.push_back(obj->Key);
    return out;
  }

  fs::path root;
  std::unique_ptr<blob::Bucket> bucket;
  blob::Context ctx;
};

// Checks both directions on each pair, so the mapping must lose nothing. In "a//b/" the first
// slash stays a separator while the second and the last are escaped, as each would leave an empty
// path element. In "../x" the slash is escaped, which turns ".." into part of a plain file name.
TEST(FileblobKeysTest, KeysMapToEscapedPaths) {
  const struct {
    std::string key, path;
  } cases[] = {
      {"a//b/", "a/__0x2f__b__0x2f__"},
      {"../x", "..__0x2f__x"},
      {"a/../b", "a/..__0x2f__b"},
      {"x\ny", "x__0xa__y"},
      {"plain/key.txt", "plain/key.txt"},
      {"dir/", "dir__0x2f__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeKey(c.key), c.path) << c.key;
    EXPECT_EQ(unescapeKey(c.path), c.key) << c.path;
  }
}

TEST_F(FileblobTest, KeysOutsideTheRootAreRefusedBeforeTheDiskIsTouched) {
  // A file beside the root that a key leaving the root would reach.
  spit(root.parent_path() / "outside", "secret");
  // The last key needs its explicit length: built from the literal alone it would end at the NUL
  // and become the valid key "a".
  const std::string refused[] = {"", ".", "..", "x/..", "a/b/..", "./a", "a/./b", "/abs", "/", "a\\b", std::string("a\0b", 3)};
  for (const std::string& key : refused) {
    SCOPED_TRACE(testing::PrintToString(key));
    auto attrs = bucket->Attributes(ctx, key);
    ASSERT_FALSE(attrs);
    EXPECT_TRUE(attrs.error().message().find("invalid storage key") != std::string::npos) << attrs.error().message();
    // A refused key must not pass for a missing object, since nothing was looked up.
    EXPECT_FALSE(is(attrs.error(), blob::ErrObjectNotFound));
    EXPECT_FALSE(bucket->NewReader(ctx, key));
    EXPECT_FALSE(bucket->NewWriter(ctx, key, typed("text/plain")));
    EXPECT_FALSE(bucket->Delete(ctx, key));
    EXPECT_FALSE(bucket->Copy(ctx, "copy", key));
    EXPECT_FALSE(bucket->Copy(ctx, key, "copy"));
  }
  EXPECT_EQ(slurp(root.parent_path() / "outside"), "secret");
  // Delete removes an empty directory that a key names, and the root is empty here, so a "." or ""
  // let through could have taken the root itself.
  EXPECT_TRUE(fs::is_directory(root));

  // A writer in sniffing mode opens its file at the first bytes: refused
  // there, and nothing is written anywhere.
  auto w = bucket->NewWriter(ctx, "..");
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(keys().empty());
  // The two entries are "outside" and the root; a temporary file left beside them would make
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(FileblobTest, SidecarNamesAreReserved) {
  for (const char* key : {"report.attrs", "x/y.attrs"}) {
    auto st = put(key, "x");
    ASSERT_FALSE(st);
    // The sentinel must still be found beneath the "[key: ...]" text that is put before its
    // message.
    EXPECT_TRUE(is(st.error(), ErrReservedExtension)) << st.error().message();
    EXPECT_EQ(st.error().message(), std::string("[key: ") + key + "] file extension \".attrs\" is reserved");
  }
  ASSERT_TRUE(put("doc", "x"));
  EXPECT_TRUE(fs::exists(root / "doc.attrs"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"doc"}));
}

// Compares whole files, so field order, the empty fields, the escapes for <, > and & and the final
// newline are all fixed. Metadata names come out in lower case and sorted: "Another" is stored as
// "another", ahead of "original-filename". Without metadata the field is null, not an empty
// object.
TEST_F(FileblobTest, SidecarFormatIsFixed) {
  blob::WriterOptions opts;
  opts.ContentType = "text/plain";
  opts.Metadata = {{"original-filename", "<a> & b"}, {"Another", "x"}};
  ASSERT_TRUE(put("dir/file.txt", "hello", opts));
  EXPECT_EQ(slurp(root / "dir/file.txt.attrs"),
            "{\"user.cache_control\":\"\",\"user.content_disposition\":\"\",\"user.content_encoding\":\"\","
            "\"user.content_language\":\"\",\"user.content_type\":\"text/plain\","
            "\"user.metadata\":{\"another\":\"x\",\"original-filename\":\"\\u003ca\\u003e \\u0026 b\"},"
            "\"md5\":\"XUFAKrxLKna5cZ2REBfFkg==\"}\n");

  ASSERT_TRUE(put("bare", "x", typed("text/plain")));
  EXPECT_EQ(slurp(root / "bare.attrs"),
            "{\"user.cache_control\":\"\",\"user.content_disposition\":\"\",\"user.content_encoding\":\"\","
            "\"user.content_language\":\"\",\"user.content_type\":\"text/plain\",\"user.metadata\":null,"
            "\"md5\":\"ndTkYSaMgDT1yFZOFVxnpg==\"}\n");
}

// Field names match whatever their case, a null md5 reads as empty and an unknown field is
// ignored. The size comes from the file, not the sidecar: "png bytes" is 9 bytes.
TEST_F(FileblobTest, SidecarsWrittenEarlierAreRead) {
  spit(root / "old.png", "png bytes");
  spit(root / "old.png.attrs",
       "{\"User.Content_Type\":\"image/png\",\"user.metadata\":{\"original-filename\":\"Old.PNG\"},"
       "\"md5\":null,\"unknown\":1}\n");
  auto attrs = bucket->Attributes(ctx, "old.png");
  ASSERT_TRUE(attrs) << attrs.error().message();
  EXPECT_EQ(attrs->ContentType, "image/png");
  EXPECT_EQ(attrs->Metadata, (blob::Metadata{{"original-filename", "Old.PNG"}}));
  EXPECT_TRUE(attrs->MD5.empty());
  EXPECT_EQ(attrs->Size, 9);

  // No sidecar: an octet stream with nothing else.
  spit(root / "nosidecar", "abc");
  attrs = bucket->Attributes(ctx, "nosidecar");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->ContentType, "application/octet-stream");
  EXPECT_TRUE(attrs->Metadata.empty());
  EXPECT_TRUE(attrs->MD5.empty());
  // Having no sidecar to remove is no error for a delete.
  ASSERT_TRUE(bucket->Delete(ctx, "nosidecar"));

  // A broken one is an error, not a silent default.
  spit(root / "broken", "abc");
  spit(root / "broken.attrs", "{not json");
  EXPECT_FALSE(bucket->Attributes(ctx, "broken"));
  EXPECT_FALSE(bucket->NewReader(ctx, "broken"));
}

TEST_F(FileblobTest, EtagIsTimeAndSize) {
  ASSERT_TRUE(put("e", "12345"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "e").c_str(), &st), 0);
  // Whole seconds and the rest are joined into one count of nanoseconds, which the tag gives in
  // hex. A file of 5 bytes modified exactly one second after the epoch would have "3b9aca00-5".
  const uint64_t nanos = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
  EXPECT_EQ(bucket->Attributes(ctx, "e")->ETag, fmt::format("\"{:x}-5\"", nanos));
}

TEST_F(FileblobTest, DeleteOfDirectoriesAndMissingKeys) {
  ASSERT_TRUE(put("d/sub/f", "x"));
  ASSERT_TRUE(bucket->Delete(ctx, "d/sub/f"));
  EXPECT_FALSE(fs::exists(root / "d/sub/f.attrs"));
  // Deleting the last object leaves its directory behind; only a delete that names the directory
  // takes it away.
  EXPECT_TRUE(fs::is_directory(root / "d/sub"));
  // A key naming an empty directory removes it; a full one stays.
  ASSERT_TRUE(put("d/other", "x"));
  ASSERT_TRUE(bucket->Delete(ctx, "d/sub"));
  EXPECT_FALSE(fs::exists(root / "d/sub"));
  EXPECT_FALSE(bucket->Delete(ctx, "d"));
  EXPECT_TRUE(fs::exists(root / "d/other"));
  // A directory is no object to read.
  EXPECT_TRUE(is(bucket->Attributes(ctx, "d").error(), blob::ErrObjectNotFound));

  auto missing = bucket->Delete(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), blob::ErrObjectNotFound));
  // Both sentinels must match: the bucket's general one and the driver's own cause joined to it.
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
}

// Stores 30 * 4 + 6 = 126 keys and pages through them by 7, which fills 18 pages exactly. The look
// past the last full page finds nothing, so its token is empty and no 19th page is asked for.
TEST_F(FileblobTest, PagingThroughAStorageReadsEachDirectoryOnceAndKeepsKeyOrder) {
  std::vector<std::string> want;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 4; ++f) want.push_back("c/r" + std::to_string(d) + "/f" + std::to_string(f));
  }
  // Keys that sort between a directory's own: a sibling file "a-b" of "a/",
  // and a name on disk whose escaped slash puts it among the keys of the
  // directory beside it ("x.." holds "x../a" and "x../c"; "x../b" is a
  // file of the parent).
  for (const std::string key : {"a/c", "a-b", "x.__0x2e__/a", "x.__0x2e__/c", "x../b", "z"}) want.push_back(key);
  for (const auto& key : want) ASSERT_TRUE(put(key, "x")) << key;
  // Listings return unescaped keys: what was put as "x.__0x2e__/a" comes back as "x../a".
  for (auto& key : want) key = unescapeKey(key);
  // Byte order, not numeric order: "c/r1/f0" comes before "c/r10/f0" because "/" sorts before "0",
  // and "c/r10/f0" before "c/r2/f0".
  std::sort(want.begin(), want.end());

  // The counter runs for the whole process and is not reset, so only the difference counts.
  const int64_t before = detail::listDirectoriesRead();
  std::vector<std::string> got;
  std::string token(blob::Bucket::kFirstPageToken);
  while (!token.empty()) {
    auto page = bucket->ListPage(ctx, token, 7);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& o : page->Objects) got.push_back(o.Key);
    token = page->NextPageToken;
  }
  EXPECT_EQ(got, want);
  // The root, "c", its 30 record directories, "a", "x..": 34 directories,
  // each read once however many pages the listing took (18).
  EXPECT_EQ(detail::listDirectoriesRead() - before, 34);
}

TEST_F(FileblobTest, ListingShowsNeitherAWriteInProgressNorASidecar) {
  ASSERT_TRUE(put("done", "x"));
  auto w = bucket->NewWriter(ctx, "dir/pending", typed("text/plain"));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("half"));
  // The temporary file lies beside its target, and is no object.
  std::vector<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(root / "dir")) onDisk.push_back(e.path().filename().string());
  // A single entry also shows that the sidecar is not written before Close.
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_TRUE(onDisk[0].starts_with("pending.") && onDisk[0].ends_with(".tmp")) << onDisk[0];
  EXPECT_EQ(keys(), (std::vector<std::string>{"done"}));
  blob::ListOptions byDir;
  byDir.Delimiter = "/";
  auto page = bucket->ListPage(ctx, blob::Bucket::kFirstPageToken, 10, byDir);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Objects.size(), 1u) << "a directory holding only a write in progress is no pseudo-directory";
  EXPECT_EQ(page->Objects[0].Key, "done");
  ASSERT_TRUE((*w)->Close());
  // Once closed, the object is listed, and first: "di" sorts before "do".
  EXPECT_EQ(keys(), (std::vector<std::string>{"dir/pending", "done"}));
}

TEST_F(FileblobTest, TheStartUpSweepRemovesOnlyTemporaryFiles) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(put("a/kept.png", "object"));
  // What writes cut short by a crash leave, at any depth, and names that
  // merely look alike.
  const std::vector<fs::path> stale = {root / "a" / "kept.png.17f3a9c2b4d5e6f7.tmp",
                                       root / "b" / "c" / "big.zip.18a0b1c2d3e4f5a6.tmp",
                                       root / "a" / "kept.png.attrs.17f3a9c2b4d5e6f8.tmp"};
  for (const auto& p : stale) {
    spit(p, "partial");
    makeOld(p, 2h);
  }
  // These names end in ".tmp" but have no valid hex part, so they are objects. "notes.tmp" is made
  // old as well, so only its name can keep it from being swept.
  spit(root / "notes.tmp", "an object");
  spit(root / "x.NOTHEX12.tmp", "an object");
  makeOld(root / "notes.tmp", 2h);
  // Writes that may still be under way, in this process or another one on
  // the same directory: their files stay.
  const std::vector<fs::path> recent = {root / "a" / "kept.png.18f1edafbd3de0d3.tmp",
                                        root / "b" / "big.zip.18f1edafbd3de0d4.tmp"};
  for (const auto& p : recent) spit(p, "being written");
  // One minute short of kStaleTempFileAge, the default age the sweep uses.
  makeOld(recent[1], 59min);
  auto removed = RemoveStaleTempFiles(root.string());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 3u);
  // The recent temporary files are still on disk but are not listed; the look-alikes are.
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/kept.png", "notes.tmp", "x.NOTHEX12.tmp"}));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : recent) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(slurp(root / "a" / "kept.png"), "object");

  auto none = RemoveStaleTempFiles((root / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(FileblobTest, AnObjectIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
  std::vector<std::string> trace;
  fs::path object = root / "d" / "e" / "obj";
  // Captures `object` by reference, so assigning it anew further down makes the same hook watch
  // the second object.
  auto previous = osutils::setDurableTraceFunc([&](std::string_view op, std::string_view target) {
    // Whether the object has its name yet, at each step.
    trace.push_back(std::string(op) + (fs::exists(object) ? " [named] " : " ") + std::string(target));
  });
  // Puts the previous hook back even when an ASSERT returns early. Declared after `trace` and
  // `object`, it is destroyed before them, so the hook never outlives what it refers to.
  struct Restore {
    osutils::DurableTraceFunc& fn;
    ~Restore() { (void)osutils::setDurableTraceFunc(std::move(fn)); }
  } restore{previous};
  // The object's temporary file synced, the sidecar through a synced
  // temporary file of its own, then the object renamed, then the directory.
  const auto expectObjectWrite = [&](std::span<const std::string> t, const std::string& dir) {
    ASSERT_EQ(t.size(), 5u) << ::testing::PrintToString(trace);
    // The prefix "obj." would also fit the sidecar's temporary file "obj.attrs.", which is
    // therefore ruled out by name.
    EXPECT_TRUE(t[0].starts_with("sync " + dir + "/obj.") && !t[0].starts_with("sync " + dir + "/obj.attrs"))
        << t[0];
    EXPECT_TRUE(t[1].starts_with("sync " + dir + "/obj.attrs.")) << t[1];
    EXPECT_TRUE(t[2].starts_with("rename " + dir + "/obj.attrs.")) << t[2];
    // Dropping the five characters of "sync " leaves the temporary path, so the file renamed must
    // be the very one that was synced. The missing "[named]" shows that the object did not have
    // its name until then.
    EXPECT_EQ(t[3], "rename " + t[0].substr(5) + " " + dir + "/obj");
    EXPECT_EQ(t[4], "syncdir [named] " + dir);
  };
  // Into directories made for it: each one's parent is synced as it is
  // made, before anything goes inside.
  ASSERT_TRUE(put("d/e/obj", "content", typed("text/plain")));
  ASSERT_EQ(trace.size(), 7u) << ::testing::PrintToString(trace);
  // Making "d" syncs the root and making "e" syncs "d". These two steps come before the five of
  // the object itself, seven in all.
  EXPECT_EQ(trace[0], "syncdir " + root.string());
  EXPECT_EQ(trace[1], "syncdir " + (root / "d").string());
  expectObjectWrite(std::span(trace).subspan(2), (root / "d" / "e").string());
  // Into a directory that is there: no directory but its own is synced.
  trace.clear();
  object = root / "d" / "obj";
  ASSERT_TRUE(put("d/obj", "content", typed("text/plain")));
  expectObjectWrite(trace, (root / "d").string());
  EXPECT_EQ(slurp(root / "d" / "obj"), "content");

  // A canceled write stores nothing and syncs nothing.
  trace.clear();
  // The cancel comes after a successful Write, so it is Close that must notice it and give up
  // before any sync or rename.
  blob::CancelableContext canceled = blob::WithCancel(ctx);
  auto w = bucket->NewWriter(canceled.ctx, "d/never", typed("text/plain"));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("x"));
  canceled.cancel();
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(trace.empty()) << ::testing::PrintToString(trace);
  EXPECT_FALSE(fs::exists(root / "d" / "never"));
}

// The key "../x" is a file in the root named "..__0x2f__x". For the prefix "../" the directory to
// start from would be "..", but joining it to the root does not give a plain path below it, so the
// walk starts at the root and filters by prefix. Started in the parent, it would come upon
// "sibling".
TEST_F(FileblobTest, ListingPrefixesThatLeaveTheRootStayInside) {
  spit(root.parent_path() / "sibling", "x");
  ASSERT_TRUE(put("../x", "inside"));
  blob::ListOptions opts;
  opts.Prefix = "../";
  auto page = bucket->ListPage(ctx, blob::Bucket::kFirstPageToken, 10, opts);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Objects.size(), 1u);
  EXPECT_EQ(page->Objects[0].Key, "../x");
}

TEST_F(FileblobTest, NoSidecarsWhenAskedToSkipThem) {
  Options opts;
  opts.Metadata = MetadataOption::Skip;
  auto drv = New(root.string(), opts);
  ASSERT_TRUE(drv);
  blob::Bucket plain(blob::DriverPtr(std::move(*drv)));
  auto w = plain.NewWriter(ctx, "nometa", typed("text/plain"));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("x"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE(fs::exists(root / "nometa"));
  EXPECT_FALSE(fs::exists(root / "nometa.attrs"));
  // The declared "text/plain" had nowhere to be kept, so the default type for an object without a
  // sidecar comes back.
  EXPECT_EQ(plain.Attributes(ctx, "nometa")->ContentType, "application/octet-stream");
}

TEST(FileblobNewTest, RootChecks) {
  const fs::path dir = freshDir();
  auto missing = New(dir.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));

  Options create;
  // Two levels are missing here, the random directory and "root", so creation has to make parents
  // too.
  create.CreateDir = true;
  create.DirFileMode = 0700;
  ASSERT_TRUE(New(dir.string(), create));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  spit(dir / "file", "x");
  auto notDir = New((dir / "file").string());
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), (dir / "file").string() + " is not a directory");
  fs::remove_all(dir.parent_path());
}

// A hold waits for the writes in progress under its directory, and holds
// every write and delete there until it goes; writes elsewhere go on.
TEST_F(FileblobTest, AHoldKeepsWritesUnderItsDirectoryWaitingUntilItGoes) {
  ASSERT_TRUE(put("held/old", "old"));
  ASSERT_TRUE(put("free/a", "a"));
  // Opened on this thread and left open: this is the write that the hold has to wait for.
  auto inProgress = bucket->NewWriter(ctx, "held/obj", {});
  ASSERT_TRUE(inProgress);
  // Enough for the bucket's writer to open the driver's at once.
  const std::string before(4096, 'b');
  ASSERT_TRUE((*inProgress)->Write(before));

  std::atomic<bool> holding = false;
  std::optional<WriteHold> hold;
  // The constructor does not return before the open write ends, and this thread is the one that
  // must end it, so the hold is taken on another.
  std::jthread holder([&] {
    hold.emplace((root / "held").string());
    holding = true;
  });
  // The hold waits for the write in progress: it ends with its Close.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  // The flag is set only after the constructor has returned, so true here would mean that the hold
  // did not wait.
  EXPECT_FALSE(holding.load());
  ASSERT_TRUE((*inProgress)->Close());
  inProgress->reset();
  holder.join();
  ASSERT_TRUE(holding.load());

  ASSERT_TRUE(put("free/b", "b")) << "a write outside the hold waits for nothing";
  // Both start as failures, so a thread that never stored its result cannot pass for a success.
  Status written = fail("not run");
  Status deleted = fail("not run");
  std::jthread writer([&] { written = put("held/new", "new"); });
  std::jthread deleter([&] { deleted = bucket->Delete(ctx, "held/old"); });
  // Waits until both threads are known to be blocked, for about ten seconds at least before giving
  // up. Looking at the files earlier could find them untouched merely because the threads had not
  // started.
  for (int i = 0; i < 10000 && detail::writesWaitingForAHold() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(detail::writesWaitingForAHold(), 2u);
  EXPECT_FALSE(fs::exists(root / "held" / "new"));
  EXPECT_TRUE(fs::exists(root / "held" / "old"));
  // Releases the two waiting threads. They are joined before `written` and `deleted` are read, as
  // nothing else orders those accesses.
  hold.reset();
  writer.join();
  deleter.join();
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(slurp(root / "held" / "new"), "new");
  EXPECT_EQ(slurp(root / "held" / "obj"), before);
  EXPECT_FALSE(fs::exists(root / "held" / "old"));
  EXPECT_EQ(detail::writesWaitingForAHold(), 0u);
}

}  // namespace
}  // namespace qs::filesystem::fileblob
