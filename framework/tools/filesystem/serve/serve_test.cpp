/*
 * Tests Serve against a real local storage in a temporary directory, and the two helpers
 * contentDisposition and extensionContentType on plain strings. In the ServeTest cases an object
 * is stored with a chosen content type, a request is built, Serve writes into a recording response
 * writer, and the recorded status, headers and body are compared. Most cases are tables of rows,
 * each row giving the request and the answer it must get. Requests go through the router's real
 * content serving, so ranges, conditions and HEAD are tested together with the headers that Serve
 * adds.
 */
#include "framework/tools/filesystem/serve/serve.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "framework/tools/filesystem/system.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/router_test_support.h"

namespace qs::filesystem::serve {
namespace {

// Records what a response sent, and the largest single write.
class ChunkRecorder final : public router::ResponseWriter {
 public:
  router::Header& ResponseHeader() override { return header_; }
  // Only the first status counts, and the headers are copied at that moment, so changes made to
  // header_ afterwards do not alter what was sent. A code_ of 0 means that nothing was sent yet.
  void WriteHeader(int status) override {
    if (code_ == 0) {
      code_ = status;
      sent_ = header_;
    }
  }
  Result<size_t> Write(std::string_view bytes) override {
    // A body written without a status implies 200, as in HTTP servers generally.
    if (code_ == 0) WriteHeader(200);
    total_ += bytes.size();
    largest_ = std::max(largest_, bytes.size());
    // Reports the whole piece as taken, so the sender never sees a short write. Only the sizes are
    // kept, which lets a test send megabytes without holding them.
    return bytes.size();
  }
  int code() const { return code_; }
  size_t total() const { return total_; }
  size_t largest() const { return largest_; }

 private:
  router::Header header_;
  router::Header sent_;
  int code_ = 0;
  size_t total_ = 0;
  size_t largest_ = 0;
};

// Gives each test its own storage on disk, with helpers to store an object and to serve it once.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel out of each other's directories.
    root = std::filesystem::temp_directory_path() /
           ("qs_serve_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto made = NewLocal(root.string());
    // When this fails, fs stays null and the test body is skipped, but TearDown still runs, hence
    // its check of fs.
    ASSERT_TRUE(made) << made.error().message();
    fs = *made;
  }
  void TearDown() override {
    if (fs) (void)fs->Close();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot fail a test.
    std::filesystem::remove_all(root, ec);
  }

  // Stores bytes under a given content type.
  void put(std::string_view key, std::string_view bytes, std::string_view contentType) {
    // The type is given outright instead of being detected from the bytes, so a test can store a
    // type that contradicts the key's extension.
    blob::WriterOptions opts;
    opts.ContentType = std::string(contentType);
    auto writer = fs->NewWriter(key, opts);
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE((*writer)->Write(bytes));
    // Closing the writer is what commits the object; before that there is nothing to serve.
    ASSERT_TRUE((*writer)->Close());
  }

  struct Served {
    int code = 0;
    std::string body;
    router::Header header;
  };
  // Serves one GET request and returns what was sent. `prepare` runs just before Serve and may set
  // request headers, or response headers as a caller would.
  Served serve(std::string_view key, std::string_view name, std::string_view target = "/f",
               const std::function<void(router::Request&, router::ResponseWriter&)>& prepare = {}) {
    auto r = router::testing::newRequest("GET", target);
    router::RecordingResponseWriter w;
    if (prepare) prepare(r, w);
    auto st = Serve(*fs, w, r, key, name);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot stand
    // in a function that returns one.
    EXPECT_TRUE(st) << st.error().message();
    return {w.Code(), w.BodyText(), w.SentHeader()};
  }

