// The S3 client over the real libcurl transport against a scripted
// loopback server: what goes on the wire, how answers are read, and the
// typed errors of failed answers and transports.

#include "framework/tools/filesystem/s3/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/tools/filesystem/s3/curl_transport.h"
#include "framework/tools/filesystem/s3/fake_s3_server_test_support.h"
#include "framework/tools/filesystem/s3/response_error.h"

namespace qs::filesystem::s3 {
namespace client_test {

using testing::errorDocument;
using testing::FakeResponse;
using testing::FakeS3Server;
using testing::RecordedRequest;

// Builds a path-style client, so every target the server records starts with "/files/". Without a
// transport the calls go through the process's shared libcurl client; a test that needs other
// limits passes its own. The secret is an unmistakable string so that a test can search the sent
// headers for it.
std::shared_ptr<S3> clientFor(const FakeS3Server& server, std::shared_ptr<HTTPClient> transport = nullptr) {
  auto c = std::make_shared<S3>();
  c->Client = std::move(transport);
  c->Bucket = "files";
  c->Region = "us-east-1";
  c->Endpoint = server.endpoint();
  c->AccessKey = "test-access";
  c->SecretKey = "test-secret-never-sent";
  c->UsePathStyle = true;
  return c;
}

// Runs one GET per case and checks how the status and body turn into an error. When the body is
// empty or is an "Error" document, the ResponseError stands alone; when the body cannot be read as
// one, the result joins the reader's failure with the ResponseError, in that order.
TEST(ClientErrorTest, FailedAnswersBecomeResponseErrors) {
  const std::string noSuchKey = errorDocument("NoSuchKey", "The specified key does not exist.");
  const std::string html = "<html><body><h1>502 Bad Gateway</h1><hr></body></html>";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string text;  // the whole text, or its start when `joined`
    bool joined;
    std::string code;
  };
  // The four bodies cover nothing to parse, a proper error document, markup that is not
  // well-formed XML (the unclosed hr element) and well-formed XML with the wrong root. Only the
  // proper document yields a code; the status and the raw body survive in each case.
  const std::vector<Case> cases = {
      {"empty body", 403, "", "403 S3ResponseError", false, ""},
      {"error document", 404, noSuchKey,
       "404 NoSuchKey: The specified key does not exist.\n(RAW: " + noSuchKey + ")", false, "NoSuchKey"},
      {"html page", 502, html, "XML syntax error", true, ""},
      {"another root", 500, "<Oops/>", "expected element type <Error> but have <Oops>", true, ""},
  };
  for (const Case& c : cases) {
    FakeS3Server server([&](const RecordedRequest&) { return FakeResponse{c.status, {}, c.body}; });
    Result<GetObjectResponse> got = clientFor(server)->GetObject({}, "k");
    ASSERT_FALSE(got.has_value()) << c.name;
    const Error& err = got.error();
    if (c.joined) {
      // Only the start is compared here, because the joined text goes on with the second error on
      // a new line.
      EXPECT_TRUE(err.message().starts_with(c.text)) << c.name << ": " << err.message();
      ASSERT_EQ(err.joined().size(), 2u) << c.name;
      // For the 502 page the second part reads "502 S3ResponseError", then the raw page in "(RAW:
      // ...)" on the next line. The status line has no code because none could be read.
      EXPECT_NE(err.message().find("\n" + std::to_string(c.status) + " S3ResponseError\n(RAW: " + c.body + ")"),
                std::string::npos)
          << c.name;
    } else {
      EXPECT_EQ(err.message(), c.text) << c.name;
    }
    // The lookup must find the ResponseError both when it is the error itself and when it sits
    // inside a join, so callers need not know which of the two they hold.
    const ResponseError* re = asResponseError(err);
    ASSERT_NE(re, nullptr) << c.name;
    EXPECT_EQ(re->Status, c.status) << c.name;
    EXPECT_EQ(re->Code, c.code) << c.name;
    EXPECT_EQ(re->Raw, c.body) << c.name;
  }
}

// Sends the same 403 document to a HEAD and to a DELETE. Only the DELETE can receive the body, so
// only there are the fields of the document filled.
TEST(ClientErrorTest, ErrorDocumentFields) {
  FakeS3Server server([](const RecordedRequest&) {
    return FakeResponse{403, {}, errorDocument("AccessDenied", "Access Denied")};
  });
  Result<HeadObjectResponse> got = clientFor(server)->HeadObject({}, "x");
  ASSERT_FALSE(got.has_value());
  // A HEAD answer has no body, whatever the server meant to send.
  EXPECT_EQ(got.error().message(), "403 S3ResponseError");

  // DeleteObject returns a plain Status, yet its error carries the same typed details as the calls
  // that return a value.
  Status del = clientFor(server)->DeleteObject({}, "x");
  ASSERT_FALSE(del.has_value());
  const ResponseError* re = asResponseError(del.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, "AccessDenied");
  EXPECT_EQ(re->Message, "Access Denied");
  EXPECT_EQ(re->RequestId, "req-1");
  EXPECT_EQ(re->Resource, "/files/x");
}

TEST(ClientTest, HeadReadsObjectHeaders) {
  FakeS3Server server([](const RecordedRequest&) {
    // A HEAD answer announces the size of the object without sending it, so a Content-Length of
    // 1234 beside an empty body is what a real answer looks like, and the client must not wait for
    // those bytes.
    return FakeResponse{200,
                        {{"Content-Length", "1234"},
                         {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                         {"ETag", "\"9b2cf535f27731c974343645a3985328\""},
                         {"Content-Type", "image/png"},
                         {"Cache-Control", "max-age=60"},
                         {"Content-Disposition", "inline"},
                         {"X-Amz-Meta-Original-Filename", "cat.png"},
                         {"x-amz-meta-owner", "me"}},
                        ""};
  });
  Result<HeadObjectResponse> head = clientFor(server)->HeadObject({}, "k");
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->ContentLength, 1234);
  // The quotes belong to the ETag and stay in place, so the value can be sent back or compared as
  // it is.
  EXPECT_EQ(head->ETag, "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(head->ContentType, "image/png");
  EXPECT_EQ(head->CacheControl, "max-age=60");
  EXPECT_EQ(head->ContentDisposition, "inline");
  EXPECT_EQ(head->LastModified, std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} + std::chrono::hours{7} +
                                    std::chrono::minutes{28});
  // The prefix is matched whatever its case and then cut off, and the rest is lower-cased:
  // "X-Amz-Meta-Original-Filename" becomes "original-filename". The value keeps its case.
  const std::map<std::string, std::string> meta{{"original-filename", "cat.png"}, {"owner", "me"}};
  EXPECT_EQ(head->Metadata, meta);

  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Method, "HEAD");
  EXPECT_EQ(sent[0].Target, "/files/k");
  // Asking for the identity encoding keeps the answer uncompressed, so lengths and bytes are those
  // of the stored object.
  EXPECT_EQ(sent[0].Header("Accept-Encoding"), "identity");
  // The signature covers this fixed word instead of a hash of the body, so the client need not
  // hash what it uploads.
  EXPECT_EQ(sent[0].Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_TRUE(sent[0].Header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=test-access/"));
  // The secret only derives the signing key, so it must not turn up in the value of any header
  // that went out.
  for (const auto& [name, value] : sent[0].Headers) {
    EXPECT_EQ(value.find("test-secret-never-sent"), std::string::npos) << name;
  }
}

// Headers that cannot be read do not fail the call. "12abc" must give 0 and not 12, so a number
// followed by other text counts as malformed as a whole.
TEST(ClientTest, UnreadableHeadersLeaveZeroValues) {
  FakeS3Server server([](const RecordedRequest&) {
    return FakeResponse{200, {{"Last-Modified", "yesterday"}, {"Content-Length", "12abc"}}, ""};
  });
  Result<HeadObjectResponse> head = clientFor(server)->HeadObject({}, "k");
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->LastModified, TimePoint{});
  EXPECT_EQ(head->ContentLength, 0);
}

// Dates the clock cannot hold, in a head, a listing and a copy answer, read
// as unknown; the rest of the answer is read as usual.
TEST(ClientTest, DatesOutsideTheClockReadAsUnknown) {
  // One handler serves three calls and tells them apart by method: HEAD gets a date header, PUT is
  // the copy and gets a copy result, and the remaining GET gets a listing.
  FakeS3Server server([](const RecordedRequest& r) {
    if (r.Method == "HEAD") return FakeResponse{200, {{"Last-Modified", "Mon, 02 Jan 1003 15:04:05 GMT"}}, ""};
    if (r.Method == "PUT") {
      // A date beyond the clock, then the same date cut after its seconds.
      const char* date = r.Path() == "/files/dst" ? "4018-10-12T17:50:30Z" : "4018-10-12T17:50:30.";
      return FakeResponse{200, {},
                          std::string("<CopyObjectResult><ETag>\"e\"</ETag><LastModified>") + date +
                              "</LastModified></CopyObjectResult>"};
    }
    return FakeResponse{200, {},
                        "<ListBucketResult><Contents><Key>a</Key><LastModified>0001-01-01T00:00:00Z</LastModified>"
                        "<Size>1</Size></Contents></ListBucketResult>"};
  });
  auto client = clientFor(server);
  Result<HeadObjectResponse> head = client->HeadObject({}, "k");
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->LastModified, TimePoint{});
  Result<ListObjectsResponse> listed = client->ListObjects({}, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->Contents.size(), 1u);
  // The size stands after the date in the document, so reading 1 here shows that parsing went on
  // past the date.
  EXPECT_EQ(listed->Contents[0].Size, 1);
  EXPECT_EQ(listed->Contents[0].LastModified, TimePoint{});
  Result<CopyObjectResponse> copied = client->CopyObject({}, "src", "dst");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->LastModified, TimePoint{});
  // A well-formed date out of range is read as unknown, but a malformed one in an XML answer fails
  // the whole call. This differs from a header date, where unreadable text also gives the zero
  // value.
  Result<CopyObjectResponse> cut = client->CopyObject({}, "src", "cut");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().message().find("invalid time"), std::string::npos) << cut.error().message();
}

