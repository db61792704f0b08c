/*
 * Runs parameterised GoogleTest cases against a blob driver, reaching it through a Bucket, so a
 * failure may come from the driver or from the bucket's own handling of keys, types and errors.
 * SetUp opens a driver and wraps it in a bucket, the test body works on that bucket through small
 * put, get, exists and listAll helpers, and TearDown closes it. Tests share nothing with each
 * other: the context and bucket live in the fixture, which GoogleTest builds anew for each test.
 * The helpers report failures themselves, so a test body mostly compares returned values. Harness
 * flags skip single checks, not whole tests.
 */
#pragma once

// The conformance suite that every blob driver passes: the behaviour the
// bucket and the storage facade rely on, checked through a bucket over a
// fresh driver. A driver's tests include this header in exactly one test
// file and instantiate it with a harness:
//
//   INSTANTIATE_TEST_SUITE_P(Local, DriverConformanceTest,
//                            ::testing::Values(DriverHarness{"Local", openFn}),
//                            DriverHarnessName);
//
// `open` gives a driver over an empty bucket, each call a new one. The
// capability flags switch off the few checks a back end cannot pass by its
// nature.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/blob/md5.h"

namespace qs::filesystem::blob::conformance {

// The test parameter: one value per driver set-up under test. The flags default to the stricter
// behaviour, so a driver has to opt out of a check explicitly.
struct DriverHarness {
  std::string name;
  std::function<Result<DriverPtr>()> open;
  // Deleting a missing key fails with not-found (S3 answers success).
  bool deleteOfMissingFails = true;
  // The attributes carry the content's MD5 for objects written in one part.
  bool keepsMD5 = true;
};

// GoogleTest puts this text into the test's name, so a harness name must be unique within its
// instantiation and hold only ASCII letters, digits and underscores.
inline std::string DriverHarnessName(const ::testing::TestParamInfo<DriverHarness>& info) { return info.param.name; }

class DriverConformanceTest : public ::testing::TestWithParam<DriverHarness> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, with bucket
  // left null.
  void SetUp() override {
    auto drv = GetParam().open();
    ASSERT_TRUE(drv) << drv.error().message();
    bucket = NewBucket(*drv);
  }
  void TearDown() override {
    // Null when the driver failed to open. The close status is dropped, so a failing Close does
    // not fail a test.
    if (bucket) (void)bucket->Close();
  }

  // Writes in chunks of `chunk` bytes (0: one write).
  void put(const std::string& key, const std::string& content, const WriterOptions& opts = {}, size_t chunk = 0) {
    // ASSERT_TRUE returns from this helper only; the calling test carries on after a failed put,
    // and its later comparisons then fail as well.
    auto w = bucket->NewWriter(ctx, key, opts);
    ASSERT_TRUE(w) << w.error().message();
    // At least 1, so that the step is never zero. Empty content makes no Write call at all: the
    // object then comes from Close alone. With 511 bytes and a chunk of 7 the loop makes 73
    // writes.
    const size_t step = chunk == 0 ? std::max<size_t>(content.size(), 1) : chunk;
    for (size_t at = 0; at < content.size(); at += step) {
      ASSERT_TRUE((*w)->Write(std::string_view(content).substr(at, step)));
    }
    auto closed = (*w)->Close();
    ASSERT_TRUE(closed) << closed.error().message();
  }

  // The whole content, or the error's text.
  std::string get(const std::string& key, int64_t offset = 0, int64_t length = -1) {
    // An open failure comes back as text, so that a comparison in the test fails and shows the
    // reason.
    auto r = bucket->NewRangeReader(ctx, key, offset, length);
    if (!r) return "error: " + r.error().message();
    std::string out;
    char buf[1000];
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n) {
        // EOF is the normal end. Another error marks the test as failed, and what was read so far
        // is still returned.
        EXPECT_TRUE(isEOF(n.error())) << n.error().message();
        break;
      }
      out.append(buf, *n);
    }
    EXPECT_TRUE((*r)->Close());
    return out;
  }

  // A missing object must come back as a plain false; an error from the bucket fails the test and
  // counts as not existing.
  bool exists(const std::string& key) {
    auto e = bucket->Exists(ctx, key);
    EXPECT_TRUE(e) << e.error().message();
    return e && *e;
  }

  // Every key of the listing, pseudo-directories with "(dir)" after them,
  // gathered page by page.
  std::vector<std::string> listAll(const std::string& prefix, const std::string& delimiter, int pageSize) {
    ListOptions opts;
    opts.Prefix = prefix;
    opts.Delimiter = delimiter;
    std::vector<std::string> keys;
    // An empty token ends the loop, so the first page needs a token of its own that is not empty.
    std::string token(Bucket::kFirstPageToken);
    // The cap of 100 pages stops a driver whose token never runs out from hanging the test.
    for (int pages = 0; !token.empty() && pages < 100; ++pages) {
      auto page = bucket->ListPage(ctx, token, pageSize, opts);
      if (!page) {
        ADD_FAILURE() << page.error().message();
        break;
      }
      EXPECT_LE(static_cast<int>(page->Objects.size()), pageSize);
      // The suffix tells a collapsed "a/" from a real object whose key is "a/".
      for (const auto& o : page->Objects) keys.push_back(o.IsDir ? o.Key + "(dir)" : o.Key);
      token = page->NextPageToken;
    }
    return keys;
  }

  // Raw digest bytes, not hex, the form that the attributes, listings and ContentMD5 use.
  static std::string md5Of(std::string_view s) {
    Md5Hash h;
    h.Update(s);
    return h.Sum();
  }

  // A default context is never done, so operations using it end only by their own result.
  Context ctx;
  std::unique_ptr<Bucket> bucket;
};

