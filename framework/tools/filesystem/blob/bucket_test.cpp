/*
 * Exercises Bucket over an in-memory driver, and runs the shared driver conformance suite on that
 * driver as well. Tests place objects straight into the driver or write them through the bucket,
 * then look at results from both sides. A fault hook on the driver makes chosen operations fail,
 * to show how errors come out of the bucket, its readers and its streams.
 */
#include "framework/tools/filesystem/blob/bucket.h"

#include <gtest/gtest.h>

#include "framework/tools/filesystem/blob/driver_conformance.h"
#include "framework/tools/filesystem/blob/mem_driver.h"

namespace qs::filesystem::blob {
namespace {

using conformance::DriverConformanceTest;
// Each call of the harness function makes a new, empty driver.
INSTANTIATE_TEST_SUITE_P(Mem, DriverConformanceTest,
                         ::testing::Values(conformance::DriverHarness{
                             "Mem", []() -> Result<DriverPtr> { return DriverPtr(std::make_shared<MemDriver>()); }}),
                         conformance::DriverHarnessName);

class BucketTest : public ::testing::Test {
 protected:
  void put(const std::string& key, const std::string& content) {
    // The object goes straight into the driver, so tests of reading do not depend on the writer.
    MemDriver::Object obj;
    obj.Content = content;
    obj.Attrs.Size = static_cast<int64_t>(content.size());
    obj.Attrs.ContentType = "text/plain";
    drv->Put(key, std::move(obj));
  }

  // Must be declared before bucket, whose initialiser uses it. The test keeps its own share to set
  // faults and inspect what was stored.
  std::shared_ptr<MemDriver> drv = std::make_shared<MemDriver>();
  Bucket bucket{drv};
  Context ctx;
};

TEST_F(BucketTest, ExistsAndAClosedBucket) {
  put("here", "x");
  // Comparing a Result with a bool is true only if it holds that value, so a failure would not
  // pass as false in the next line.
  EXPECT_EQ(bucket.Exists(ctx, "here"), true);
  EXPECT_EQ(bucket.Exists(ctx, "gone"), false);

  ASSERT_TRUE(bucket.Close());
  auto exists = bucket.Exists(ctx, "here");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(is(exists.error(), ErrBucketClosed));
  EXPECT_TRUE(is(bucket.NewReader(ctx, "here").error(), ErrBucketClosed));
  EXPECT_TRUE(is(bucket.NewWriter(ctx, "new").error(), ErrBucketClosed));
  EXPECT_TRUE(is(bucket.Delete(ctx, "here").error(), ErrBucketClosed));
  // List() itself cannot fail; the closed state shows at the first fetch.
  EXPECT_TRUE(is(bucket.List().Next(ctx).error(), ErrBucketClosed));

  auto again = bucket.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "bucket or blob is closed");
  // The second Close must be refused without reaching the driver.
  EXPECT_EQ(drv->CloseCalls(), 1);
}

TEST_F(BucketTest, ReadersAndWritersOutliveTheBucket) {
  put("k", "content");
  auto r = bucket.NewReader(ctx, "k");
  auto w = bucket.NewWriter(ctx, "w");
  ASSERT_TRUE(r && w);
  ASSERT_TRUE(bucket.Close());
  char buf[16];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "content");
  EXPECT_TRUE((*r)->Close());
  // The writer has no type yet, so its driver writer is opened only after the bucket was closed.
  ASSERT_TRUE((*w)->Write("late"));
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(drv->Content("w"), "late");
}

TEST_F(BucketTest, KeysMustBeValidUtf8) {
  // The byte 0xff cannot occur in UTF-8.
  const std::string bad = "bad\xff";
  EXPECT_EQ(bucket.Attributes(ctx, bad).error().message(), "Attributes key must be a valid UTF-8 string: \"bad\\xff\"");
  // NewReader hands over to NewRangeReader, so the message names that method.
  EXPECT_EQ(bucket.NewReader(ctx, bad).error().message(),
            "NewRangeReader key must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.NewWriter(ctx, bad).error().message(), "NewWriter key must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.Copy(ctx, "ok", bad).error().message(), "Copy srcKey must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.Copy(ctx, bad, "ok").error().message(), "Copy dstKey must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.Delete(ctx, bad).error().message(), "Delete key must be a valid UTF-8 string: \"bad\\xff\"");
  EXPECT_EQ(bucket.NewRangeReader(ctx, "k", -1, 5).error().message(),
            "NewRangeReader offset must be non-negative (-1)");
}

