// The S3 blob driver against a scripted loopback server: key and metadata
// escaping, the translation of answers into blob records, range requests,
// the streaming writer with its failures, and not-found normalisation.

#include "framework/tools/filesystem/s3/s3_driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/blob/driver_conformance.h"
#include "framework/tools/filesystem/s3/client.h"
#include "framework/tools/filesystem/s3/fake_s3_server_test_support.h"
#include "framework/tools/filesystem/s3/memory_s3_server_test_support.h"
#include "framework/tools/filesystem/s3/response_error.h"

namespace qs::filesystem::s3 {
namespace driver_test {

using testing::errorDocument;
using testing::FakeResponse;
using testing::FakeS3Server;
using testing::RecordedRequest;

// Path style puts the bucket into the path and leaves the loopback host as it is, which is why the
// targets expected below start with "/files/".
S3Config configFor(const FakeS3Server& server) {
  S3Config c;
  c.Bucket = "files";
  c.Region = "us-east-1";
  c.Endpoint = server.endpoint();
  c.AccessKey = "ak";
  c.Secret = "sk";
  c.ForcePathStyle = true;
  return c;
}

// The streamed message is evaluated only when the expectation fails, so error() is not called on a
// good result.
blob::DriverPtr open(const FakeS3Server& server) {
  Result<blob::DriverPtr> drv = OpenS3Driver(configFor(server));
  EXPECT_TRUE(drv.has_value()) << drv.error().message();
  return *drv;
}

// Answers every request with an empty 200, or what `special` says.
FakeS3Server::Handler answering(std::function<std::optional<FakeResponse>(const RecordedRequest&)> special = {}) {
  return [special](const RecordedRequest& r) -> FakeResponse {
    // The special handler is asked first, and a nullopt from it falls through to the defaults, so
    // a test scripts just the answers it cares about.
    if (special) {
      if (std::optional<FakeResponse> resp = special(r)) return *resp;
    }
    // The start of a multipart upload is told from its completion by the query "uploads". This
    // test must stay ahead of the general POST answer below, or the uploader would get no upload
    // id.
    if (r.Method == "POST" && r.Query() == "uploads") {
      return {200, {}, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"};
    }
    // A part is a PUT with a part number and is answered with an ETag. A plain PUT has no such
    // query and falls to the empty 200 at the end.
    if (r.Method == "PUT" && r.Query().starts_with("partNumber=")) return {200, {{"ETag", "\"p\""}}, ""};
    if (r.Method == "POST") return {200, {}, "<CompleteMultipartUploadResult/>"};
    if (r.Method == "DELETE") return {204, {}, ""};
    return {200, {}, ""};
  };
}

TEST(S3DriverTest, NewNeedsBucketEndpointAndRegion) {
  struct Case {
    std::function<void(S3Config&)> change;
    std::string error;
  };
  // The first case clears the bucket and the region together and expects the bucket's message,
  // which pins the order of the checks in New. The other two clear one setting each.
  const std::vector<Case> cases = {
      {[](S3Config& c) { c.Bucket.clear(); c.Region.clear(); }, "s3blob.New: missing bucket name"},
      {[](S3Config& c) { c.Endpoint.clear(); }, "s3blob.New: missing endpoint"},
      {[](S3Config& c) { c.Region.clear(); }, "s3blob.New: missing region"},
  };
  FakeS3Server server(answering());
  for (const Case& c : cases) {
    S3Config config = configFor(server);
    c.change(config);
    Result<blob::DriverPtr> drv = OpenS3Driver(config);
    ASSERT_FALSE(drv.has_value());
    EXPECT_EQ(drv.error().message(), c.error);
  }
}

TEST(S3DriverTest, KeysAreEscapedOnTheWire) {
  struct Case {
    std::string key;
    std::string target;
  };
  // A slash is escaped only when two dots stand right before it: in "a/../b" the first slash stays
  // and the second becomes "__0x2f__". In "../x" the slash sits at index 2, the lowest index the
  // rule can match. One dot, as in "a/./b", is not enough, and the line break is written as 0xa
  // without a leading zero.
  const std::vector<Case> cases = {
      {"a/../b", "/files/a/..__0x2f__b"},
      {"../x", "/files/..__0x2f__x"},
      {"x\ny", "/files/x__0xa__y"},
      {"a/./b", "/files/a/./b"},
      {"plain/key.txt", "/files/plain/key.txt"},
  };
  FakeS3Server server(answering());
  blob::DriverPtr drv = open(server);
  for (const Case& c : cases) ASSERT_TRUE(drv->Attributes({}, c.key).has_value()) << c.key;
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), cases.size());
  // The calls above run one after another, so the requests are recorded in the order of the cases
  // and can be compared by index.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i].Target, cases[i].target) << cases[i].key;
}

TEST(S3DriverTest, AttributesFromTheHeadAnswer) {
  FakeS3Server server([](const RecordedRequest& r) {
    // The metadata name comes back in two steps: percent-decoding leaves "a__0x3a__b" as it is,
    // then hex-unescaping gives "a:b". The value "100%" is not valid percent-encoding, so the
    // driver keeps the text as received.
    FakeResponse resp{200,
                      {{"Content-Length", "100"},
                       {"Content-Type", "text/plain; charset=utf-8"},
                       {"Content-Language", "en"},
                       {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
                       {"x-amz-meta-a__0x3a__b", "c%20d"},
                       {"x-amz-meta-raw", "100%"}},
                      ""};
    // The multipart ETag has 34 characters between its quotes, an even count, so the length check
    // passes and it is the "-" that makes eTagToMD5 give up. The plain one mixes upper and lower
    // case to show that both decode.
    resp.Headers.emplace_back("ETag", r.Path() == "/files/multi" ? "\"0123456789abcdef0123456789abcdef-3\""
                                                                  : "\"0123456789ABCDEF0123456789abcdef\"");
    return resp;
  });
  blob::DriverPtr drv = open(server);
  Result<blob::Attributes> attrs = drv->Attributes({}, "plain");
  ASSERT_TRUE(attrs.has_value()) << attrs.error().message();
  EXPECT_EQ(attrs->Size, 100);
  EXPECT_EQ(attrs->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(attrs->ContentLanguage, "en");
  EXPECT_EQ(attrs->ModTime, std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{3} +
                                std::chrono::minutes{4} + std::chrono::seconds{5});
  const blob::Metadata meta{{"a:b", "c d"}, {"raw", "100%"}};
  EXPECT_EQ(attrs->Metadata, meta);
  EXPECT_EQ(attrs->MD5, std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  EXPECT_EQ(attrs->ETag, "\"0123456789ABCDEF0123456789abcdef\"");
  // The driver never sets CreateTime, so it keeps its default value.
  EXPECT_EQ(attrs->CreateTime, blob::Time{});

  Result<blob::Attributes> multi = drv->Attributes({}, "multi");
  ASSERT_TRUE(multi.has_value());
  EXPECT_TRUE(multi->MD5.empty());
}

TEST(S3DriverTest, ListingPages) {
  // The entries are out of key order on purpose, with a prefix between two objects. The driver
  // gathers objects first and prefixes second, so it has to sort the mix: "a/1" comes before
  // "a/b/" because "1" sorts before "b".
  const std::string mixed =
      "<ListBucketResult><IsTruncated>false</IsTruncated><NextContinuationToken>next-1</NextContinuationToken>"
      "<Contents><Key>x__0xa__y</Key><Size>3</Size><ETag>\"00ff\"</ETag>"
      "<LastModified>2024-01-02T03:04:05Z</LastModified></Contents>"
      "<CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes>"
      "<Contents><Key>a/1</Key><Size>1</Size></Contents></ListBucketResult>";
  // With prefixes alone the driver does not sort, so "b/" ahead of "a/" shows whether the server's
  // order is kept.
  const std::string prefixesOnly =
      "<ListBucketResult><CommonPrefixes><Prefix>b/</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes></ListBucketResult>";
  FakeS3Server server([&](const RecordedRequest& r) {
    // The first listing has an empty prefix and sends no such parameter, so the query alone picks
    // the document.
    return FakeResponse{200, {}, r.Query().find("prefix=") != std::string::npos ? prefixesOnly : mixed};
  });
  blob::DriverPtr drv = open(server);

  Result<blob::ListPage> page = drv->ListPaged({}, {});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->NextPageToken, "next-1");
  ASSERT_EQ(page->Objects.size(), 3u);
  EXPECT_EQ(page->Objects[0].Key, "a/1");
  EXPECT_EQ(page->Objects[1].Key, "a/b/");
  EXPECT_TRUE(page->Objects[1].IsDir);
  EXPECT_EQ(page->Objects[1].Size, 0);
  EXPECT_EQ(page->Objects[2].Key, "x\ny");
  EXPECT_EQ(page->Objects[2].Size, 3);
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(page->Objects[2].MD5, std::string("\x00\xff", 2));
  // A page size of 0 in the options becomes the driver's default of 1000, while empty prefix,
  // delimiter and token add nothing to the query.
  EXPECT_EQ(server.requests()[0].Query(), "list-type=2&max-keys=1000");

  blob::ListOptions opts;
  // The prefix is escaped like a key, so its slash and line break become hex sequences. The
  // delimiter "/" has no dots before it, stays a slash and is only percent-encoded for the query.
  opts.Prefix = "../d\n";
  opts.Delimiter = "/";
  opts.PageSize = 2;
  opts.PageToken = "tok";
  Result<blob::ListPage> dirs = drv->ListPaged({}, opts);
  ASSERT_TRUE(dirs.has_value());
  ASSERT_EQ(dirs->Objects.size(), 2u);
  EXPECT_EQ(dirs->Objects[0].Key, "b/");  // the server's order
  EXPECT_EQ(dirs->Objects[1].Key, "a/");
  EXPECT_TRUE(dirs->NextPageToken.empty());
  EXPECT_EQ(server.requests()[1].Query(),
            "continuation-token=tok&delimiter=%2F&list-type=2&max-keys=2&prefix=..__0x2f__d__0xa__");
}

TEST(S3DriverTest, RangeReaders) {
  struct Case {
    int64_t offset, length;
    std::string range;  // "" = no Range header
    std::string contentRange;
    int64_t size;
    std::string data;
  };
  // The last byte of a range is inclusive: offset 10 and length 5 end at 10 + 5 - 1 = 14. A
  // negative length means up to the end, and at offset 0 it needs no header at all. Length 0 still
  // asks for one byte, since a byte range cannot be empty. There the total "*" is not a number, so
  // the size falls back to the answer's length, 1.
  const std::vector<Case> cases = {
      {10, 5, "bytes=10-14", "bytes 10-14/100", 100, "klmno"},
      {10, -1, "bytes=10-", "bytes 10-14/15", 15, "klmno"},
      {0, -1, "", "", 5, "klmno"},
      {0, 0, "bytes=0-0", "bytes 0-0/*", 1, ""},
  };
  for (const Case& c : cases) {
    FakeS3Server server([&](const RecordedRequest&) {
      FakeResponse resp{c.contentRange.empty() ? 200 : 206, {{"Content-Type", "text/plain"}}, "klmno"};
      // This is the single byte that "bytes=0-0" asks for. The driver closes that body and reads
      // from an empty one, so the byte must not show up in the data.
      if (c.length == 0) resp.Body = "k";
      if (!c.contentRange.empty()) resp.Headers.emplace_back("Content-Range", c.contentRange);
      return resp;
    });
    blob::DriverPtr drv = open(server);
    Result<std::unique_ptr<blob::DriverReader>> r = drv->NewRangeReader({}, "k", c.offset, c.length);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->Attributes().Size, c.size) << c.range;
    EXPECT_EQ((*r)->Attributes().ContentType, "text/plain");
    std::string got;
    // Two bytes at a time force several reads for the five bytes "klmno", so the remaining length
    // is carried from one Read to the next.
    char buf[2];
    for (;;) {
      Result<size_t> n = (*r)->Read(buf);
      // The end of data arrives as an ErrEOF error and not as a count of 0, and the loop relies on
      // this to stop.
      if (!n) {
        EXPECT_TRUE(n.error().hasIdentity(blob::ErrEOF)) << n.error().message();
        break;
      }
      ASSERT_GT(*n, 0u);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.data) << c.range;
    EXPECT_TRUE((*r)->Close().has_value());
    const RecordedRequest sent = server.requests()[0];
    EXPECT_EQ(sent.HasHeader("Range"), !c.range.empty());
    EXPECT_EQ(sent.Header("Range"), c.range);
  }
}

// A server that answers a range request with the whole object: the reader
// still yields only the range.
TEST(S3DriverTest, IgnoredRangeIsCutToTheRange) {
  // A 200 without Content-Range is how the driver recognises an ignored range. It then drops the
  // bytes before the offset itself.
  FakeS3Server server([](const RecordedRequest&) { return FakeResponse{200, {}, "0123456789abcdefghij"}; });
  blob::DriverPtr drv = open(server);
  struct Case {
    int64_t offset, length;
    std::string data;
  };
  // From the 20 bytes, offset 10 and length 5 drop ten and hand on "abcde". Offset 0 has nothing
  // to drop, so only the length limit cuts the data to "0". Offset 15 without a limit runs to the
  // end, and offset 30 meets the end of the body while still dropping, which gives no data.
  for (const Case& c : std::vector<Case>{{10, 5, "abcde"}, {0, 1, "0"}, {15, -1, "fghij"}, {30, 2, ""}}) {
    Result<std::unique_ptr<blob::DriverReader>> r = drv->NewRangeReader({}, "k", c.offset, c.length);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->Attributes().Size, 20);
    std::string got;
    char buf[3];
    // Each pass reads before it tests, so a range that yields nothing leaves the loop at once with
    // an empty string.
    for (Result<size_t> n = (*r)->Read(buf); n; n = (*r)->Read(buf)) got.append(buf, *n);
    EXPECT_EQ(got, c.data) << c.offset << "," << c.length;
    EXPECT_TRUE((*r)->Close().has_value());
  }
}

TEST(S3DriverTest, MissingObjectsNormaliseToNotFound) {
  // The answers separate the two ways to be not found: the HEAD has a 404 status and no body to
  // read a code from, while "nobucket" has status 400 and is recognised by its code alone. The 403
  // matches neither.
  FakeS3Server server([](const RecordedRequest& r) -> FakeResponse {
    if (r.Path() == "/files/denied") return {403, {}, errorDocument("AccessDenied", "Access Denied")};
    if (r.Path() == "/files/nobucket") return {400, {}, errorDocument("NoSuchBucket", "no bucket")};
    if (r.Method == "HEAD") return {404, {}, ""};
    return {404, {}, errorDocument("NoSuchKey", "The specified key does not exist.")};
  });
  blob::DriverPtr drv = open(server);

  Result<blob::Attributes> head = drv->Attributes({}, "missing");
  ASSERT_FALSE(head.has_value());
  const Error headErr = drv->NormalizeError(head.error());
  EXPECT_TRUE(is(headErr, blob::ErrObjectNotFound));
  // With no error document the code falls back to "S3ResponseError". Normalising joins the
  // not-found error to the original, which adds the second line and keeps the status in the text.
  EXPECT_EQ(headErr.message(), "404 S3ResponseError\nresource not found");
  // An error that already carries ErrObjectNotFound is returned as it is, so normalising twice
  // does not join the identity a second time.
  EXPECT_TRUE(drv->NormalizeError(headErr).sameAs(headErr));

  Result<std::unique_ptr<blob::DriverReader>> get = drv->NewRangeReader({}, "missing", 0, -1);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(is(drv->NormalizeError(get.error()), blob::ErrObjectNotFound));

  Status noBucket = drv->Delete({}, "nobucket");
  ASSERT_FALSE(noBucket.has_value());
  EXPECT_TRUE(is(drv->NormalizeError(noBucket.error()), blob::ErrObjectNotFound));

  Result<blob::Attributes> denied = drv->Attributes({}, "denied");
  ASSERT_FALSE(denied.has_value());
  EXPECT_FALSE(is(drv->NormalizeError(denied.error()), blob::ErrObjectNotFound));

  // Through a bucket: a missing object does not exist, a refused one is an error.
  std::unique_ptr<blob::Bucket> bucket = blob::NewBucket(drv);
  Result<bool> exists = bucket->Exists({}, "missing");
  ASSERT_TRUE(exists.has_value()) << exists.error().message();
  EXPECT_FALSE(*exists);
  EXPECT_FALSE(bucket->Exists({}, "denied").has_value());
}

TEST(S3DriverTest, CopyAndDelete) {
  // A copy is a PUT whose result comes in the body, so it needs its own answer. The delete falls
  // through to the default 204.
  FakeS3Server server(answering([](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.Method == "PUT") return FakeResponse{200, {}, "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>"};
    return std::nullopt;
  }));
  blob::DriverPtr drv = open(server);
  ASSERT_TRUE(drv->Copy({}, "dst/../x", "src\n1").has_value());
  ASSERT_TRUE(drv->Delete({}, "dst/../x").has_value());
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Target, "/files/dst/..__0x2f__x");
  // The source names bucket and key in one value, percent-encoded with the slash between them as
  // "%2F". The line break was hex-escaped before that, like in any other key.
  EXPECT_EQ(sent[0].Header("x-amz-copy-source"), "files%2Fsrc__0xa__1");
  EXPECT_EQ(sent[1].Method, "DELETE");
  EXPECT_EQ(sent[1].Target, "/files/dst/..__0x2f__x");
}