TEST_P(DriverConformanceTest, WrittenContentReadsBackWithItsSizeDigestAndSniffedType) {
  // 708 bytes. In writes of 3 the first one holds only part of the 8-byte signature, so the type
  // can be found only from bytes gathered over several writes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(700, '\x01');
  const struct {
    const char* name;
    std::string content;
    size_t chunk;
    std::string wantType;
  } cases[] = {
      {"empty", "", 0, "text/plain; charset=utf-8"},
      {"short text", "hello", 0, "text/plain; charset=utf-8"},
      {"511 bytes in small writes", std::string(511, 'x'), 7, "text/plain; charset=utf-8"},
      {"png in one write", png, 0, "image/png"},
      {"png in small writes", png, 3, "image/png"},
      {"binary over several buffers", std::string(70000, '\0') + "end", 4096, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("obj/") + c.name;
    put(key, c.content, {}, c.chunk);
    EXPECT_EQ(get(key), c.content);
    auto attrs = bucket->Attributes(ctx, key);
    ASSERT_TRUE(attrs) << attrs.error().message();
    EXPECT_EQ(attrs->Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(attrs->ContentType, c.wantType);
    if (GetParam().keepsMD5) {
      EXPECT_EQ(attrs->MD5, md5Of(c.content));
    }
    EXPECT_NE(attrs->ModTime, Time{});
    EXPECT_FALSE(attrs->ETag.empty());
  }
}

TEST_P(DriverConformanceTest, WriterOptionsAreStoredWithTheObject) {
  WriterOptions opts;
  // The stored form has the type and parameter name in lower case while the parameter's value
  // keeps its case. Metadata behaves alike below: the key "Owner" becomes "owner", the value "Ann"
  // stays.
  opts.ContentType = "Text/Plain; Charset=UTF-8";
  opts.CacheControl = "max-age=60";
  opts.ContentDisposition = "attachment";
  opts.ContentEncoding = "identity";
  opts.ContentLanguage = "en";
  opts.Metadata = {{"Owner", "Ann"}, {"original-filename", "a <b> & c.txt"}};
  put("doc.txt", "text", opts);
  auto attrs = bucket->Attributes(ctx, "doc.txt");
  ASSERT_TRUE(attrs) << attrs.error().message();
  EXPECT_EQ(attrs->ContentType, "text/plain; charset=UTF-8");
  EXPECT_EQ(attrs->CacheControl, "max-age=60");
  EXPECT_EQ(attrs->ContentDisposition, "attachment");
  EXPECT_EQ(attrs->ContentEncoding, "identity");
  EXPECT_EQ(attrs->ContentLanguage, "en");
  EXPECT_EQ(attrs->Metadata, (Metadata{{"original-filename", "a <b> & c.txt"}, {"owner", "Ann"}}));

  auto r = bucket->NewReader(ctx, "doc.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ContentType(), "text/plain; charset=UTF-8");
  EXPECT_EQ((*r)->Size(), 4);
  EXPECT_TRUE((*r)->Close());

  // Replacing the object replaces its attributes too.
  put("doc.txt", "<html></html>", {});
  attrs = bucket->Attributes(ctx, "doc.txt");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->ContentType, "text/html; charset=utf-8");
  EXPECT_TRUE(attrs->Metadata.empty());
  EXPECT_EQ(attrs->CacheControl, "");
  EXPECT_EQ(get("doc.txt"), "<html></html>");
}

TEST_P(DriverConformanceTest, MissingObjectsAreNotFoundAndNameTheirKey) {
  put("present", "x");
  EXPECT_FALSE(exists("absent"));
  // A key below an existing object. A back end with directories meets a file where it expects a
  // directory, and must still report not found, since exists() fails the test on other errors.
  EXPECT_FALSE(exists("present/below"));

  auto attrs = bucket->Attributes(ctx, "absent");
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(is(attrs.error(), ErrObjectNotFound)) << attrs.error().message();
  EXPECT_TRUE(attrs.error().message().starts_with("[key: absent] ")) << attrs.error().message();

  auto r = bucket->NewReader(ctx, "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrObjectNotFound)) << r.error().message();

  // The destination comes first in the call, while the error text names the source first.
  auto copied = bucket->Copy(ctx, "dst", "absent");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(is(copied.error(), ErrObjectNotFound)) << copied.error().message();
  EXPECT_TRUE(copied.error().message().starts_with("[key: absent -> dst] ")) << copied.error().message();
  EXPECT_FALSE(exists("dst"));

  if (GetParam().deleteOfMissingFails) {
    auto deleted = bucket->Delete(ctx, "absent");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(is(deleted.error(), ErrObjectNotFound)) << deleted.error().message();
  }
}

TEST_P(DriverConformanceTest, RangeReadsAndSeeks) {
  std::string content;
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('A' + i % 26));
  put("range", content);
  // {5, 1000} runs past the end and must give the 95 bytes that are left, just as substr cuts its
  // count. A length of 0 gives an empty string, not an error.
  const struct {
    int64_t offset, length;
  } cases[] = {{0, -1}, {10, 5}, {10, -1}, {99, 1}, {0, 1}, {5, 1000}, {0, 0}, {50, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "," << c.length);
    const std::string want =
        content.substr(static_cast<size_t>(c.offset), c.length < 0 ? std::string::npos : static_cast<size_t>(c.length));
    EXPECT_EQ(get("range", c.offset, c.length), want);
  }

  // Seeks re-open the range at the new offset on the next read.
  auto r = bucket->NewRangeReader(ctx, "range", 10, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Size(), 100);
  // Seek positions count within the range, not the object: the end of a 5-byte range is 5 although
  // Size() is 100.
  EXPECT_EQ(*(*r)->Seek(0, 2), 5);
  ASSERT_EQ(*(*r)->Seek(2, 0), 2);
  char buf[10];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  // Position 2 in a range starting at 10 is object offset 12, and 3 of the 5 bytes remain: "MNO".
  // One Read has to deliver them all, and the next must report EOF rather than go on into the
  // object.
  EXPECT_EQ(std::string(buf, *n), content.substr(12, 3));
  EXPECT_TRUE(isEOF((*r)->Read(buf).error()));
  EXPECT_TRUE((*r)->Close());
}

TEST_P(DriverConformanceTest, CopyTakesContentAndAttributes) {
  WriterOptions opts;
  opts.ContentType = "application/json";
  opts.Metadata = {{"k", "v"}};
  put("src/a.json", "{}", opts);
  // The destination already exists, so the copy has to replace its content, type and metadata.
  put("dst/b.json", "old");
  ASSERT_TRUE(bucket->Copy(ctx, "dst/b.json", "src/a.json"));
  EXPECT_EQ(get("dst/b.json"), "{}");
  auto attrs = bucket->Attributes(ctx, "dst/b.json");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->ContentType, "application/json");
  EXPECT_EQ(attrs->Metadata, (Metadata{{"k", "v"}}));
  EXPECT_EQ(get("src/a.json"), "{}");
}

TEST_P(DriverConformanceTest, DeleteRemovesOneObject) {
  put("d/one", "1");
  put("d/two", "2");
  ASSERT_TRUE(bucket->Delete(ctx, "d/one"));
  EXPECT_FALSE(exists("d/one"));
  EXPECT_TRUE(exists("d/two"));
  EXPECT_EQ(listAll("d/", "", 10), (std::vector<std::string>{"d/two"}));
}

TEST_P(DriverConformanceTest, ListingsAreInKeyOrderAcrossPages) {
  // A directory "a" beside a file "a-b": "a-b" sorts before "a/c" although
  // a walk of the directories in name order meets "a" first.
  const std::vector<std::string> all = {"a-b", "a/c", "a/d/e", "b", "dir/x", "dir/y", "dirx"};
  for (const auto& key : all) put(key, key);
  const struct {
    const char* name;
    std::string prefix, delimiter;
    std::vector<std::string> want;
  } cases[] = {
      {"everything", "", "", all},
      {"directory prefix", "dir/", "", {"dir/x", "dir/y"}},
      {"text prefix", "dir", "", {"dir/x", "dir/y", "dirx"}},
      {"missing directory", "nothing/", "", {}},
      {"prefix inside a name", "a/d", "", {"a/d/e"}},
      {"top level with delimiter", "", "/", {"a-b", "a/(dir)", "b", "dir/(dir)", "dirx"}},
      {"one level down", "a/", "/", {"a/c", "a/d/(dir)"}},
      {"other delimiter", "", "-", {"a-(dir)", "a/c", "a/d/e", "b", "dir/x", "dir/y", "dirx"}},
  };
  for (const auto& c : cases) {
    // Small pages make boundaries fall inside a collapsed group. "a/" stands for both "a/c" and
    // "a/d/e", so the token after it must pass both, or the next page would repeat the directory.
    for (int pageSize : {1, 2, 3, 1000}) {
      SCOPED_TRACE(testing::Message() << c.name << ", page size " << pageSize);
      EXPECT_EQ(listAll(c.prefix, c.delimiter, pageSize), c.want);
    }
  }

  // The iterator walks the same order page by page.
  ListOptions opts;
  // Seven keys at three per page take the iterator over pages of 3, 3 and 1.
  opts.PageSize = 3;
  ListIterator it = bucket->List(opts);
  std::vector<std::string> seen;
  while (true) {
    auto obj = it.Next(ctx);
    if (!obj) {
      EXPECT_TRUE(isEOF(obj.error())) << obj.error().message();
      break;
    }
    seen.push_back(obj->Key);
    if (obj->Key == "a/c") {
      // Each object's content is its own key, so "a/c" has 3 bytes.
      EXPECT_EQ(obj->Size, 3);
      if (GetParam().keepsMD5) {
        EXPECT_EQ(obj->MD5, md5Of("a/c"));
      }
    }
  }
  EXPECT_EQ(seen, all);
}

TEST_P(DriverConformanceTest, UnusualKeysRoundTrip) {
  const std::vector<std::string> keys = {"a//b/", "../x", "x\ny", "with space", "ünïcödé/ключ", "a/../b"};
  // All keys are written before any is read, so two keys that a driver maps to one place show up
  // as wrong content. Parts such as ".." are plain text and must not be resolved.
  for (const auto& key : keys) put(key, "content of " + key);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(get(key), "content of " + key);
  }
  std::vector<std::string> sorted = keys;
  // std::string compares bytes as unsigned values, which is the byte order listings must follow;
  // the non-ASCII key comes last.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listAll("", "", 1000), sorted);
}

