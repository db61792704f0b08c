// The S3 driver, through a blob bucket, against a real S3-compatible
// server (the test peer under tests/peers): single and multipart uploads,
// ranged reads, listings with paging, copies, deletes, escaped keys, and
// the memory a large upload holds.

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <random>
#include <sstream>

#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/blob/md5.h"
#include "framework/tools/filesystem/s3/curl_transport.h"
#include "framework/tools/filesystem/s3/s3_driver.h"
#include "framework/tools/filesystem/s3/s3_peer_test_support.h"

namespace qs::filesystem::s3 {
namespace peer_test {

namespace fs = std::filesystem;

// Drives blob operations end to end: each test writes through a bucket writer, then checks the
// result with attributes, reads and listings. The fixture starts a peer process for the test,
// opens the driver on the endpoint that process reports, and puts a recording transport between
// driver and network. Data flows from the bucket through the driver and the recorder to the
// server, and the recorder's notes show how an upload was split into requests. The peer must be
// started before its config is built, because the port is known only then. The last test also
// reads this process's own memory figures from /proc, so it depends on Linux.
constexpr std::string_view kNoNode = peer_support::kNoNode;

// The peer process with the driver settings that reach it.
class S3Peer : public peer_support::S3PeerProcess {
 public:
  // Call this only after start() has returned "": until then the port is 0 and the endpoint leads
  // nowhere. The key pair must match the one the peer accepts. Path style keeps the bucket name in
  // the URL path, since a bucket subdomain cannot be put in front of 127.0.0.1.
  [[nodiscard]] S3Config config(const std::string& bucket) const {
    S3Config c;
    c.Bucket = bucket;
    c.Region = "us-east-1";
    c.Endpoint = endpoint();
    c.AccessKey = "S3RVER";
    c.Secret = "S3RVER";
    c.ForcePathStyle = true;
    return c;
  }
};

// The real transport, with each request's method and query noted.
class RecordingTransport : public HTTPClient {
 public:
  Result<Response> Do(Request req) override {
    {
      // Only the query is kept, not the path, so an upload of part 2 is noted as "PUT
      // partNumber=2..." and a request without a query as "PUT " with nothing after it.
      const size_t q = req.URL.find('?');
      // The lock covers the note alone and is released before the request is sent; holding it
      // across the network call would make concurrent part uploads wait for one another.
      std::lock_guard lock(mu_);
      sent_.push_back(req.Method + " " + (q == std::string::npos ? std::string() : req.URL.substr(q + 1)));
    }
    // The request is moved away here, so the note has to be taken first. Requests that fail later
    // are therefore counted too.
    return inner_->Do(std::move(req));
  }

  // How many requests began with `prefix` ("PUT partNumber=").
  size_t count(std::string_view prefix) const {
    // Matching is on the start of the note, so a caller's prefix depends on which query parameter
    // comes first. "POST uploads" and "POST uploadId=" stay apart because they differ at the
    // seventh letter of the parameter name.
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
  }

 private:
  std::shared_ptr<HTTPClient> inner_ = DefaultHTTPClient();
  mutable std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
};

// GoogleTest builds a new fixture for each test, so each one gets its own server, an initially
// empty bucket and a request count starting at zero. Tests can list the whole bucket without
// seeing leftovers from others.
class S3PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal assertion in SetUp returns at once and the test body does not run, so
    // bodies may use bucket_ without a null check.
    if (std::string why = S3Peer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string failed = peer_.start("files");
    // A machine without node skips the test, while any other start failure makes it fail on the
    // next line.
    if (failed == kNoNode) GTEST_SKIP() << failed;
    ASSERT_EQ(failed, "");
    S3Config config = peer_.config("files");
    // Must be set before the driver is opened. The fixture keeps its own shared reference, so the
    // tests can read the counts afterwards.
    config.Client = transport_;
    Result<blob::DriverPtr> drv = OpenS3Driver(config);
    ASSERT_TRUE(drv.has_value()) << drv.error().message();
    bucket_ = blob::NewBucket(*drv);
  }