// A body larger than the transport's buffer streams through pauses, and
// the request options reach the wire.
TEST(ClientTest, GetStreamsTheBody) {
  // The 17 extra bytes make a length of 3145745, which is no multiple of the 7000-byte read
  // buffer, so the end of the body does not fall on a full read.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a chunk that is lost,
  // doubled or out of order shows up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 7);
  FakeS3Server server([&](const RecordedRequest&) {
    return FakeResponse{206, {{"Content-Range", "bytes 0-99/5000"}, {"Content-Type", "application/zip"}}, content};
  });
  // The null option checks that empty functions are skipped instead of called. The second one sets
  // a header before the request is signed.
  Result<GetObjectResponse> got =
      clientFor(server)->GetObject({}, "dir/a b.zip", {nullptr, [](Request& r) { r.Header.Set("Range", "bytes=0-"); }});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ContentRange, "bytes 0-99/5000");
  EXPECT_EQ(got->ContentType, "application/zip");
  std::string read;
  char buf[7000];
  // Reads may return fewer bytes than asked for; only a count of 0 means the end of the body,
  // while a broken transfer arrives as an error.
  for (;;) {
    Result<size_t> n = got->Body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    read.append(buf, *n);
    if (read.size() < 1024 * 1024) std::this_thread::yield();
  }
  // Comparing inside EXPECT_TRUE prints just the size on failure, not two strings of 3 MiB.
  EXPECT_TRUE(read == content) << read.size();
  EXPECT_TRUE(got->Body->Close().has_value());
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The space is escaped as "%20", while the slash stays a separator of the path.
  EXPECT_EQ(sent[0].Target, "/files/dir/a%20b.zip");
  EXPECT_EQ(sent[0].Header("Range"), "bytes=0-");
}

