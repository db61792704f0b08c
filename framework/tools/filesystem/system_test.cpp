/*
 * Exercises the storage facade from upload to read-back, mainly over a real local directory and,
 * where an operation must fail on demand, over the in-memory driver. In the directory tests the
 * fixture makes a new storage for each test, content goes in through Upload or UploadFile, and the
 * helpers content() and keys() read back what was stored. The in-memory tests keep their own
 * pointer to the driver, so that they can install a fault hook and look at stored objects without
 * going through the facade. S3 storage is covered as far as the checking of its settings.
 */
#include "framework/tools/filesystem/system.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/tools/filesystem/blob/mem_driver.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/security/random.h"

namespace qs::filesystem {
namespace {

namespace fs = std::filesystem;

// The length is passed because the literal holds NUL bytes: built from the pointer alone, the
// string would end after its first eight bytes.
const std::string kTinyPNG =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// Leaves the reader open, so the caller still has to close it. A failed read is recorded as a test
// failure and whatever was read so far is returned.
std::string readAll(blob::Reader& r) {
  std::ostringstream out;
  EXPECT_TRUE(r.WriteTo(out));
  return out.str();
}

// A stream that yields `good` bytes of "x", then fails.
class FailingBuf final : public std::streambuf {
 public:
  explicit FailingBuf(size_t good) : left_(good) {}

 protected:
  // Hands out at most one buffer per call and never reports end of file. With 200000 good bytes,
  // 48 full buffers of 4096 make 196608, a last one holds 3392, and the next call throws. The
  // istream on top turns the exception into badbit, which sets a broken source apart from one that
  // simply ended.
  int_type underflow() override {
    if (left_ == 0) throw std::runtime_error("disk gone");
    const size_t n = std::min(left_, buf_.size());
    left_ -= n;
    // The same buffer is served again on every refill; its content never changes, so resetting the
    // pointers is enough.
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  size_t left_;
  std::array<char, 4096> buf_{[] {
    std::array<char, 4096> a{};
    a.fill('x');
    return a;
  }()};
};

class FailingStream final : public std::istream {
 public:
  // The base class is built before buf_ exists, so it starts with a null buffer. Attaching the
  // real one in the body also clears the badbit that the null buffer set.
  explicit FailingStream(size_t good) : std::istream(nullptr), buf_(good) { rdbuf(&buf_); }

 private:
  FailingBuf buf_;
};

FilePtr failingFile(size_t good) {
  auto f = std::make_shared<File>();
  f->Name = "broken.bin";
  f->OriginalName = "broken.bin";
  // Declares twice what the stream yields, 400000 for 200000, so the failure comes halfway through
  // the declared size.
  f->Size = static_cast<int64_t>(good) * 2;
  // Every open makes a new stream with its full count of good bytes, so each failing upload breaks
  // at the same point.
  f->Reader = NewFuncReader([good]() -> Result<std::unique_ptr<std::istream>> {
    return std::unique_ptr<std::istream>(std::make_unique<FailingStream>(good));
  });
  return f;
}

// The file of one multipart upload; `maxMemory` 0 spills it to disk.
FilePtr multipartFile(const std::string& name, const std::string& content, int64_t maxMemory) {
  // The name goes into the quoted header value unescaped, so it must not contain a quote or a line
  // break.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  auto source = router::NewBytesBody(body);
  auto form = router::ReadMultipartForm(*source, "XyZ", maxMemory);
  EXPECT_TRUE(form) << form.error().message();
  if (!form) return nullptr;
  // The body and the form are local to this function, so the returned file outlives both.
  auto file = router::NewFileFromMultipart((*form)->File.at("f").front());
  EXPECT_TRUE(file);
  return file ? *file : nullptr;
}

class LocalSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests and parallel runs apart. The storage is a subdirectory, so a
    // test can put source files beside it without their being listed as objects.
    root = fs::path(::testing::TempDir()) / ("qs_system_" + security::PseudorandomString(10)) / "storage";
    auto s = NewLocal(root.string());
    ASSERT_TRUE(s) << s.error().message();
    storage = *s;
  }
  // The result of Close is dropped because a test may have closed the storage already, and a
  // second Close fails. Removing the parent also takes the files placed beside the storage.
  void TearDown() override {
    (void)storage->Close();
    fs::remove_all(root.parent_path());
  }

  // An error comes back as text, so that a comparison with the expected content fails and shows
  // the reason.
  std::string content(const std::string& key) {
    auto r = storage->GetReader(key);
    if (!r) return "error: " + r.error().message();
    std::string out = readAll(**r);
    EXPECT_TRUE((*r)->Close());
    return out;
  }