  std::filesystem::path root;
  SystemPtr fs;
};

TEST_F(ServeTest, DispositionAndContentType) {
  struct Case {
    std::string_view key;
    std::string_view storedType;
    std::string_view target;
    std::string_view disposition;
    std::string_view contentType;
  };
  // The disposition follows the stored type and the flag, the Content-Type follows the extension
  // first. So a/x.png stored as SVG is an attachment although its key looks like an image, and
  // a/x.svg stored as plain text goes out as SVG. "yes" is not a boolean that the flag accepts, so
  // it stays inline. B.CSS keeps its stored type because extensions are compared exactly, and in
  // dir.old/file the dot belongs to the directory.
  const Case cases[] = {
      {"a/img.png", "image/png", "/f", "inline", "image/png"},
      {"a/img.png", "image/png", "/f?download=1", "attachment", "image/png"},
      {"a/img.png", "image/png", "/f?download=True", "attachment", "image/png"},
      {"a/img.png", "image/png", "/f?download=yes", "inline", "image/png"},
      {"a/img.png", "image/png", "/f?download=0", "inline", "image/png"},
      {"a/doc.pdf", "application/pdf", "/f", "inline", "application/pdf"},
      {"a/clip.mp4", "video/mp4", "/f", "inline", "video/mp4"},
      // Active content is never shown inline, whatever its key.
      {"a/x.svg", "image/svg+xml", "/f", "attachment", "image/svg+xml"},
      {"a/x.png", "image/svg+xml", "/f", "attachment", "image/svg+xml"},
      {"a/x.svg", "text/plain; charset=utf-8", "/f", "attachment", "image/svg+xml"},
      {"a/page.html", "text/html; charset=utf-8", "/f", "attachment", "text/html; charset=utf-8"},
      {"a/b.css", "text/plain; charset=utf-8", "/f", "attachment", "text/css"},
      {"a/app.mjs", "text/plain; charset=utf-8", "/f", "attachment", "text/javascript"},
      {"a/B.CSS", "text/plain; charset=utf-8", "/f", "attachment", "text/plain; charset=utf-8"},
      {"dir.old/file", "text/plain; charset=utf-8", "/f", "attachment", "text/plain; charset=utf-8"},
      {"a/sheet.xlsx", "application/zip", "/f", "attachment",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& c : cases) {
    // Some rows share a key, so each one stores its object again with its own type before serving
    // it.
    put(c.key, "some content", c.storedType);
    const Served got = serve(c.key, "name.bin", c.target);
    EXPECT_EQ(got.code, 200) << c.key;
    EXPECT_EQ(got.body, "some content") << c.key;
    EXPECT_EQ(got.header.Get("Content-Disposition"), std::string(c.disposition) + "; filename=\"name.bin\"; "
                                                                                  "filename*=UTF-8''name.bin")
        << c.key << " " << c.target;
    EXPECT_EQ(got.header.Get("Content-Type"), c.contentType) << c.key;
    EXPECT_EQ(got.header.Get("Content-Security-Policy"),
              "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(got.header.Get("Cache-Control"), "max-age=2592000, stale-while-revalidate=86400");
    // Serve does not set these two headers itself; they come from the router's content serving and
    // show that the object's size and time reached it.
    EXPECT_EQ(got.header.Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(got.header.Get("Last-Modified").empty());
  }
}

TEST_F(ServeTest, HeadersSetByTheCallerAreKept) {
  put("a/img.png", "png bytes", "image/png");
  // Two headers are set beforehand and Content-Type is not. The first two must survive unchanged,
  // without even a file name added to the disposition, while the missing one is still filled in.
  const Served got = serve("a/img.png", "x.png", "/f", [](router::Request&, router::ResponseWriter& w) {
    w.ResponseHeader().Set("Cache-Control", "no-store");
    w.ResponseHeader().Set("Content-Disposition", "attachment");
  });
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.header.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(got.header.Get("Content-Type"), "image/png");
}

TEST_F(ServeTest, Ranges) {
  std::string content;
  // The byte at offset i is 'a' + i % 26, so a wrong offset shows up in the text: offsets 10 to 12
  // hold "klm".
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('a' + i % 26));
  put("r/data.bin", content, "application/octet-stream");
  struct Case {
    std::string_view range;
    int code;
    std::string body;  // empty: not compared
    std::string_view contentRange;
  };
  // The object has 100 bytes, so the last valid offset is 99. "-5" means the last five bytes, 95
  // to 99, and an end of 200 is cut to 99. A start of 100 or more cannot be met and gives 416 with
  // the size in Content-Range, whereas "5-1" is malformed and gives 416 without that header.
  const Case cases[] = {
      {"bytes=0-9", 206, content.substr(0, 10), "bytes 0-9/100"},
      {"bytes=-5", 206, content.substr(95), "bytes 95-99/100"},
      {"bytes=90-", 206, content.substr(90), "bytes 90-99/100"},
      {"bytes=50-200", 206, content.substr(50), "bytes 50-99/100"},
      {"bytes=100-", 416, "", "bytes */100"},
      {"bytes=200-300", 416, "", "bytes */100"},
      {"bytes=5-1", 416, "", ""},
      {"items=0-9", 200, content, ""},  // an unknown unit: the whole object
  };
  for (const auto& c : cases) {
    const Served got = serve("r/data.bin", "data.bin", "/f", [&c](router::Request& r, router::ResponseWriter&) {
      r.Headers.Set("Range", std::string(c.range));
    });
    EXPECT_EQ(got.code, c.code) << c.range;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.range;
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
    // Checked in every row: an empty expectation demands that no Content-Range value was sent.
    EXPECT_EQ(got.header.Get("Content-Range"), c.contentRange) << c.range;
  }

  // Two ranges come as a multipart body holding both parts.
  const Served multi = serve("r/data.bin", "data.bin", "/f", [](router::Request& r, router::ResponseWriter&) {
    r.Headers.Set("Range", "bytes=0-1,10-12");
  });
  EXPECT_EQ(multi.code, 206);
  // The response's own type becomes the multipart one; the object's type moves into the header of
  // each part.
  EXPECT_TRUE(multi.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/100\r\nContent-Type: application/octet-stream\r\n\r\nab"),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-12/100\r\nContent-Type: application/octet-stream\r\n\r\nklm"),
            std::string::npos);
}

TEST_F(ServeTest, ConditionalRequests) {
  put("c/a.txt", "hello", "text/plain; charset=utf-8");
  // Takes the date as the server formats it, so that sending it back must compare as equal. The
  // object is stored only once, which keeps that date true for all the rows.
  const std::string lastModified = serve("c/a.txt", "a.txt").header.Get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  struct Case {
    std::string_view header;
    std::string value;
    std::string_view etag;  // set by the caller before serving
    int code;
  };
  // The 2006 date lies before the object was stored: "modified since" then holds and gives 200,
  // while "unmodified since" fails and gives 412. The entity tag rows compare the request's value
  // with the one the caller put on the response.
  const Case cases[] = {
      {"If-Modified-Since", lastModified, "", 304},
      {"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", "", 200},
      {"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", "", 412},
      {"If-None-Match", "\"v1\"", "\"v1\"", 304},
      {"If-None-Match", "\"v2\"", "\"v1\"", 200},
  };
  for (const auto& c : cases) {
    const Served got = serve("c/a.txt", "a.txt", "/f", [&c](router::Request& r, router::ResponseWriter& w) {
      r.Headers.Set(c.header, c.value);
      // The tag has to be on the response before Serve runs, since Serve does not make one.
      if (!c.etag.empty()) w.ResponseHeader().Set("Etag", std::string(c.etag));
    });
    EXPECT_EQ(got.code, c.code) << c.header << ": " << c.value;
    if (c.code != 200) {
      EXPECT_TRUE(got.body.empty()) << c.header;
    }
  }
}

TEST_F(ServeTest, HeadSendsNoBody) {
  put("h/a.txt", "hello", "text/plain; charset=utf-8");
  auto r = router::testing::newRequest("HEAD", "/f");
  router::RecordingResponseWriter w;
  ASSERT_TRUE(Serve(*fs, w, r, "h/a.txt", "a.txt"));
  EXPECT_EQ(w.Code(), 200);
  // The length is that of "hello", which a GET would send, although no body follows.
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), "5");
  EXPECT_TRUE(w.BodyText().empty());
}