TEST_P(DriverConformanceTest, AWriterStoresNothingUnlessItClosesCleanly) {
  put("kept", "original");
  const std::string big(2000, 'b');
  // Each case ends a writer that already took data and returns a failed Status. Abort has no
  // status to pass on here, so its case makes one up to satisfy the shared check.
  const struct {
    const char* name;
    std::function<Status(Writer&, const std::function<void()>& cancel)> finish;
  } cases[] = {
      {"context cancelled before close",
       [](Writer& w, const std::function<void()>& cancel) {
         cancel();
         return w.Close();
       }},
      {"aborted",
       [](Writer& w, const std::function<void()>&) {
         w.Abort();
         return Status(fail("aborted"));
       }},
  };
  for (const auto& c : cases) {
    // "fresh" must stay absent and "kept" must keep its old content, which covers both creating
    // and replacing.
    for (const std::string& key : {std::string("fresh"), std::string("kept")}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << key);
      // A new child context per round: cancelling it leaves ctx live for the get and exists calls
      // that follow.
      CancelableContext wctx = WithCancel(ctx);
      auto w = bucket->NewWriter(wctx.ctx, key);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->Write(big));
      EXPECT_FALSE(c.finish(**w, wctx.cancel));
      EXPECT_EQ(get("kept"), "original");
      EXPECT_FALSE(exists("fresh"));
    }
  }

  // A digest that does not match what was written.
  WriterOptions opts;
  // The mismatch can only be known once all content is written, so Write succeeds and Close is the
  // call that fails.
  opts.ContentMD5 = md5Of("something else");
  auto w = bucket->NewWriter(ctx, "kept", opts);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(big));
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("the WriterOptions.ContentMD5 you specified (")) << closed.error().message();
  EXPECT_EQ(get("kept"), "original");

  // A matching one stores.
  opts.ContentMD5 = md5Of(big);
  put("kept", big, opts);
  EXPECT_EQ(get("kept"), big);

  // Nothing shows in listings once a writer gave up.
  EXPECT_EQ(listAll("", "", 1000), (std::vector<std::string>{"kept"}));
}

}  // namespace qs::filesystem::blob::conformance