  // The assertions here return from this helper only; the calling test carries on after a failure.
  // Empty content skips the loop, so the object is then created by Close alone.
  void put(const std::string& key, std::string_view content, blob::WriterOptions opts = {}) {
    Result<std::unique_ptr<blob::Writer>> w = bucket_->NewWriter({}, key, opts);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    // In uneven pieces, as a stream would bring them.
    for (size_t off = 0; off < content.size();) {
      // The sizes begin 100000, 100005, 100001 (offsets 0, 100000 and 200005 modulo 7), so writes
      // do not line up with part boundaries; the last piece is whatever remains.
      const size_t n = std::min<size_t>(content.size() - off, 100000 + off % 7);
      ASSERT_TRUE((*w)->Write(content.substr(off, n)).has_value());
      off += n;
    }
    // Close finishes the upload, and a server's refusal may surface only here, so its status has
    // to be checked even when each Write succeeded.
    Status closed = (*w)->Close();
    ASSERT_TRUE(closed.has_value()) << key << ": " << closed.error().message();
  }

  // A length of -1 reads to the end of the object. The checks are EXPECT rather than ASSERT
  // because fatal assertions need a function that returns void.
  std::string get(const std::string& key, int64_t offset = 0, int64_t length = -1) {
    Result<std::unique_ptr<blob::Reader>> r = bucket_->NewRangeReader({}, key, offset, length);
    EXPECT_TRUE(r.has_value()) << key << ": " << r.error().message();
    if (!r) return {};
    std::string out;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // The end of the data arrives as an EOF error, not as a count of zero; any other error fails
      // the test, and the bytes read so far are still returned.
      Result<size_t> n = (*r)->Read(buf);
      if (!n) {
        EXPECT_TRUE(blob::isEOF(n.error())) << n.error().message();
        break;
      }
      out.append(buf.data(), *n);
    }
    EXPECT_TRUE((*r)->Close().has_value());
    return out;
  }

  // Walks the iterator across page borders until its EOF error. A group folded by the delimiter
  // gets the suffix " (dir)", so only listings without a delimiter give names that can be passed
  // on to Delete.
  std::vector<std::string> keys(const blob::ListOptions& opts) {
    std::vector<std::string> out;
    blob::ListIterator it = bucket_->List(opts);
    for (;;) {
      Result<blob::ListObject> o = it.Next({});
      if (!o) {
        EXPECT_TRUE(blob::isEOF(o.error())) << o.error().message();
        return out;
      }
      out.push_back(o->Key + (o->IsDir ? " (dir)" : ""));
    }
  }

  static std::string pseudoRandom(size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so the content is the same on
    // each run; the cast keeps the low byte of each number.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  }

  static std::string md5(std::string_view s) {
    blob::Md5Hash h;
    h.Update(s);
    return h.Sum();
  }

  // Declared first and so destroyed last: the bucket and the transport are gone before the server
  // process stops.
  S3Peer peer_;
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::unique_ptr<blob::Bucket> bucket_;
};

TEST_F(S3PeerTest, SingleUploadWithAttributes) {
  blob::WriterOptions opts;
  opts.ContentType = "text/plain; charset=utf-8";
  opts.CacheControl = "max-age=60";
  // The capitals, the colon and the two-byte UTF-8 letters are what a plain HTTP header would not
  // carry unchanged.
  opts.Metadata = {{"Original-Filename", "r\xC3\xA9sum\xC3\xA9 1.txt"}, {"a:b", "c d"}};
  put("docs/hello.txt", "hello world", opts);

  Result<blob::Attributes> attrs = bucket_->Attributes({}, "docs/hello.txt");
  ASSERT_TRUE(attrs.has_value()) << attrs.error().message();
  EXPECT_EQ(attrs->Size, 11);
  EXPECT_EQ(attrs->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(attrs->CacheControl, "max-age=60");
  EXPECT_EQ(attrs->MD5, md5("hello world"));
  EXPECT_NE(attrs->ModTime, blob::Time{});
  // Keys come back in lower case, "Original-Filename" as "original-filename", while values keep
  // their exact bytes.
  const blob::Metadata meta{{"a:b", "c d"}, {"original-filename", "r\xC3\xA9sum\xC3\xA9 1.txt"}};
  EXPECT_EQ(attrs->Metadata, meta);

  EXPECT_EQ(get("docs/hello.txt"), "hello world");
  // Offset 6 is the "w" of "hello world", so three bytes from there are "wor".
  EXPECT_EQ(get("docs/hello.txt", 6, 3), "wor");
  EXPECT_EQ(get("docs/hello.txt", 6), "world");

  // Sniffed when no type is given; an empty object is an object.
  put("docs/page", "<!DOCTYPE html><html><body>hi</body></html>");
  put("docs/empty", "");
  Result<blob::Attributes> page = bucket_->Attributes({}, "docs/page");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->ContentType, "text/html; charset=utf-8");
  Result<blob::Attributes> empty = bucket_->Attributes({}, "docs/empty");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->Size, 0);
}

