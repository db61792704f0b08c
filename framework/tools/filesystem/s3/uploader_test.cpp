// The uploader against a scripted loopback server: single PUT or multipart
// by size, the parts and the completion document, and the abort after any
// failure.

#include "framework/tools/filesystem/s3/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "framework/tools/filesystem/s3/fake_s3_server_test_support.h"
#include "framework/tools/filesystem/s3/response_error.h"

namespace qs::filesystem::s3 {
namespace uploader_test {

using testing::errorDocument;
using testing::FakeResponse;
using testing::FakeS3Server;
using testing::RecordedRequest;

// Bytes served in reads of at most `chunk` bytes, optionally failing once
// `failAt` bytes have been read.
class ScriptedPayload : public ByteReader {
 public:
  // The default chunk of 3 makes reads come back short, so a 16-byte part needs at least six of
  // them; a failAt of npos is never reached.
  explicit ScriptedPayload(std::string bytes, size_t chunk = 3, size_t failAt = std::string::npos)
      : bytes_(std::move(bytes)), chunk_(chunk), failAt_(failAt) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Tested before the copy, so the bytes ahead of failAt are still delivered and later reads go
    // on failing. With failAt 5 and chunk 3 the reads give 3 bytes, 2 bytes, then the error.
    if (off_ >= failAt_) return fail("payload read failed");
    // The smallest of four limits wins; once the bytes are used up the third one is 0, and a read
    // of 0 bytes marks the end of the payload.
    const size_t n = std::min({buf.size(), chunk_, bytes_.size() - off_, failAt_ - off_});
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t failAt_;
  size_t off_ = 0;
};

// The letters a to z over and over. The pattern repeats after 26 bytes, not after 16, so
// neighbouring parts of 16 bytes differ and a swapped pair shows up in a comparison.
std::string numbered(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A multipart-capable server script with switches for its faults.
struct Script {
  // Holds a slash and a space on purpose, so the targets show whether the id was escaped for the
  // query.
  std::string uploadId = "up/1 x";
  int initStatus = 200;
  int failPart = 0;  // part number answered with 500
  int slowPart = 0;  // part number answered last
  // Parts after the first get no answer, while part 1 is still answered.
  bool hangParts = false;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};

  // The 11 is the length of "partNumber=". stoi stops at the first character that is no digit, so
  // "partNumber=3&uploadId=x" gives 3; a query without the key gives 0.
  static int partNumber(const RecordedRequest& r) {
    const std::string q = r.Query();
    const size_t at = q.find("partNumber=");
    return at == std::string::npos ? 0 : std::stoi(q.substr(at + 11));
  }

  // The order of the tests matters: the start is a POST too and must be told apart before the
  // general POST, which stands for the completion, and a PUT that carries no part number falls
  // through to the last line as a single PUT.
  FakeResponse operator()(const RecordedRequest& r) {
    const std::string q = r.Query();
    if (r.Method == "POST" && q == "uploads") {
      if (initStatus != 200) return {initStatus, {}, errorDocument("AccessDenied", "Access Denied")};
      return {200, {}, "<InitiateMultipartUploadResult><Bucket>files</Bucket><Key>k</Key><UploadId>" + uploadId +
                           "</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.Method == "PUT" && q.starts_with("partNumber=")) {
      const int n = partNumber(r);
      const int now = ++inFlight;
      // Raises maxInFlight to now unless another request has already put it higher. A failed
      // exchange reloads seen, so the loop ends as soon as the stored maximum is no smaller than
      // now.
      for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
      }
      if (hangParts && n > 1) {
        --inFlight;
        return FakeResponse::hang();
      }
      if (n == slowPart) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Counted down before the answer goes out. Otherwise the uploader could send its next part
      // while this one still counted, and the maximum would exceed the real number in flight.
      --inFlight;
      if (n == failPart) return {500, {}, errorDocument("InternalError", "boom")};
      return {200, {{"ETag", "\"etag-" + std::to_string(n) + "\""}}, ""};
    }
    if (r.Method == "POST") return {200, {}, "<CompleteMultipartUploadResult/>"};
    if (r.Method == "DELETE") return {204, {}, ""};
    return {200, {{"ETag", "\"single\""}}, ""};
  }
};

// One server, its script and a client pointed at it. The order of the members matters: the
// server's handler uses script, and the client's initializer asks the server for its endpoint. The
// handler holds this, so a Fixture must stay where it was built.
struct Fixture {
  Script script;
  FakeS3Server server{[this](const RecordedRequest& r) { return script(r); }};
  std::shared_ptr<S3> client = [this] {
    auto c = std::make_shared<S3>();
    c->Bucket = "files";
    c->Region = "us-east-1";
    c->Endpoint = server.endpoint();
    c->AccessKey = "ak";
    c->SecretKey = "sk";
    c->UsePathStyle = true;
    return c;
  }();