TEST(ClientTest, ListObjectsReadsTheListing) {
  // Besides the plain fields, the document holds a namespace, escaped characters in the key and
  // the ETag, a fraction of a second, and an unknown nested element that must be skipped without
  // disturbing its neighbours.
  const std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>files</Name><Prefix>a/</Prefix><Delimiter>/</Delimiter><MaxKeys>2</MaxKeys>"
      "<KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>tok+/=</NextContinuationToken>"
      "<Contents><Key>a/1 &amp; 2</Key><LastModified>2024-01-02T03:04:05.500Z</LastModified>"
      "<ETag>&quot;abc&quot;</ETag><Size>42</Size><StorageClass>STANDARD</StorageClass>"
      "<Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner><Unknown><Deep/></Unknown></Contents>"
      "<CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes>"
      "</ListBucketResult>";
  FakeS3Server server([&](const RecordedRequest&) { return FakeResponse{200, {}, listing}; });
  ListParams params;
  params.Prefix = "a/";
  params.Delimiter = "/";
  params.MaxKeys = 2;
  params.ContinuationToken = "prev tok";
  Result<ListObjectsResponse> got = clientFor(server)->ListObjects({}, params);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Name, "files");
  EXPECT_EQ(got->NextContinuationToken, "tok+/=");
  EXPECT_TRUE(got->IsTruncated);
  EXPECT_EQ(got->KeyCount, 2);
  EXPECT_EQ(got->MaxKeys, 2);
  ASSERT_EQ(got->Contents.size(), 1u);
  EXPECT_EQ(got->Contents[0].Key, "a/1 & 2");
  EXPECT_EQ(got->Contents[0].ETag, "\"abc\"");
  EXPECT_EQ(got->Contents[0].Size, 42);
  EXPECT_EQ(got->Contents[0].Owner.ID, "o1");
  // The 5500 milliseconds are the seconds and the fraction together: 03:04 plus 5.5 s is
  // 03:04:05.500.
  EXPECT_EQ(got->Contents[0].LastModified,
            std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{3} +
                std::chrono::minutes{4} + std::chrono::milliseconds{5500});
  ASSERT_EQ(got->CommonPrefixes.size(), 1u);
  EXPECT_EQ(got->CommonPrefixes[0].Prefix, "a/b/");
  // The listing addresses the bucket itself, hence the empty key after "/files/". The parameters
  // stand in name order and in form encoding, where a space becomes "+" and a slash "%2F"; those
  // left unset, such as the start-after key, are not sent.
  EXPECT_EQ(server.requests()[0].Target,
            "/files/?continuation-token=prev+tok&delimiter=%2F&list-type=2&max-keys=2&prefix=a%2F");
}