// Parts of 16 bytes make a multipart upload cheap to provoke: 5 bytes go out as a single PUT,
// while 40 bytes need parts of 16, 16 and 8.
blob::WriterOptions smallParts() {
  blob::WriterOptions o;
  o.BufferSize = 16;
  return o;
}

TEST(S3DriverTest, WriterSendsContentHeadersAndMetadata) {
  FakeS3Server server(answering());
  blob::DriverPtr drv = open(server);
  blob::WriterOptions opts;
  opts.CacheControl = "no-cache";
  opts.ContentDisposition = "attachment";
  opts.Metadata = {{"a:b", "c d"}, {"original-filename", "r\xC3\xA9sum\xC3\xA9.pdf"}};
  // Sixteen bytes of 0x11 give a predictable header: three of them encode to "ERER" in base64, and
  // the one left over to "EQ==".
  opts.ContentMD5 = std::string(16, '\x11');
  Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter({}, "doc", "application/pdf", opts);
  ASSERT_TRUE(w.has_value());
  // An empty Write returns before the pipe and the upload thread exist, so the check for no
  // requests below cannot race with an upload.
  ASSERT_TRUE((*w)->Write("").has_value());
  EXPECT_TRUE(server.requests().empty());  // nothing starts for no bytes
  ASSERT_TRUE((*w)->Write("%PDF").has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "PUT");
  EXPECT_EQ(sent[0].Body, "%PDF");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/pdf");
  EXPECT_EQ(sent[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(sent[0].Header("Content-Disposition"), "attachment");
  // The optional content headers are sent only when their option is not empty.
  EXPECT_FALSE(sent[0].HasHeader("Content-Language"));
  EXPECT_EQ(sent[0].Header("Content-MD5"), "EREREREREREREREREREREQ==");
  // The colon cannot stand in a header name, so it is hex-escaped there. The value is
  // percent-encoded, which also carries the UTF-8 bytes of the file name as plain ASCII.
  EXPECT_EQ(sent[0].Header("x-amz-meta-a__0x3a__b"), "c%20d");
  EXPECT_EQ(sent[0].Header("x-amz-meta-original-filename"), "r%C3%A9sum%C3%A9.pdf");
}

TEST(S3DriverTest, WriterClosedWithoutWritingStoresAnEmptyObject) {
  FakeS3Server server(answering());
  blob::DriverPtr drv = open(server);
  Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter({}, "empty", "", {});
  ASSERT_TRUE(w.has_value());
  // Without a Write there is no pipe. Close itself starts the upload, with an empty body, and
  // waits for it, so the object exists once Close has returned.
  ASSERT_TRUE((*w)->Close().has_value());
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "PUT");
  EXPECT_EQ(sent[0].Header("Content-Length"), "0");
  // Content-Type is set even when it is empty, unlike the optional headers, so the test checks for
  // its presence and its value separately.
  EXPECT_TRUE(sent[0].HasHeader("Content-Type"));
  EXPECT_EQ(sent[0].Header("Content-Type"), "");
}

TEST(S3DriverTest, WriterStreamsPartsAndCompletes) {
  FakeS3Server server(answering());
  blob::DriverPtr drv = open(server);
  Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter({}, "big", "application/zip", smallParts());
  ASSERT_TRUE(w.has_value());
  std::string all;
  // Nine chunks of 5 bytes make 45 bytes, which become parts of 16, 16 and 13. The sizes do not
  // divide evenly, so chunks straddle the part borders: part 1 ends with the first "d".
  for (int i = 0; i < 9; ++i) {
    const std::string chunk(5, static_cast<char>('a' + i));
    all += chunk;
    ASSERT_TRUE((*w)->Write(chunk).has_value());
  }
  ASSERT_TRUE((*w)->Close().has_value());
  // Parts may reach the server in another order than their numbers, so each body is put at its own
  // place, part 3 at offset 32. A byte that no part covers stays "?" and fails the comparison.
  std::string parts(all.size(), '?');
  size_t count = 0;
  for (const RecordedRequest& r : server.requests("PUT")) {
    // Skips the 11 characters of "partNumber=". The conversion stops at the "&" after the number.
    const int n = std::stoi(r.Query().substr(11));
    parts.replace(static_cast<size_t>(n - 1) * 16, r.Body.size(), r.Body);
    ++count;
    EXPECT_FALSE(r.HasHeader("Content-MD5"));
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(parts, all);
  // One POST starts the upload and one completes it.
  EXPECT_EQ(server.requests("POST").size(), 2u);
}

// The start of a multipart upload refused while a Write of more than one
// part waits: that Write fails with the start's error, and Close too.
TEST(S3DriverTest, WriterFailsWhenTheStartIsRefused) {
  FakeS3Server server(answering([](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.Method == "POST") return FakeResponse{403, {}, errorDocument("AccessDenied", "Access Denied")};
    return std::nullopt;
  }));
  blob::DriverPtr drv = open(server);
  Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter({}, "big", "", smallParts());
  ASSERT_TRUE(w.has_value());
  // The 40 bytes are more than one part, so this Write is still waiting for its bytes to be taken
  // when the start is refused. The upload thread then closes the read end with its error, which
  // wakes the Write and becomes its result.
  Status wrote = (*w)->Write(std::string(40, 'x'));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().message().starts_with("multipart init error: 403 AccessDenied: Access Denied"))
      << wrote.error().message();
  Status closed = (*w)->Close();
  ASSERT_FALSE(closed.has_value());
  // The upload thread gives the same error to the pipe and to the writer, so Write and Close
  // report the same text.
  EXPECT_EQ(closed.error().message(), wrote.error().message());
  EXPECT_FALSE(is(drv->NormalizeError(closed.error()), blob::ErrObjectNotFound));
  EXPECT_TRUE(server.requests("PUT").empty());
}