TEST_F(BucketTest, WriterMetadataRules) {
  // An empty wantError marks a case that must succeed. The "ÄRGER" key shows that lowering covers
  // more than ASCII.
  const struct {
    Metadata metadata;
    std::string wantError;
  } cases[] = {
      {{{"A", "1"}, {"a", "2"}}, "WriterOptions.Metadata has a duplicate case-insensitive metadata key: \"a\""},
      {{{"", "1"}}, "WriterOptions.Metadata keys may not be empty strings"},
      {{{"k\xff", "1"}}, "WriterOptions.Metadata keys must be valid UTF-8 strings: \"k\\xff\""},
      {{{"k", "v\xff"}}, "WriterOptions.Metadata values must be valid UTF-8 strings: \"v\\xff\""},
      {{{"Owner", "Ann"}, {"ÄRGER", "x"}}, ""},
  };
  for (const auto& c : cases) {
    WriterOptions opts;
    opts.Metadata = c.metadata;
    auto w = bucket.NewWriter(ctx, "m", opts);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->Close());
    auto attrs = bucket.Attributes(ctx, "m");
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->Metadata, (Metadata{{"owner", "Ann"}, {"ärger", "x"}}));
  }
}

TEST_F(BucketTest, ContentTypesAreCanonicalOrRefused) {
  WriterOptions opts;
  opts.ContentType = "text/";
  auto w = bucket.NewWriter(ctx, "t", opts);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "mime: expected token after slash");

  // Detection switched off: no type at all.
  opts = {};
  opts.DisableContentTypeDetection = true;
  w = bucket.NewWriter(ctx, "t", opts);
  ASSERT_TRUE(w);
  // Content that would be sniffed as HTML, so an empty type proves that detection did not run.
  ASSERT_TRUE((*w)->Write("<html>"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(bucket.Attributes(ctx, "t")->ContentType, "");
}

TEST_F(BucketTest, ContentMD5MismatchNamesBothDigests) {
  WriterOptions opts;
  // The expected digest is 16 raw bytes, not hex text; each 0xab shows as AB, giving 32 digits in
  // the message.
  opts.ContentMD5 = std::string(16, '\xab');
  auto w = bucket.NewWriter(ctx, "m", opts);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("abc"));
  // The digest is known only when all content has been written, so the mismatch comes from Close
  // and not from Write.
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(),
            "the WriterOptions.ContentMD5 you specified (ABABABABABABABABABABABABABABABAB) did not match what was "
            "written (900150983CD24FB0D6963F7D28E17F72)");
  EXPECT_FALSE(drv->Content("m"));
}

TEST_F(BucketTest, AnUnclosedWriterStoresNothing) {
  {
    auto w = bucket.NewWriter(ctx, "dropped");
    ASSERT_TRUE(w);
    // More than the 512 bytes held back for sniffing, so the driver has already received data when
    // the writer is dropped.
    ASSERT_TRUE((*w)->Write(std::string(1000, 'x')));
  }
  EXPECT_FALSE(drv->Content("dropped"));
}

TEST_F(BucketTest, FailedWritesAreWrappedWithTheKey) {
  // The hook gets the operation's name and makes it fail by returning an error; nullopt lets it go
  // on.
  drv->SetFaultHook([](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "write") return Error("disk full");
    return std::nullopt;
  });
  auto w = bucket.NewWriter(ctx, "k");
  ASSERT_TRUE(w);
  // Held back for sniffing: the driver sees the bytes only at 512.
  ASSERT_TRUE((*w)->Write("short"));
  // 5 + 600 = 605 bytes pass the 512 mark, so this call is the first to hand data to the driver
  // and meet the fault.
  auto st = (*w)->Write(std::string(600, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[key: k] disk full");
  (*w)->Abort();
  EXPECT_FALSE(drv->Content("k"));
}

TEST_F(BucketTest, ReaderSeeks) {
  std::string content;
  // The byte at offset i is the digit i % 10, so the text read tells where reading took place.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('0' + i % 10));
  put("r", content);
  auto r = bucket.NewRangeReader(ctx, "r", 10, 5);
  ASSERT_TRUE(r);
  Reader& reader = **r;
  // The range is open already, so later checks compare against this count.
  const int opened = drv->RangeReaderOpens();

  // The second argument is 0 for the start, 1 for the current position and 2 for the end.
  // Positions count within the range of 5 bytes, not within the object.
  EXPECT_EQ(reader.Seek(0, 2), 5);
  EXPECT_EQ(reader.Seek(7, 0), 5);  // clamped, with a warning
  // From position 5, going back 20 gives -15.
  auto before = reader.Seek(-20, 1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Seek resulted in invalid offset -15, using 0");

  // Back where reading stands: no new range.
  char buf[8];
  EXPECT_EQ(reader.Seek(0, 0), 0);
  auto n = reader.Read(std::span<char>(buf, 2));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "01");
  EXPECT_EQ(drv->RangeReaderOpens(), opened);
  // Two bytes have been read, so position 2 is where the open range already stands.
  EXPECT_EQ(reader.Seek(2, 0), 2);
  EXPECT_EQ(reader.Seek(0, 1), 2);
  ASSERT_TRUE(reader.Read(std::span<char>(buf, 1)));
  EXPECT_EQ(drv->RangeReaderOpens(), opened);

  // Elsewhere: the next read opens the range there.
  EXPECT_EQ(reader.Seek(1, 0), 1);
  // The new range starts at object offset 10 + 1 = 11 and keeps its old end, so 4 bytes come back
  // although the buffer holds 8.
  n = reader.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "1234");
  EXPECT_EQ(drv->RangeReaderOpens(), opened + 1);
  // The end is reported as an error and not as a count of zero.
  EXPECT_TRUE(isEOF(reader.Read(buf).error()));
  EXPECT_TRUE(reader.Close());
}