// Every answer here has status 200, so the failure must come from reading the document. A document
// cut off in the middle fails instead of giving a short listing, and a DOCTYPE is refused, which
// leaves no way to declare entities.
TEST(ClientTest, ListingAnswersThatAreNotListings) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "XML document is empty"},
      {"<Other/>", "expected element type <ListBucketResult> but have <Other>"},
      {"<ListBucketResult><Contents><Key>a</Key>", "unexpected end of document"},
      {"<ListBucketResult><KeyCount>two</KeyCount></ListBucketResult>", "invalid integer"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><ListBucketResult/>", "DOCTYPE"},
  };
  for (const Case& c : cases) {
    FakeS3Server server([&](const RecordedRequest&) { return FakeResponse{200, {}, c.body}; });
    Result<ListObjectsResponse> got = clientFor(server)->ListObjects({}, {});
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

TEST(ClientTest, CopyObjectSendsTheEncodedSource) {
  FakeS3Server server([](const RecordedRequest& r) {
    // Status 200 alone does not make a copy succeed: the answer to "bad" is not XML, so that call
    // must fail.
    if (r.Path() == "/files/bad") return FakeResponse{200, {}, "not xml"};
    return FakeResponse{200, {},
                        "<CopyObjectResult><ETag>\"e\"</ETag><LastModified>2024-01-02T03:04:05Z</LastModified>"
                        "</CopyObjectResult>"};
  });
  auto client = clientFor(server);
  Result<CopyObjectResponse> copied = client->CopyObject({}, "//src/a b+c@d.txt", "dst/x.txt");
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->ETag, "\"e\"");
  EXPECT_FALSE(client->CopyObject({}, "src", "bad").has_value());
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "PUT");
  EXPECT_EQ(sent[0].Target, "/files/dst/x.txt");
  EXPECT_EQ(sent[0].Header("x-amz-copy-source"), "files%2Fsrc%2Fa%20b+c@d.txt");
  EXPECT_EQ(sent[0].Header("Content-Length"), "0");
  // The Authorization header lists the signed headers, so finding the name there shows that the
  // copy source was set before signing and is covered by the signature.
  EXPECT_NE(sent[0].Header("Authorization").find("x-amz-copy-source"), std::string::npos);
}