// A part answered with 500 while the writer streams: nothing is completed,
// the upload is aborted, and the failure reaches the caller.
TEST(S3DriverTest, WriterAbortsAfterAFailedPart) {
  FakeS3Server server(answering([](const RecordedRequest& r) -> std::optional<FakeResponse> {
    // The "&" ends the number, so part 2 matches and a part 20 would not.
    if (r.Method == "PUT" && r.Query().starts_with("partNumber=2&")) {
      return FakeResponse{500, {}, errorDocument("InternalError", "part refused")};
    }
    return std::nullopt;
  }));
  blob::DriverPtr drv = open(server);
  Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter({}, "big", "", smallParts());
  ASSERT_TRUE(w.has_value());
  Status wrote = ok();
  // Parts are sent while the writing goes on, so which Write first sees the failure depends on
  // timing, and the loop stops at whichever it is. The checks below therefore rest on Close, which
  // joins the upload thread and returns its error.
  for (int i = 0; i < 20 && wrote; ++i) wrote = (*w)->Write(std::string(8, 'x'));
  Status closed = (*w)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().message().starts_with("multipart upload error: 500 InternalError: part refused"))
      << closed.error().message();
  // The single DELETE is the abort of the started upload.
  EXPECT_EQ(server.requests("DELETE").size(), 1u);
  EXPECT_EQ(server.requests("POST").size(), 1u);  // the start only
}