  std::vector<std::string> keys(const std::string& prefix = "") {
    auto list = storage->List(prefix);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list) {
      for (const auto& o : *list) out.push_back(o.Key);
    }
    return out;
  }

  fs::path root;
  SystemPtr storage;
};

TEST_F(LocalSystemTest, CreatesItsDirectory) { EXPECT_TRUE(fs::is_directory(root)); }

TEST_F(LocalSystemTest, UploadsFromEverySourceReadBackWithTheirAttributes) {
  const fs::path onDisk = root.parent_path() / "photo on disk.png";
  std::ofstream(onDisk, std::ios::binary) << kTinyPNG;
  // With an empty name the file takes its original name from the path, which the table expects as
  // "photo on disk.png".
  auto fromPath = NewFileFromPath(onDisk.string(), "");
  ASSERT_TRUE(fromPath);

  const struct {
    const char* name;
    std::function<Status(const std::string& key)> upload;
    std::string wantContent;
    std::string wantType;
    // Unset means that no original name may be stored: Upload gets bare bytes and has no name to
    // keep.
    std::optional<std::string> wantOriginal;
  } cases[] = {
      {"bytes", [&](const std::string& key) { return storage->Upload(kTinyPNG, key); }, kTinyPNG, "image/png", std::nullopt},
      {"file from bytes",
       [&](const std::string& key) { return storage->UploadFile(*NewFileFromBytes("plain words", "Notes.TXT"), key); },
       "plain words", "text/plain; charset=us-ascii", "Notes.TXT"},
      {"file from a path", [&](const std::string& key) { return storage->UploadFile(**fromPath, key); }, kTinyPNG,
       "image/png", "photo on disk.png"},
      {"multipart in memory",
       [&](const std::string& key) {
         // The limit of 1 << 20 bytes is far above the size of this content, so the part stays in
         // memory.
         return storage->UploadFile(*multipartFile("Ünï.png", kTinyPNG, 1 << 20), key);
       },
       kTinyPNG, "image/png", "Ünï.png"},
      {"multipart spilled to disk",
       [&](const std::string& key) {
         return storage->UploadFile(*multipartFile("big.bin", std::string(100000, '\0'), 0), key);
       },
       std::string(100000, '\0'), "application/octet-stream", "big.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("col/rec/") + c.name;
    auto st = c.upload(key);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(*storage->Exists(key));
    EXPECT_EQ(content(key), c.wantContent);

    auto r = storage->GetReader(key);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->ContentType(), c.wantType);
    EXPECT_EQ((*r)->Size(), static_cast<int64_t>(c.wantContent.size()));
    EXPECT_NE((*r)->ModTime(), blob::Time{});
    EXPECT_TRUE((*r)->Close());

    auto attrs = storage->Attributes(key);
    ASSERT_TRUE(attrs);
    // Looked up by the literal key rather than the constant, so a change of the constant, which
    // would orphan names already stored, fails here.
    auto original = attrs->Metadata.find("original-filename");
    if (c.wantOriginal) {
      ASSERT_NE(original, attrs->Metadata.end());
      EXPECT_EQ(original->second, *c.wantOriginal);
    } else {
      EXPECT_EQ(original, attrs->Metadata.end());
    }
  }
}

TEST_F(LocalSystemTest, AFailedUploadStoresNothing) {
  ASSERT_TRUE(storage->Upload("the old content", "col/rec/kept.bin"));
  // One key already holds an object and the other is new: a broken upload must neither replace the
  // first nor create the second.
  for (const std::string key : {"col/rec/kept.bin", "col/rec/fresh.bin"}) {
    SCOPED_TRACE(key);
    // Fails after more than one buffer went to the writer.
    auto st = storage->UploadFile(*failingFile(200000), key);
    ASSERT_FALSE(st);
  }
  EXPECT_EQ(content("col/rec/kept.bin"), "the old content");
  EXPECT_FALSE(*storage->Exists("col/rec/fresh.bin"));
  // No temporary file is left behind either.
  EXPECT_EQ(keys(), (std::vector<std::string>{"col/rec/kept.bin"}));
}

TEST_F(LocalSystemTest, OriginalNamesAreCutAtACharacterBoundary) {
  const std::string ascii300(300, 'n');
  const std::string split = std::string(254, 'a') + "é" + "tail";  // "é" spans bytes 255 and 256
  // The limit is 255 bytes, not characters. In the second case a cut at 255 would split "é", so
  // 254 bytes remain. In the third "€" fills bytes 254 to 256 and is dropped whole, with the "x"
  // after it, leaving 253. The invalid byte \xff becomes the three-byte replacement character.
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {ascii300, std::string(255, 'n')},
      {split, std::string(254, 'a')},
      {std::string(253, 'b') + "€x", std::string(253, 'b')},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"short.txt", "short.txt"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.size());
    const std::string key = "names/" + std::to_string(i++);
    auto file = NewFileFromBytes("x", c.name);
    auto st = storage->UploadFile(*file, key);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(storage->Attributes(key)->Metadata.at("original-filename"), c.want);
  }
}