TEST(ClientTest, DeleteAndPut) {
  // DELETE is answered with 204 and PUT with 200; both count as success, as neither call needs a
  // body in the answer.
  FakeS3Server server([](const RecordedRequest& r) { return FakeResponse{r.Method == "DELETE" ? 204 : 200, {}, ""}; });
  auto client = clientFor(server);
  EXPECT_TRUE(client->DeleteObject({}, "a/../b").has_value());
  EXPECT_TRUE(client->PutObject({}, "k", "hello", {[](Request& r) { r.Header.Set("Content-Type", "text/plain"); }})
                  .has_value());
  const std::vector<RecordedRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "DELETE");
  EXPECT_EQ(sent[0].Target, "/files/a/../b");  // sent as written, never resolved
  EXPECT_EQ(sent[1].Method, "PUT");
  EXPECT_EQ(sent[1].Body, "hello");
  EXPECT_EQ(sent[1].Header("Content-Length"), "5");
  EXPECT_EQ(sent[1].Header("Content-Type"), "text/plain");
  // With an Expect header the transfer could wait for an interim answer before sending the body,
  // so the transport must suppress it.
  EXPECT_FALSE(sent[1].HasHeader("Expect"));
}

// "%zz" has no two hex digits after the percent sign, so building the URL fails and the error
// returns before the transport is used. The empty request list proves it.
TEST(ClientTest, BadKeyFailsBeforeSending) {
  FakeS3Server server([](const RecordedRequest&) { return FakeResponse{}; });
  EXPECT_FALSE(clientFor(server)->GetObject({}, "%zz").has_value());
  EXPECT_TRUE(server.requests().empty());
}

// No call waits forever: the context's cancellation and deadline and the
// transport's stall limit each end a request to a server that never
// answers.
TEST(ClientTransportTest, RequestsEndWithTheirContextOrAStall) {
  FakeS3Server server([](const RecordedRequest&) { return FakeResponse::hang(); });

  std::stop_source stop;
  // HeadObject blocks the test's own thread, so the stop has to come from a second one, after a
  // pause that lets the request get under way.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  Result<HeadObjectResponse> cancelled = clientFor(server)->HeadObject(blob::Context(stop.get_token(), std::nullopt), "k");
  // The thread is joined before the first assertion, because a failing ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled)) << cancelled.error().message();

  // The deadline has its own error value, so callers can tell running out of time from being
  // cancelled.
  const blob::Context shortLived = blob::Context::WithTimeout({}, std::chrono::milliseconds(100));
  Result<HeadObjectResponse> late = clientFor(server)->HeadObject(shortLived, "k");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded)) << late.error().message();

  // This call has neither a deadline nor a stop token, so only the stall limit can end it. The
  // limit belongs to the transport, hence a client of its own instead of the shared one.
  CurlOptions impatient;
  impatient.StallTimeout = std::chrono::milliseconds(150);
  Result<HeadObjectResponse> stalled = clientFor(server, NewCurlClient(impatient))->HeadObject({}, "k");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().message().find("no data moved"), std::string::npos) << stalled.error().message();
}

TEST(ClientTransportTest, ConnectionRefused) {
  int port = 0;
  { FakeS3Server gone([](const RecordedRequest&) { return FakeResponse{}; }); port = gone.port(); }
  S3 client;
  client.Bucket = "files";
  client.Region = "r";
  client.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  client.UsePathStyle = true;
  Result<HeadObjectResponse> got = client.HeadObject({}, "k");
  ASSERT_FALSE(got.has_value());
  // Transport failures name the method and the quoted URL first, which tells the reader of a log
  // which request failed.
  EXPECT_TRUE(got.error().message().starts_with("HEAD \"http://127.0.0.1:")) << got.error().message();
  // No answer arrived, so there is no status to report and the error must not pass for a
  // ResponseError.
  EXPECT_EQ(asResponseError(got.error()), nullptr);
}

}  // namespace client_test
}  // namespace qs::filesystem::s3