// A writer whose context ends before Close stores nothing: a started
// multipart upload is aborted, a small object is never sent.
TEST(S3DriverTest, CancelledWriterStoresNothing) {
  // The two sizes lie on either side of the 16-byte part size: 5 bytes are still held back when
  // the context ends, while 40 bytes have already started a multipart upload.
  for (size_t size : {size_t{5}, size_t{40}}) {
    FakeS3Server server(answering());
    blob::DriverPtr drv = open(server);
    blob::CancelableContext ctx = blob::WithCancel({});
    Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter(ctx.ctx, "k", "", smallParts());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write(std::string(size, 'x')).has_value());
    // The cancel falls between a Write that succeeded and the Close. The writer's own context
    // derives from this one, so Close finds it ended and closes the pipe with that error instead
    // of a normal end, which would commit the object.
    ctx.cancel();
    Status closed = (*w)->Close();
    ASSERT_FALSE(closed.has_value()) << size;
    EXPECT_TRUE(is(closed.error(), ErrCanceled)) << closed.error().message();
    if (size < 16) {
      EXPECT_TRUE(server.requests().empty()) << size;
    } else {
      EXPECT_EQ(server.requests("DELETE").size(), 1u) << size;
      EXPECT_EQ(server.requests("POST").size(), 1u) << size;  // no completion
    }
  }
}

