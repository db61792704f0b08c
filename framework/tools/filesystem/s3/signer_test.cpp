// Request signing and addressing: the published Signature Version 4
// example vectors, the canonical forms our requests produce, and the URLs
// of keys.

#include "framework/tools/filesystem/s3/signer.h"

#include <gtest/gtest.h>

#include "framework/tools/filesystem/s3/client.h"
#include "framework/tools/filesystem/s3/escape.h"

namespace qs::filesystem::s3 {
namespace signer_test {

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The published "GET object" example: a ranged GET of /test.txt from
// examplebucket, signed on 2013-05-24 in us-east-1. It signs a Range
// header, which our requests never do, so its headers are given as the
// example lists them and the rest is computed by our functions.
TEST(SignerTest, PublishedGetObjectExample) {
  CanonicalHeaders headers;
  headers.Canonical =
      "host:examplebucket.s3.amazonaws.com\n"
      "range:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n";
  headers.Signed = "host;range;x-amz-content-sha256;x-amz-date";

  const std::string canonical = canonicalRequest("GET", "/test.txt", "", headers, kEmptySha256);
  EXPECT_EQ(canonical,
            "GET\n"
            "/test.txt\n"
            "\n"
            "host:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n"
            "\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const std::string scope = credentialScope("20130524", "us-east-1");
  EXPECT_EQ(scope, "20130524/us-east-1/s3/aws4_request");
  const std::string toSign = stringToSign("20130524T000000Z", scope, canonical);
  EXPECT_EQ(toSign,
            "AWS4-HMAC-SHA256\n"
            "20130524T000000Z\n"
            "20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signature(kSecretKey, "20130524", "us-east-1", toSign),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The same example request as our signer builds it: the Range header is
// not signed, the rest is in its place.
TEST(SignerTest, CanonicalRequestOfTheExampleRequest) {
  Request req;
  req.Method = "GET";
  req.URL = "https://examplebucket.s3.amazonaws.com/test.txt";
  req.Header.Set("Range", "bytes=0-9");
  req.Header.Set("x-amz-content-sha256", std::string(kEmptySha256));
  req.Header.Set("x-amz-date", "20130524T000000Z");
  signRequest(req, {kAccessKey, kSecretKey, "us-east-1"});

  EXPECT_EQ(req.Header.Get("host"), "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(req.Header.Get("Accept-Encoding"), "identity");
  const CanonicalHeaders headers = canonicalAndSignedHeaders(req.Header);
  EXPECT_EQ(headers.Signed, "host;x-amz-content-sha256;x-amz-date");
  const std::string canonical = canonicalRequest("GET", "/test.txt", "", headers, kEmptySha256);
  const std::string toSign = stringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request", canonical);
  EXPECT_EQ(req.Header.Get("authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                signature(kSecretKey, "20130524", "us-east-1", toSign));
}

// The published "GET bucket" (list objects) example signs only headers our
// signer signs, so the whole signature comes from signRequest.
TEST(SignerTest, PublishedListObjectsExampleEndToEnd) {
  Request req;
  req.Method = "GET";
  req.URL = "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J";
  req.Header.Set("x-amz-content-sha256", std::string(kEmptySha256));
  req.Header.Set("x-amz-date", "20130524T000000Z");
  signRequest(req, {kAccessKey, kSecretKey, "us-east-1"});
  EXPECT_EQ(req.Header.Get("authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SignerTest, UnsignedPayloadAndFixedDateAreStable) {
  auto make = [] {
    Request req;
    req.Method = "PUT";
    req.URL = "http://127.0.0.1:9000/files/a%20b/c.txt";
    req.Body = "payload is never hashed";
    req.Header.Set("x-amz-date", "20240102T030405Z");
    req.Header.Set("Content-Type", "text/plain");
    req.Header.Set("x-amz-meta-note", "  a   b  ");
    return req;
  };
  Request a = make();
  Request b = make();
  b.Body = "another body, same signature";
  signRequest(a, {"ak", "sk", "eu-west-1"});
  signRequest(b, {"ak", "sk", "eu-west-1"});
  EXPECT_EQ(a.Header.Get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(a.Header.Get("host"), "127.0.0.1:9000");
  EXPECT_EQ(a.Header.Get("authorization"), b.Header.Get("authorization"));
  EXPECT_NE(a.Header.Get("authorization").find("Credential=ak/20240102/eu-west-1/s3/aws4_request, "
                                               "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                                               "x-amz-meta-note, Signature="),
            std::string::npos);
  EXPECT_EQ(a.Header.Get("authorization").find("sk"), std::string::npos);

  const CanonicalHeaders headers = canonicalAndSignedHeaders(a.Header);
  EXPECT_EQ(headers.Canonical,
            "content-type:text/plain\n"
            "host:127.0.0.1:9000\n"
            "x-amz-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-amz-date:20240102T030405Z\n"
            "x-amz-meta-note:a b\n");
}

TEST(SignerTest, MissingOrUnreadableDateIsNow) {
  for (std::string date : {"", "2024-01-02T03:04:05Z"}) {
    Request req;
    req.Method = "GET";
    req.URL = "https://files.example.test/k";
    if (!date.empty()) req.Header.Set("x-amz-date", date);
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    signRequest(req, {"ak", "sk", "r"});
    std::optional<std::chrono::system_clock::time_point> when = parseAmzDate(req.Header.Get("x-amz-date"));
    ASSERT_TRUE(when.has_value()) << req.Header.Get("x-amz-date");
    EXPECT_GE(*when, before);
    EXPECT_EQ(req.Header.Values("x-amz-date").size(), 1u);
  }
}

TEST(SignerTest, CanonicalQuery) {
  struct Case {
    std::string raw;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"uploads", "uploads="},
      {"prefix=a+b&list-type=2", "list-type=2&prefix=a%20b"},
      {"uploadId=x%2Fy&partNumber=3", "partNumber=3&uploadId=x%2Fy"},
      {"b=2&a=1&&a=0", "a=1&a=0&b=2"},
      {"k=%E2%82%AC", "k=%E2%82%AC"},
  };
  for (const Case& c : cases) {
    const std::string canonical = canonicalRequest("GET", "/", c.raw, {}, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(canonical, "GET\n/\n" + c.canonical + "\n\n\nUNSIGNED-PAYLOAD") << c.raw;
  }
}

TEST(EscapeTest, Encodings) {
  EXPECT_EQ(escape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(escape("a b/€"), "a%20b%2F%E2%82%AC");
  EXPECT_EQ(escapePath("/a b//c"), "/a%20b//c");
  EXPECT_EQ(escapePathSegment("files/a b$&+:=@"), "files%2Fa%20b$&+:=@");
  EXPECT_EQ(unescapePath("a%41+b"), "aA+b");
  EXPECT_EQ(unescapePath("a%4"), std::nullopt);
}

TEST(ListParamsTest, Encode) {
  EXPECT_EQ(ListParams{}.Encode(), "list-type=2");
  ListParams all;
  all.ContinuationToken = "tok/1";
  all.Delimiter = "/";
  all.Prefix = "a b";
  all.EncodingType = "url";
  all.StartAfter = "s";
  all.MaxKeys = 7;
  all.FetchOwner = true;
  EXPECT_EQ(all.Encode(),
            "continuation-token=tok%2F1&delimiter=%2F&encoding-type=url&fetch-owner=true&list-type=2&max-keys=7&"
            "prefix=a+b&start-after=s");
  ListParams none;
  none.MaxKeys = -1;
  EXPECT_EQ(none.Encode(), "list-type=2");
}

TEST(ClientURLTest, Addresses) {
  struct Case {
    std::string endpoint;
    bool pathStyle;
    std::string path;
    std::string url;  // "" = fails
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/", true, "a b/c.txt", "http://127.0.0.1:9000/files/a%20b/c.txt"},
      {"127.0.0.1:9000/", true, "a b/c.txt", "https://127.0.0.1:9000/files/a%20b/c.txt"},
      {"https://s3.example.test//", true, "x", "https://s3.example.test/files/x"},
      {"https://s3.example.test", true, "/x", "https://s3.example.test/files/x"},
      {"https://s3.example.test", true, "a//b", "https://s3.example.test/files/a//b"},
      {"https://s3.example.test", true, "a?b", "https://s3.example.test/files/a?b"},
      {"https://s3.example.test", true, "a#b", "https://s3.example.test/files/a#b"},
      {"https://s3.example.test", true, "%41", "https://s3.example.test/files/A"},
      {"https://s3.example.test", true, "%zz", ""},
      {"https://s3.example.test", true, "\xC3\xA9t\xC3\xA9", "https://s3.example.test/files/%C3%A9t%C3%A9"},
      {"https://s3.example.test", true, "?list-type=2", "https://s3.example.test/files/?list-type=2"},
      {"https://s3.example.test", false, "?list-type=2", "https://files.s3.example.test/?list-type=2"},
      {"s3.example.test", false, "dir/k.txt", "https://files.s3.example.test/dir/k.txt"},
      {"http://s3.example.test:8080", false, "k?uploads", "http://files.s3.example.test:8080/k?uploads"},
  };
  for (const Case& c : cases) {
    S3 client;
    client.Bucket = "files";
    client.Endpoint = c.endpoint;
    client.UsePathStyle = c.pathStyle;
    Result<std::string> url = client.URL(c.path);
    if (c.url.empty()) {
      EXPECT_FALSE(url.has_value()) << c.path;
    } else {
      ASSERT_TRUE(url.has_value()) << c.path << ": " << url.error().message();
      EXPECT_EQ(*url, c.url) << c.endpoint << " " << c.path;
    }
  }
}

// The canonical URI matches what goes on the wire, byte for byte, for a
// key with non-ASCII characters and blanks.
TEST(ClientURLTest, CanonicalURIMatchesTheWirePath) {
  S3 client;
  client.Bucket = "files";
  client.Endpoint = "http://127.0.0.1:1";
  client.UsePathStyle = true;
  Result<Request> req = client.NewRequest({}, "GET", "d\xC3\xA9j\xC3\xA0 vu/x");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->URL, "http://127.0.0.1:1/files/d%C3%A9j%C3%A0%20vu/x");
  req->Header.Set("x-amz-date", "20240102T030405Z");
  signRequest(*req, {"ak", "sk", "r"});
  const std::string canonical =
      canonicalRequest("GET", "/files/d\xC3\xA9j\xC3\xA0 vu/x", "", canonicalAndSignedHeaders(req->Header),
                       "UNSIGNED-PAYLOAD");
  EXPECT_NE(canonical.find("\n/files/d%C3%A9j%C3%A0%20vu/x\n"), std::string::npos);
  EXPECT_NE(req->Header.Get("authorization").find(
                signature("sk", "20240102", "r",
                          stringToSign("20240102T030405Z", "20240102/r/s3/aws4_request", canonical))),
            std::string::npos);
}

}  // namespace signer_test
}  // namespace qs::filesystem::s3