TEST_F(LocalSystemTest, MissingKeys) {
  EXPECT_FALSE(*storage->Exists("nope"));
  // For Copy it is the source that is missing; the destination key plays no part in the error.
  for (const Error& err : {storage->GetReader("nope").error(), storage->Delete("nope").error(),
                           storage->Attributes("nope").error(), storage->Copy("nope", "dst").error()}) {
    EXPECT_TRUE(is(err, ErrNotFound)) << err.message();
    EXPECT_TRUE(is(err, ErrObjectNotFound));
  }
}

TEST_F(LocalSystemTest, DeletePrefixRemovesObjectsThenEmptiedDirectoriesDeepestFirst) {
  for (const char* key : {"a/b/c/d", "a/b/e", "a/bx", "a/keep"}) ASSERT_TRUE(storage->Upload("x", key));
  // Removes "a/b/c/d" and "a/b/e". Directory "a/b/c" has to go before "a/b" can be empty, while
  // "a" stays because it still holds two objects.
  EXPECT_TRUE(storage->DeletePrefix("a/b/").empty());
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/bx", "a/keep"}));
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::is_directory(root / "a"));

  // Without a trailing slash the prefix is plain text and no directory goes.
  ASSERT_TRUE(storage->Upload("x", "p/q/r"));
  // This time "a/bx" matches, the object that the prefix with the slash had to spare.
  EXPECT_TRUE(storage->DeletePrefix("a/b").empty());
  EXPECT_EQ(keys(), (std::vector<std::string>{"a/keep", "p/q/r"}));

  // An empty prefix would match every object, so it is refused with one error instead of emptying
  // the storage.
  auto refused = storage->DeletePrefix("");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message(), "prefix mustn't be empty");
}

TEST_F(LocalSystemTest, IsEmptyDirLooksUnderTheDirectoryOnly) {
  // "xy" begins with the text "x" but does not lie under "x/", so it must not make the directory
  // count as filled.
  ASSERT_TRUE(storage->Upload("x", "xy"));
  EXPECT_TRUE(storage->IsEmptyDir("x"));
  ASSERT_TRUE(storage->Upload("x", "x/inner"));
  EXPECT_FALSE(storage->IsEmptyDir("x"));
  EXPECT_FALSE(storage->IsEmptyDir("x/"));
  // No key here begins with "/", yet the empty name must not be reported as an empty directory
  // while the storage holds objects.
  EXPECT_FALSE(storage->IsEmptyDir(""));
}

TEST_F(LocalSystemTest, ReuploadableFilesReadTheStoredObject) {
  // Stored from bare bytes, so there is no original name in the metadata and OriginalName falls
  // back to the key's last element.
  ASSERT_TRUE(storage->Upload(kTinyPNG, "col/rec/photo_abc.png"));
  auto kept = storage->GetReuploadableFile("col/rec/photo_abc.png", true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)->Name, "photo_abc.png");
  EXPECT_EQ((*kept)->OriginalName, "photo_abc.png");
  EXPECT_EQ((*kept)->Size, static_cast<int64_t>(kTinyPNG.size()));

  ASSERT_TRUE(storage->UploadFile(*NewFileFromBytes(kTinyPNG, "My Photo.png"), "col/rec/my_photo_x.png"));
  auto renamed = storage->GetReuploadableFile("col/rec/my_photo_x.png", false);
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)->OriginalName, "My Photo.png");
  EXPECT_TRUE((*renamed)->Name.starts_with("my_photo_") && (*renamed)->Name.ends_with(".png")) << (*renamed)->Name;

  // Reuploaded elsewhere; each open reads the object anew.
  ASSERT_TRUE(storage->UploadFile(**renamed, "other/" + (*renamed)->Name));
  EXPECT_EQ(content("other/" + (*renamed)->Name), kTinyPNG);
  // The upload above has already read one stream to its end; this one must start from the first
  // byte again.
  auto again = (*renamed)->Reader->Open();
  ASSERT_TRUE(again);
  std::ostringstream out;
  out << (*again)->rdbuf();
  EXPECT_EQ(out.str(), kTinyPNG);

  EXPECT_TRUE(is(storage->GetReuploadableFile("col/rec/none.png", true).error(), ErrNotFound));
}