TEST_F(S3PeerTest, MultipartUploadAndRangedReads) {
  const size_t part = 6291456;
  // Two full parts of 6 MiB and a tail of 12345 bytes, 12595257 bytes in all, which gives the
  // three part requests counted below.
  const std::string content = pseudoRandom(2 * part + 12345, 7);
  put("big/blob.bin", content);

  Result<blob::Attributes> attrs = bucket_->Attributes({}, "big/blob.bin");
  ASSERT_TRUE(attrs.has_value()) << attrs.error().message();
  EXPECT_EQ(attrs->Size, static_cast<int64_t>(content.size()));
  // One request opens the multipart upload, three carry its parts and one completes it.
  EXPECT_EQ(transport_->count("POST uploads"), 1u);
  EXPECT_EQ(transport_->count("PUT partNumber="), 3u);
  EXPECT_EQ(transport_->count("POST uploadId="), 1u);

  // EXPECT_TRUE on a comparison keeps a failure short; EXPECT_EQ would print the binary operands.
  EXPECT_TRUE(md5(get("big/blob.bin")) == md5(content));
  // Across the first part boundary, and the tail.
  EXPECT_TRUE(get("big/blob.bin", part - 3, 10) == content.substr(part - 3, 10));
  EXPECT_TRUE(get("big/blob.bin", content.size() - 5) == content.substr(content.size() - 5));

  Result<std::unique_ptr<blob::Reader>> r = bucket_->NewRangeReader({}, "big/blob.bin", 100, 50);
  ASSERT_TRUE(r.has_value());
  // Size is that of the whole object, not the 50 bytes of the range.
  EXPECT_EQ((*r)->Size(), static_cast<int64_t>(content.size()));
  // Seek counts from the start of the range, so position 20 is byte 100 + 20 = 120 of the object.
  ASSERT_TRUE((*r)->Seek(20, 0).has_value());
  char buf[10];
  Result<size_t> n = (*r)->Read(buf);
  ASSERT_TRUE(n.has_value());
  // A read may return fewer bytes than the buffer holds, so the comparison uses the count it
  // reported.
  EXPECT_EQ(std::string(buf, *n), content.substr(120, *n));
  EXPECT_TRUE((*r)->Close().has_value());
}