TEST_F(BucketTest, ReaderStreamSeeksThroughTheReader) {
  put("s", "0123456789");
  auto r = bucket.NewReader(ctx, "s");
  ASSERT_TRUE(r);
  auto in = NewReaderStream(std::move(*r));
  char c = 0;
  in->get(c);
  EXPECT_EQ(c, '0');
  EXPECT_EQ(in->tellg(), 1);
  // Three before the end of 10 bytes is position 7.
  in->seekg(-3, std::ios::end);
  std::string rest;
  *in >> rest;
  EXPECT_EQ(rest, "789");
  // Extraction ran into the end and set eofbit, so the state is reset before seeking again.
  in->clear();
  in->seekg(4);
  in->get(c);
  EXPECT_EQ(c, '4');
}

TEST_F(BucketTest, ReaderStreamReportsAFailedReadAsBad) {
  put("s", "0123456789");
  auto r = bucket.NewReader(ctx, "s");
  ASSERT_TRUE(r);
  auto in = NewReaderStream(std::move(*r));
  // Set after the reader was opened, so only later reads fail.
  drv->SetFaultHook([](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "read") return Error("network down");
    return std::nullopt;
  });
  in->seekg(5);  // the next read re-opens the range, which fails
  char c = 0;
  in->get(c);
  // badbit sets a failed read apart from an ordinary end of data.
  EXPECT_TRUE(in->bad());
}

TEST_F(BucketTest, ListPagesAndTheirTokens) {
  for (const char* key : {"a", "b", "c"}) put(key, key);
  auto empty = bucket.ListPage(ctx, "", 2);
  ASSERT_FALSE(empty);
  // hasIdentity looks at this node alone, so a wrapped ErrEOF would fail here where is() would
  // pass.
  EXPECT_TRUE(empty.error().hasIdentity(ErrEOF));
  EXPECT_EQ(bucket.ListPage(ctx, Bucket::kFirstPageToken, 0).error().message(), "pageSize must be > 0 (0)");

  auto first = bucket.ListPage(ctx, Bucket::kFirstPageToken, 2);
  ASSERT_TRUE(first);
  // Three objects in pages of 2: the first page carries a token, the second holds the single rest
  // and an empty token.
  ASSERT_EQ(first->Objects.size(), 2u);
  EXPECT_EQ(first->Objects[0].Key, "a");
  EXPECT_EQ(first->Objects[1].Key, "b");
  ASSERT_FALSE(first->NextPageToken.empty());
  auto second = bucket.ListPage(ctx, first->NextPageToken, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Objects.size(), 1u);
  EXPECT_EQ(second->Objects[0].Key, "c");
  EXPECT_TRUE(second->NextPageToken.empty());
}

TEST_F(BucketTest, ListErrorsAreNormalisedWithoutAKey) {
  drv->SetFaultHook([](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "list") return Error("throttled");
    return std::nullopt;
  });
  auto next = bucket.List().Next(ctx);
  ASSERT_FALSE(next);
  // The exact text shows that no "[key: ]" prefix is put before a listing error.
  EXPECT_EQ(next.error().message(), "throttled");
}

TEST_F(BucketTest, MissingObjectsMatchTheSharedError) {
  auto attrs = bucket.Attributes(ctx, "nope");
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(is(attrs.error(), ErrObjectNotFound));
  EXPECT_TRUE(is(attrs.error(), ErrMemNoSuchObject));
  // Both identities sit in one error whose text has two lines, as Error::join lays them out; the
  // key prefix is added once, before the first.
  EXPECT_EQ(attrs.error().message(), "[key: nope] no such object nope\nresource not found");
}

}  // namespace
}  // namespace qs::filesystem::blob