TEST_F(LocalSystemTest, CopyAndList) {
  ASSERT_TRUE(storage->UploadFile(*NewFileFromBytes("doc", "doc.txt"), "src/doc.txt"));
  ASSERT_TRUE(storage->Copy("src/doc.txt", "dst/doc.txt"));
  EXPECT_EQ(content("dst/doc.txt"), "doc");
  // The copy carries the metadata along with the content.
  EXPECT_EQ(storage->Attributes("dst/doc.txt")->Metadata.at("original-filename"), "doc.txt");
  // A prefix is plain text and need not end at a "/": "d" is enough to find "dst/doc.txt".
  EXPECT_EQ(keys("d"), (std::vector<std::string>{"dst/doc.txt"}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"dst/doc.txt", "src/doc.txt"}));
}

TEST_F(LocalSystemTest, AClosedSystemRefusesEverything) {
  ASSERT_TRUE(storage->Close());
  EXPECT_TRUE(is(storage->Upload("x", "k").error(), blob::ErrBucketClosed));
  EXPECT_TRUE(is(storage->Exists("k").error(), blob::ErrBucketClosed));
  EXPECT_TRUE(is(storage->Close().error(), blob::ErrBucketClosed));
}

TEST_F(LocalSystemTest, AContextCancelledBeforeTheUploadStoresNothing) {
  std::stop_source stop;
  storage->SetContext(blob::Context(stop.get_token(), std::nullopt));
  // The stop is requested after the context was handed over, so the upload must look at the live
  // token and not at its state when it was set.
  stop.request_stop();
  auto st = storage->Upload("x", "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().message();
  // The context applies to later operations too, so a fresh one is needed before Exists can
  // answer.
  storage->SetContext({});
  EXPECT_FALSE(*storage->Exists("k"));
}

TEST(MemSystemTest, DeletePrefixGoesOnAfterAFailedDeletion) {
  auto drv = std::make_shared<blob::MemDriver>();
  SystemPtr storage = NewSystem(drv);
  for (const char* key : {"p/1", "p/2", "p/3"}) ASSERT_TRUE(storage->Upload("x", key));
  // Fails the deletion of the middle key alone, so that "p/3" shows whether the walk went on. The
  // hook returns no error for the other operations, which then proceed.
  drv->SetFaultHook([](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "delete" && key == "p/2") return Error("denied");
    return std::nullopt;
  });
  auto errs = storage->DeletePrefix("p/");
  ASSERT_EQ(errs.size(), 1u);
  // The driver's error comes back with the key in front, so a caller with several errors can tell
  // the objects apart.
  EXPECT_EQ(errs[0].message(), "[key: p/2] denied");
  EXPECT_FALSE(drv->Content("p/1"));
  EXPECT_TRUE(drv->Content("p/2"));
  EXPECT_FALSE(drv->Content("p/3"));
}

TEST(MemSystemTest, ListGathersEveryPage) {
  auto drv = std::make_shared<blob::MemDriver>();
  SystemPtr storage = NewSystem(drv);
  // Padding to four digits makes key order match number order, so "k/1004" is last; unpadded,
  // "k/999" would sort after it. The objects are put straight into the driver, bypassing the
  // facade.
  for (int i = 0; i < 1005; ++i) drv->Put(fmt::format("k/{:04}", i), {});
  auto all = storage->List("k/");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1005u);
  EXPECT_EQ(all->back().Key, "k/1004");

  drv->SetFaultHook([](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "list") return Error("throttled");
    return std::nullopt;
  });
  // A listing that fails gives an error, not the part gathered so far.
  EXPECT_FALSE(storage->List("k/"));
  EXPECT_FALSE(storage->IsEmptyDir("k"));
}

TEST(MemSystemTest, AFailedWriteStoresNothing) {
  auto drv = std::make_shared<blob::MemDriver>();
  SystemPtr storage = NewSystem(drv);
  drv->SetFaultHook([](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "write") return Error("connection reset");
    return std::nullopt;
  });
  auto st = storage->Upload(std::string(2000, 'x'), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[key: k] connection reset");
  EXPECT_FALSE(drv->Content("k"));
}

TEST(NewS3Test, IncompleteSettingsAreRefusedInOrder) {
  // Each row fills in one more setting and leaves the rest empty, so the message shows which test
  // comes first. With all three missing the bucket name is reported, then the endpoint although
  // the region is missing as well, and last the region.
  const struct {
    std::string bucket, region, endpoint, want;
  } cases[] = {
      {"", "", "", "s3blob.New: missing bucket name"},
      {"b", "", "", "s3blob.New: missing endpoint"},
      {"b", "", "s3.example.com", "s3blob.New: missing region"},
  };
  for (const auto& c : cases) {
    auto s = NewS3(c.bucket, c.region, c.endpoint, "key", "secret", false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_TRUE(NewS3("b", "r", "s3.example.com", "key", "secret", true));
}

}  // namespace
}  // namespace qs::filesystem