TEST_F(S3PeerTest, ListingWithPagingCopyAndDeletePrefix) {
  for (const std::string key : {"a/1", "a/2", "a/3", "a/sub/x", "a/sub/y", "ab", "b/1"}) put(key, key);

  blob::ListOptions small;
  // Seven keys at two per page force the iterator through several pages. "ab" sorts after all the
  // "a/" keys because "/" is a lower byte than "b".
  small.PageSize = 2;
  EXPECT_EQ(keys(small), (std::vector<std::string>{"a/1", "a/2", "a/3", "a/sub/x", "a/sub/y", "ab", "b/1"}));

  blob::ListOptions dirs;
  dirs.Prefix = "a/";
  // The delimiter folds "a/sub/x" and "a/sub/y" into the single entry "a/sub/"; "ab" is left out
  // because it does not begin with "a/".
  dirs.Delimiter = "/";
  dirs.PageSize = 2;
  EXPECT_EQ(keys(dirs), (std::vector<std::string>{"a/1", "a/2", "a/3", "a/sub/ (dir)"}));

  // One page at a time, each token carrying on where the last page ended.
  std::vector<std::string> paged;
  // An empty token means there are no more pages, so the first page needs a token of its own that
  // is not empty.
  std::string token(blob::Bucket::kFirstPageToken);
  int pages = 0;
  while (!token.empty()) {
    blob::ListOptions opts;
    opts.Prefix = "a/";
    Result<blob::ListPage> page = bucket_->ListPage({}, token, 2, opts);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const blob::ListObject& o : page->Objects) paged.push_back(o.Key);
    token = page->NextPageToken;
    // Ends the test if the tokens never run out, instead of looping forever.
    ASSERT_LT(++pages, 10);
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"a/1", "a/2", "a/3", "a/sub/x", "a/sub/y"}));
  // Five keys at two per page: 2 + 2 + 1.
  EXPECT_EQ(pages, 3);

  blob::WriterOptions typed;
  typed.ContentType = "application/json";
  typed.Metadata = {{"owner", "me"}};
  put("a/typed.json", "{}", typed);
  // The destination comes first, then the source. Type and metadata are expected to travel with
  // the content.
  Status copied = bucket_->Copy({}, "c/copy.json", "a/typed.json");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  Result<blob::Attributes> copy = bucket_->Attributes({}, "c/copy.json");
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->ContentType, "application/json");
  EXPECT_EQ(copy->Metadata, (blob::Metadata{{"owner", "me"}}));
  EXPECT_EQ(get("c/copy.json"), "{}");

  // Delete everything under a prefix, as the storage facade does.
  blob::ListOptions underA;
  underA.Prefix = "a/";
  // keys() collects the complete list before the first delete, so the paging does not run over a
  // listing that is shrinking.
  for (const std::string& key : keys(underA)) {
    Status del = bucket_->Delete({}, key);
    EXPECT_TRUE(del.has_value()) << key << ": " << del.error().message();
  }
  EXPECT_TRUE(keys(underA).empty());
  // The copy outlives its source, "a/typed.json", which the loop has just deleted.
  EXPECT_EQ(keys({}), (std::vector<std::string>{"ab", "b/1", "c/copy.json"}));
  Result<bool> gone = bucket_->Exists({}, "a/1");
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_FALSE(*gone);

  Result<blob::Attributes> missing = bucket_->Attributes({}, "a/1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), blob::ErrObjectNotFound)) << missing.error().message();
  // A missing object is reported when the reader is opened, not at the first read.
  Result<std::unique_ptr<blob::Reader>> missingReader = bucket_->NewReader({}, "a/1");
  ASSERT_FALSE(missingReader.has_value());
  EXPECT_TRUE(is(missingReader.error(), blob::ErrObjectNotFound)) << missingReader.error().message();
}

TEST_F(S3PeerTest, EscapedKeysRoundTrip) {
  // Each name breaks if sent raw: URL normalisation would reduce "up/../x" to "x", and a line
  // break, a space or non-ASCII bytes need escaping.
  const std::vector<std::string> names = {"up/../x", "line\nbreak", "sp ace/\xC3\xA9t\xC3\xA9.txt"};
  // The value contains its key, so two names that ended up on the same object would show up as
  // wrong content.
  for (const std::string& key : names) put(key, "v:" + key);
  for (const std::string& key : names) EXPECT_EQ(get(key), "v:" + key) << key;
  std::vector<std::string> expected = names;
  // Both lists are sorted, so the test checks that the names are restored exactly and leaves their
  // listing order open.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed = keys({});
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
}