  // The tiny default part size lets payloads of a few dozen bytes go up in several parts; a
  // concurrency of 0 selects the uploader's own default.
  std::unique_ptr<Uploader> uploader(ByteReader* payload, int64_t partSize = 16, int concurrency = 0) {
    auto u = std::make_unique<Uploader>();
    u->S3 = client;
    u->Payload = payload;
    u->Key = "k";
    u->MinPartSize = partSize;
    u->MaxConcurrency = concurrency;
    return u;
  }
};

TEST(UploaderTest, SingleOrMultipartBySize) {
  struct Case {
    size_t size;
    std::vector<size_t> parts;  // empty: a single PUT
  };
  // The sizes sit around the part size of 16: 15 bytes stay a single PUT, 16 fill one part exactly
  // and already go multipart with no empty part behind, and 40 split into 16, 16 and 8.
  const std::vector<Case> cases = {{0, {}}, {15, {}}, {16, {16}}, {17, {16, 1}}, {40, {16, 16, 8}}};
  for (const Case& c : cases) {
    Fixture f;
    ScriptedPayload payload(numbered(c.size));
    std::unique_ptr<Uploader> u = f.uploader(&payload);
    ASSERT_TRUE(u->Upload({}).has_value()) << c.size;
    const std::vector<RecordedRequest> sent = f.server.requests();
    if (c.parts.empty()) {
      ASSERT_EQ(sent.size(), 1u) << c.size;
      EXPECT_EQ(sent[0].Method, "PUT");
      EXPECT_EQ(sent[0].Target, "/files/k");
      EXPECT_EQ(sent[0].Body, numbered(c.size));
      EXPECT_EQ(sent[0].Header("Content-Length"), std::to_string(c.size));
      continue;
    }
    const std::vector<RecordedRequest> puts = f.server.requests("PUT");
    ASSERT_EQ(puts.size(), c.parts.size()) << c.size;
    // Filled with a character that numbered() does not produce, so a part that never arrived
    // leaves a visible gap.
    std::string joined(c.size, '?');
    for (const RecordedRequest& p : puts) {
      const int n = Script::partNumber(p);
      ASSERT_GE(n, 1);
      ASSERT_LE(static_cast<size_t>(n), c.parts.size());
      EXPECT_EQ(p.Body.size(), c.parts[n - 1]) << "part " << n;
      EXPECT_EQ(p.Target, "/files/k?partNumber=" + std::to_string(n) + "&uploadId=up%2F1+x");
      // Parts may arrive in any order, so the place comes from the number: part 3 goes to offset
      // (3 - 1) * 16 = 32.
      joined.replace(static_cast<size_t>(n - 1) * 16, p.Body.size(), p.Body);
    }
    EXPECT_EQ(joined, numbered(c.size));
    const std::vector<RecordedRequest> posts = f.server.requests("POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].Target, "/files/k?uploads");
    EXPECT_EQ(posts[1].Target, "/files/k?uploadId=up%2F1+x");
    EXPECT_TRUE(f.server.requests("DELETE").empty());
  }
}

TEST(UploaderTest, CompletionListsPartsInOrder) {
  Fixture f;
  // Part 1 of the three is answered about 300 ms late, so it normally finishes after parts 2 and
  // 3. The completion document must then be put in order by number, not by finish.
  f.script.slowPart = 1;
  ScriptedPayload payload(numbered(12));
  std::unique_ptr<Uploader> u = f.uploader(&payload, 4);
  ASSERT_TRUE(u->Upload({}).has_value());
  const std::vector<RecordedRequest> posts = f.server.requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  // The quotes belong to the ETag and are sent back with it, escaped as character references.
  EXPECT_EQ(posts[1].Body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>"
            "<Part><ETag>&#34;etag-1&#34;</ETag><PartNumber>1</PartNumber></Part>"
            "<Part><ETag>&#34;etag-2&#34;</ETag><PartNumber>2</PartNumber></Part>"
            "<Part><ETag>&#34;etag-3&#34;</ETag><PartNumber>3</PartNumber></Part>"
            "</CompleteMultipartUpload>");

  // Once completed, the uploader refuses a second use and sends nothing.
  const size_t before = f.server.requests().size();
  Status again = u->Upload({});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "the Uploader has been already used");
  EXPECT_EQ(f.server.requests().size(), before);
}

TEST(UploaderTest, PartsInFlightStayWithinTheLimit) {
  for (int limit : {1, 3}) {
    Fixture f;
    // 64 bytes in parts of 4 make 16 parts, well above both limits.
    ScriptedPayload payload(numbered(64));
    std::unique_ptr<Uploader> u = f.uploader(&payload, 4, limit);
    ASSERT_TRUE(u->Upload({}).has_value());
    EXPECT_EQ(f.server.requests("PUT").size(), 16u);
    // An upper bound only, since scheduling may keep the tasks from ever reaching the limit
    // together.
    EXPECT_LE(f.script.maxInFlight.load(), limit);
  }
}

TEST(UploaderTest, HeadersOfSingleAndMultipartRequests) {
  // Sixteen raw bytes, 1 to 16, with the length given explicitly; the header below must carry them
  // in base64.
  const std::string md5 = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  const RequestOptions opts{[](Request& r) { r.Header.Set("Content-Type", "text/plain"); }};
  {
    Fixture f;
    ScriptedPayload payload("small");
    std::unique_ptr<Uploader> u = f.uploader(&payload);
    u->Metadata = {{"owner", "me"}};
    u->ContentMD5 = md5;
    ASSERT_TRUE(u->Upload({}, opts).has_value());
    const RecordedRequest put = f.server.requests()[0];
    EXPECT_EQ(put.Header("x-amz-meta-owner"), "me");
    EXPECT_EQ(put.Header("Content-MD5"), "AQIDBAUGBwgJCgsMDQ4PEA==");
    EXPECT_EQ(put.Header("Content-Type"), "text/plain");
  }
  {
    Fixture f;
    // 20 bytes at a part size of 16 give four requests to look at: the start, two parts and the
    // completion.
    ScriptedPayload payload(numbered(20));
    std::unique_ptr<Uploader> u = f.uploader(&payload);
    u->Metadata = {{"owner", "me"}};
    u->ContentMD5 = md5;
    ASSERT_TRUE(u->Upload({}, opts).has_value());
    for (const RecordedRequest& r : f.server.requests()) {
      // A digest of the whole object would make the server refuse a part.
      EXPECT_FALSE(r.HasHeader("Content-MD5")) << r.Method << " " << r.Target;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain") << r.Target;
      // Metadata belongs to the object and is given once, at the start; parts and completion must
      // go without it.
      EXPECT_EQ(r.HasHeader("x-amz-meta-owner"), r.Target == "/files/k?uploads") << r.Target;
    }
  }
}

TEST(UploaderTest, FailedPartAbortsOnce) {
  Fixture f;
  f.script.failPart = 2;
  ScriptedPayload payload(numbered(40));
  std::unique_ptr<Uploader> u = f.uploader(&payload, 4);
  Status st = u->Upload({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("multipart upload error: 500 InternalError: boom\n(RAW: "))
      << st.error().message();
  // The server's answer must still be reachable through the "multipart upload error" wrapping, so
  // callers can act on its status.
  const ResponseError* re = asResponseError(st.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status, 500);
  // The other tasks read and upload the rest of the payload, then one abort.
  EXPECT_EQ(f.server.requests("PUT").size(), 10u);
  const std::vector<RecordedRequest> deletes = f.server.requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Target, "/files/k?uploadId=up%2F1+x");
  EXPECT_EQ(f.server.requests("POST").size(), 1u);  // the start, no completion
}

TEST(UploaderTest, RefusedStartAbortsNothing) {
  Fixture f;
  f.script.initStatus = 403;
  ScriptedPayload payload(numbered(40));
  std::unique_ptr<Uploader> u = f.uploader(&payload);
  Status st = u->Upload({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("multipart init error: 403 AccessDenied: Access Denied"))
      << st.error().message();
  // The refused start gave no upload id, so there is nothing to abort and the one request is the
  // start itself.
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(UploaderTest, PayloadFailures) {
  {
    // Before anything is sent: the read failure as it is.
    Fixture f;
    // Fails after 5 bytes, inside the first part of 16, when the uploader cannot yet know whether
    // it needs a multipart upload.
    ScriptedPayload payload(numbered(40), 3, 5);
    std::unique_ptr<Uploader> u = f.uploader(&payload);
    Status st = u->Upload({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "payload read failed");
    EXPECT_TRUE(f.server.requests().empty());
  }
  {
    // After the start: wrapped, and the upload is aborted.
    Fixture f;
    // Fails after 20 bytes: the first part of 16 is complete, which starts the multipart upload,
    // and the second breaks off after 4 bytes.
    ScriptedPayload payload(numbered(40), 3, 20);
    std::unique_ptr<Uploader> u = f.uploader(&payload);
    Status st = u->Upload({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "multipart upload error: payload read failed");
    EXPECT_EQ(f.server.requests("DELETE").size(), 1u);
  }
}

TEST(UploaderTest, ValidationBeforeAnyRequest) {
  Fixture f;
  ScriptedPayload payload("x");
  struct Case {
    std::function<void(Uploader&)> change;
    std::string error;
  };
  // Each case spoils one required field of an otherwise complete uploader, so the message can only
  // come from that field.
  const std::vector<Case> cases = {
      {[](Uploader& u) { u.S3 = nullptr; }, "Uploader.S3 must be a non-empty and properly initialized S3 client instance"},
      {[](Uploader& u) { u.Key.clear(); }, "Uploader.Key is required"},
      {[](Uploader& u) { u.Payload = nullptr; }, "Uploader.Payload must be non-nill"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Uploader> u = f.uploader(&payload);
    c.change(*u);
    Status st = u->Upload({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(f.server.requests().empty());
}

// A context cancelled while parts are on their way: the parts fail, and
// the abort still goes out on a context of its own.
TEST(UploaderTest, CancelledContextStillAborts) {
  Fixture f;
  f.script.hangParts = true;
  ScriptedPayload payload(numbered(40));
  std::unique_ptr<Uploader> u = f.uploader(&payload, 4);
  std::stop_source stop;
  // Waits for two PUTs before cancelling. Only part 1 is answered in this script, so at least one
  // of the two is left hanging when the stop is requested.
  std::thread canceller([&] {
    while (f.server.requests("PUT").size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  Status st = u->Upload(blob::Context(stop.get_token(), std::nullopt));
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("multipart upload error: ")) << st.error().message();
  EXPECT_EQ(f.server.requests("DELETE").size(), 1u);
}

}  // namespace uploader_test
}  // namespace qs::filesystem::s3