TEST_F(ServeTest, LargeObjectsStreamInChunks) {
  // 10 << 20 is 10485760 bytes, written below as ten pieces of 1 MiB.
  const size_t size = 10 << 20;
  {
    auto writer = fs->NewWriter("big/blob.bin", {});
    ASSERT_TRUE(writer);
    const std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < size / chunk.size(); ++i) ASSERT_TRUE((*writer)->Write(chunk));
    ASSERT_TRUE((*writer)->Close());
  }
  auto r = router::testing::newRequest("GET", "/f");
  ChunkRecorder w;
  ASSERT_TRUE(Serve(*fs, w, r, "big/blob.bin", "blob.bin"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.total(), size);
  // No single write may exceed 65536 bytes. Sending the object as one loaded block would fail here
  // even though the total is right.
  EXPECT_LE(w.largest(), size_t{64 << 10});

  // A range deep inside sends only its own bytes.
  auto ranged = router::testing::newRequest("GET", "/f");
  // 9437184 is 9 MiB, so the range starts in the last of the ten pieces; both ends count, which
  // makes 9437283 - 9437184 + 1 = 100 bytes.
  ranged.Headers.Set("Range", "bytes=9437184-9437283");
  ChunkRecorder rw;
  ASSERT_TRUE(Serve(*fs, rw, ranged, "big/blob.bin", "blob.bin"));
  EXPECT_EQ(rw.code(), 206);
  EXPECT_EQ(rw.total(), 100U);
}