TEST_F(S3PeerTest, UnknownAccessKeyIsRefused) {
  S3Config wrong = peer_.config("files");
  wrong.AccessKey = "NOT-A-KEY";
  Result<blob::DriverPtr> drv = OpenS3Driver(wrong);
  // Opening the driver, creating the writer and writing four bytes all succeed with the wrong key;
  // the refusal appears at Close.
  ASSERT_TRUE(drv.has_value());
  std::unique_ptr<blob::Bucket> bucket = blob::NewBucket(*drv);
  Result<std::unique_ptr<blob::Writer>> w = bucket->NewWriter({}, "k", {});
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("data").has_value());
  Status closed = (*w)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().message().find("403 InvalidAccessKeyId"), std::string::npos)
      << closed.error().message();
}

// Reads one "Vm...:" figure of /proc/self/status, in KiB.
int64_t procStatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the blanks after the colon and stops before the unit, so "VmRSS:   5120 kB"
    // gives 5120. A field that is not found gives -1.
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

// A 100 MiB object streamed through a bucket writer holds at most the
// parts in flight (5 x 6 MiB) plus buffers, not the object. The figure is
// printed; it is checked only without AddressSanitizer, whose quarantine
// keeps freed part buffers resident.
TEST_F(S3PeerTest, LargeUploadMemoryStaysBounded) {
  constexpr size_t kSize = 100 * 1024 * 1024;
  std::string chunk = pseudoRandom(64 * 1024, 11);

  ::malloc_trim(0);  // memory freed by earlier tests does not count
  // The baseline is taken after the trim and before the upload, so the difference further down
  // covers the upload alone.
  const int64_t before = procStatusKiB("VmRSS:");
  {
    // The inner scope closes the stream, which flushes the "5" to the kernel before the upload
    // starts; left in the buffer, it would not reset the peak in time.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restarts the peak (VmHWM) from the current size
  }
  Result<std::unique_ptr<blob::Writer>> w = bucket_->NewWriter({}, "huge.bin", {});
  ASSERT_TRUE(w.has_value());
  blob::Md5Hash sent;
  for (size_t off = 0; off < kSize; off += chunk.size()) {
    // The index runs from 0 to 1599, below the chunk's 65536 bytes, so each round flips a
    // different byte and the changes add up. Parts swapped or repeated would therefore change the
    // final hash.
    chunk[off / chunk.size() % chunk.size()] ^= 0x5a;  // no two chunks alike
    // Hashing as it goes avoids keeping a 100 MiB copy, which would spoil the measurement.
    sent.Update(chunk);
    ASSERT_TRUE((*w)->Write(chunk).has_value());
  }
  Status closed = (*w)->Close();
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  // Read the peak before the download below, since get() holds the whole object in memory.
  const int64_t peak = procStatusKiB("VmHWM:");
  const int64_t deltaMiB = (peak - before) / 1024;
  std::printf("[ measure  ] 100 MiB multipart upload: peak RSS %lld KiB, %lld KiB before: delta %lld MiB\n",
              static_cast<long long>(peak), static_cast<long long>(before), static_cast<long long>(deltaMiB));

  Result<blob::Attributes> attrs = bucket_->Attributes({}, "huge.bin");
  ASSERT_TRUE(attrs.has_value()) << attrs.error().message();
  EXPECT_EQ(attrs->Size, static_cast<int64_t>(kSize));
  // 100 MiB in 6 MiB parts is sixteen full parts (96 MiB) and one of 4 MiB.
  EXPECT_EQ(transport_->count("PUT partNumber="), 17u);
  EXPECT_TRUE(md5(get("huge.bin")) == sent.Sum());
#if !defined(QS_SANITIZED_BUILD)
  // The limit lies between the 30 MiB of five parts in flight and the 100 MiB that holding the
  // whole object would take.
  EXPECT_LT(deltaMiB, 64);
#endif
}

}  // namespace peer_test
}  // namespace qs::filesystem::s3