TEST(S3DriverTest, UnclosedWriterStoresNothing) {
  FakeS3Server server(answering());
  blob::DriverPtr drv = open(server);
  {
    // The writer lives only in this block. Its destructor cancels the context, closes the pipe
    // with an error and joins the upload thread, so the request counts below are final.
    Result<std::unique_ptr<blob::DriverWriter>> w = drv->NewTypedWriter({}, "k", "", smallParts());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write(std::string(40, 'x')).has_value());
  }
  EXPECT_EQ(server.requests("DELETE").size(), 1u);
  EXPECT_EQ(server.requests("POST").size(), 1u);
}

// Through the bucket: a digest that does not match what was written
// cancels the upload before it commits.
TEST(S3DriverTest, BucketWriterWithWrongDigestStoresNothing) {
  FakeS3Server server(answering());
  std::unique_ptr<blob::Bucket> bucket = blob::NewBucket(open(server));
  blob::WriterOptions opts = smallParts();
  opts.ContentType = "text/plain";
  opts.ContentMD5 = std::string(16, '\0');
  Result<std::unique_ptr<blob::Writer>> w = bucket->NewWriter({}, "k", opts);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // At 40 bytes the multipart upload starts before Close can compare the digest, so the mismatch
  // has to end in an abort and not just in a request that is never sent.
  ASSERT_TRUE((*w)->Write(std::string(40, 'x')).has_value());
  Status closed = (*w)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().message().find("did not match what was written"), std::string::npos)
      << closed.error().message();
  EXPECT_EQ(server.requests("POST").size(), 1u);  // started, never completed
  EXPECT_EQ(server.requests("DELETE").size(), 1u);
}