TEST_F(ServeTest, AMissingObjectIsAnErrorWithNothingWritten) {
  auto r = router::testing::newRequest("GET", "/f");
  router::RecordingResponseWriter w;
  auto st = Serve(*fs, w, r, "nope/missing.png", "missing.png");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrNotFound)) << st.error().message();
  // Serve opens the reader before it touches the response, so after this error the caller can
  // still send an answer of its own, with no leftover headers.
  EXPECT_FALSE(w.HeaderSent());
  EXPECT_TRUE(w.ResponseHeader().empty());
}

TEST(ContentDispositionTest, QuotesEveryName) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // Each row shows both forms of the name. In the quoted form one character becomes one "_",
  // however many bytes it has: the two-byte e with an accent gives a single "_", while the encoded
  // form keeps it as %C3%A9. The lone byte FF is invalid UTF-8 and becomes U+FFFD, encoded as
  // %EF%BF%BD. The name with a zero byte needs its length of 3, or the literal would end at "a".
  const Case cases[] = {
      {"a.png", "inline; filename=\"a.png\"; filename*=UTF-8''a.png"},
      {"my \"file\".png", "inline; filename=\"my \\\"file\\\".png\"; filename*=UTF-8''my%20%22file%22.png"},
      {"a\\b.png", "inline; filename=\"a\\\\b.png\"; filename*=UTF-8''a%5Cb.png"},
      {"evil\r\nSet-Cookie: x=1.png",
       "inline; filename=\"evil__Set-Cookie: x=1.png\"; filename*=UTF-8''evil__Set-Cookie%3A%20x%3D1.png"},
      {"x.txt; filename=evil.exe",
       "inline; filename=\"x.txt; filename=evil.exe\"; filename*=UTF-8''x.txt%3B%20filename%3Devil.exe"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "inline; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "inline; filename=\"__.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"},
      {"\xff.txt", "inline; filename=\"_.txt\"; filename*=UTF-8''%EF%BF%BD.txt"},
      {std::string_view("a\0b", 3), "inline; filename=\"a_b\"; filename*=UTF-8''a_b"},
      {"tab\there", "inline; filename=\"tab_here\"; filename*=UTF-8''tab_here"},
      {"", "inline"},
  };
  for (const auto& c : cases) {
    const std::string got = contentDisposition("inline", c.name);
    EXPECT_EQ(got, c.want) << c.name;
    // Whatever the name holds, the result must be printable ASCII, 0x20 to 0x7e, so that no line
    // break can end the header early.
    for (char ch : got) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) << c.name;
    }
  }
}

// The extension runs from the last dot, and only if no slash follows it: "a/b.tar.js" gives ".js",
// "a.svg/file" has none, and the key ".docx" is all extension.
TEST(ExtensionContentTypeTest, OnlyTheLastElementsExtensionCounts) {
  EXPECT_EQ(extensionContentType("a/b.css"), "text/css");
  EXPECT_EQ(extensionContentType("a.svg/file"), "");
  EXPECT_EQ(extensionContentType("noext"), "");
  EXPECT_EQ(extensionContentType("a/b.SVG"), "");
  EXPECT_EQ(extensionContentType("a/b.tar.js"), "text/javascript");
  EXPECT_EQ(extensionContentType(".docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

}  // namespace
}  // namespace qs::filesystem::serve