// The drivers' shared conformance suite, each driver over a fresh bucket
// held in memory behind a loopback server that answers as S3 does.
Result<blob::DriverPtr> openOverMemory() {
  // The lock keeps openings from several threads from growing the list at the same time. The list
  // holds pointers, so its growth does not move the servers, whose endpoints the drivers keep
  // using.
  static std::mutex mu;
  static std::vector<std::unique_ptr<testing::MemoryS3Server>> servers;  // outlive their drivers
  std::lock_guard lock(mu);
  servers.push_back(std::make_unique<testing::MemoryS3Server>("conformance"));
  S3Config c;
  // This has to be the bucket name given to the server above.
  c.Bucket = "conformance";
  c.Region = "us-east-1";
  c.Endpoint = servers.back()->endpoint();
  c.AccessKey = "ak";
  c.Secret = "sk";
  c.ForcePathStyle = true;
  return OpenS3Driver(c);
}

// Pairs the opener with the one expectation set for this driver, so the shared suite needs no S3
// code of its own.
blob::conformance::DriverHarness memoryHarness() {
  blob::conformance::DriverHarness h{"S3", openOverMemory};
  h.deleteOfMissingFails = false;  // S3 deletes are idempotent
  return h;
}

using blob::conformance::DriverConformanceTest;
// One harness value means that each test of the shared suite runs once for this driver.
INSTANTIATE_TEST_SUITE_P(S3, DriverConformanceTest, ::testing::Values(memoryHarness()),
                         blob::conformance::DriverHarnessName);

}  // namespace driver_test
}  // namespace qs::filesystem::s3
