/*
 * Serves real files from a temporary directory and checks what reaches a recording writer: types,
 * dates, byte ranges, conditional requests and refused names. The fixture builds a new tree for
 * each of its tests and gives every file it writes the same modification time, so date headers can
 * be compared with fixed texts. Most tests go through serve(), which returns the recorded response
 * and leaves the result of the call in last_. The name check and the date parser are tested
 * without the disk.
 */
#include "framework/tools/router/file_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "framework/tools/router/api_error.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/router/request_body.h"

namespace qs::router {
namespace {

namespace fs = std::filesystem;

// 2024-01-02 03:04:05 UTC, with a fraction that Last-Modified drops.
constexpr time_t kModSeconds = 1704164645;
// The same instant as kModSeconds in header form; the two must be changed together.
constexpr const char* kModText = "Tue, 02 Jan 2024 03:04:05 GMT";

// The length is given because the data holds NUL bytes, at the first of which a plain literal
// would end.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// site/ holds the served files; secret.txt sits next to it, outside.
class FileFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qs_file_fs_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    write("secret.txt", "top secret");
    fs::create_directories(root_ / "site" / "docs");
    // Has no index.html, so serving this directory must end as not found.
    fs::create_directories(root_ / "site" / "empty");
    write("site/a.txt", "0123456789");
    write("site/page.HTML", "<p>hi</p>");
    write("site/docs/index.html", "<h1>docs</h1>");
    write("site/blob", kPNG);
    write("site/notes", "plain words\n");
    site_ = NewDirFS((root_ / "site").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& content) {
    const auto path = root_ / rel;
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, since a later flush would change it again.
    std::ofstream(path, std::ios::binary) << content;
    struct timespec times[2] = {{kModSeconds, 500000000}, {kModSeconds, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Each call overwrites last_, so it has to be checked before the next one. Headers for the
  // response cannot be preset here; tests that need this call ServeFileFS themselves.
  RecordingResponseWriter serve(std::string_view name, Header headers = {}, std::string method = "GET") {
    Request r;
    r.Method = std::move(method);
    r.Headers = std::move(headers);
    RecordingResponseWriter w;
    last_ = ServeFileFS(w, r, *site_, name);
    return w;
  }

  fs::path root_;
  std::shared_ptr<ReadFS> site_;
  Status last_;
};

TEST(ValidFSNameTest, RefusesEveryWayOut) {
  // Only whole elements "." and ".." are refused; dots inside or at the start of a longer name, as
  // in "c..d" or "...", are fine.
  for (const char* good : {".", "a", "a/b.txt", "a.b/c..d", "...", ".hidden"}) EXPECT_TRUE(ValidFSName(good)) << good;
  const std::string withNul("a\0b", 3);
  // The elements are std::string so that the name with the NUL byte keeps its full length of
  // three.
  for (std::string bad : {std::string(".."), std::string("../x"), std::string("a/../../x"), std::string("/etc/passwd"),
                          std::string("a\\..\\b"), withNul, std::string(""), std::string("a//b"),
                          std::string("./a"), std::string("a/."), std::string("a/")}) {
    EXPECT_FALSE(ValidFSName(bad)) << bad;
  }
}

TEST_F(FileFSTest, DirFSStaysInsideItsRoot) {
  // The secret file does exist, and the error must be the one for invalid names, not for absent
  // ones: the name itself is refused, whatever lies on the disk.
  for (const char* name : {"../secret.txt", "/etc/passwd", "docs/../../secret.txt", "..\\secret.txt"}) {
    auto f = site_->Open(name);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(is(f.error(), ErrFSInvalidName)) << name;
  }
  auto missing = site_->Open("nope.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrFSNotExist));

  auto f = site_->Open("a.txt");
  ASSERT_TRUE(f.has_value());
  auto info = (*f)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Name, "a.txt");
  EXPECT_EQ(info->Size, 10);
  EXPECT_FALSE(info->IsDir);
  char buf[4];
  // The file has 10 bytes, so reading 4 at offset 8 gives only the last 2, and that is not an
  // error.
  EXPECT_EQ(*(*f)->ReadAt(buf, 4, 8), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
}

TEST_F(FileFSTest, ServesFilesWithTypeAndDates) {
  // The extension is matched without regard to case, and a file without one gets its type from its
  // content.
  struct Case {
    const char* name;
    std::string body;
    std::string type;
  } cases[] = {
      {"a.txt", "0123456789", "text/plain; charset=utf-8"},
      {"page.HTML", "<p>hi</p>", "text/html; charset=utf-8"},
      {"docs", "<h1>docs</h1>", "text/html; charset=utf-8"},  // the directory's index.html
      {"blob", kPNG, "image/png"},                              // sniffed
  };
  for (const auto& c : cases) {
    auto w = serve(c.name);
    ASSERT_TRUE(last_.has_value()) << c.name << ": " << last_.error().message();
    EXPECT_EQ(w.Code(), 200) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print the binary body.
    EXPECT_TRUE(w.BodyText() == c.body) << c.name;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.type) << c.name;
    // For "docs" this must be the date of index.html: the fixture sets no time on the directory
    // itself.
    EXPECT_EQ(w.SentHeader().Get("Last-Modified"), kModText);
    EXPECT_EQ(w.SentHeader().Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(c.body.size()));
  }
  // With position 0, rfind only looks at the start, so parameters after the type do not matter.
  EXPECT_EQ(serve("notes").SentHeader().Get("Content-Type").rfind("text/plain", 0), 0u);

  // A type the handler already chose stays.
  Request r;
  r.Method = "GET";
  RecordingResponseWriter w;
  w.ResponseHeader().Set("Content-Type", "application/x-custom");
  ASSERT_TRUE(ServeFileFS(w, r, *site_, "a.txt").has_value());
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/x-custom");

  auto head = serve("a.txt", {}, "HEAD");
  EXPECT_EQ(head.Code(), 200);
  // HEAD announces the 10 bytes a GET would send, but writes none of them.
  EXPECT_EQ(head.SentHeader().Get("Content-Length"), "10");
  EXPECT_TRUE(head.BodyText().empty());
}

TEST_F(FileFSTest, MissingFilesAreNotFound) {
  // A missing file, a directory without an index and an invalid name all give the same answer.
  // "docs/../a.txt" would lead to an existing file if it were resolved, yet it is refused like the
  // rest.
  for (const char* name : {"nope.txt", "empty", "../secret.txt", "", "docs/../a.txt"}) {
    auto w = serve(name);
    ASSERT_FALSE(last_.has_value()) << name;
    const auto* api = as<ApiError>(last_.error());
    ASSERT_NE(api, nullptr) << name;
    EXPECT_EQ(api->Status(), 404);
    EXPECT_EQ(api->Message(), "File not found.");
    // Nothing may have been sent, or the error handler could no longer answer with the 404.
    EXPECT_FALSE(w.HeaderSent()) << name;
  }
}

// Builds a header set in a single expression, as the rows of the tables need.
Header with(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  Header h;
  for (const auto& [k, v] : pairs) h.Set(k, v);
  return h;
}

TEST_F(FileFSTest, ByteRanges) {
  struct Case {
    std::string range;
    int code;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", ""},
      {"bytes", 416, "invalid range\n", ""},
      {"BYTES=0-3", 206, "0123", "bytes 0-3/10"},  // unit names ignore case
      // A unit the server does not know: the Range is ignored.
      {"items=0-1", 200, "0123456789", ""},
      {"none", 200, "0123456789", ""},
      {"bytesx=0-1", 200, "0123456789", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the whole: sent whole
      {"bytes=20-30, 2-2", 206, "2", "bytes 2-2/10"},
  };
  for (const auto& c : cases) {
    auto w = serve("a.txt", with({{"Range", c.range}}));
    // A 416 also counts as success here: the response has been sent, so there is no error left to
    // handle.
    ASSERT_TRUE(last_.has_value()) << c.range;
    EXPECT_EQ(w.Code(), c.code) << c.range;
    EXPECT_EQ(w.BodyText(), c.body) << c.range;
    EXPECT_EQ(w.SentHeader().Get("Content-Range"), c.contentRange) << c.range;
  }

  // Two ranges that can be met, 2 + 2 bytes and so less than the whole file, are sent as a
  // multipart body.
  auto w = serve("a.txt", with({{"Range", "bytes=0-1,8-"}}));
  EXPECT_EQ(w.Code(), 206);
  const std::string type = w.SentHeader().Get("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is chosen while serving, so the test takes it from the header before it can build
  // the expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                               "\r\n--" + boundary +
                               "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                               "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.BodyText(), expected);
  // The length covers the whole multipart text with its boundaries and part headers, not just the
  // 4 bytes of content.
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(expected.size()));
}

TEST_F(FileFSTest, ConditionalRequests) {
  const std::string older = "Mon, 01 Jan 2024 00:00:00 GMT";
  // Dates are compared in whole seconds: the file's time is half a second past kModText, yet it
  // counts as not modified since then. If-Match, when present, decides alone, so a stale
  // If-Unmodified-Since beside it does no harm. "*" matches since the file exists, which fails the
  // POST with 412. An If-Range that does not match is no failure: the Range is dropped and the
  // whole file sent with 200.
  struct Case {
    const char* name;
    std::string method;
    Header headers;
    std::string etag;  // set on the response before serving
    int code;
    std::string body;
  } cases[] = {
      {"not modified since", "GET", with({{"If-Modified-Since", kModText}}), "", 304, ""},
      {"modified since", "GET", with({{"If-Modified-Since", older}}), "", 200, "0123456789"},
      {"unparsable date is ignored", "GET", with({{"If-Modified-Since", "yesterday"}}), "", 200, "0123456789"},
      {"modified since is for reads only", "PUT", with({{"If-Modified-Since", kModText}}), "", 200, "0123456789"},
      {"unmodified since fails", "GET", with({{"If-Unmodified-Since", older}}), "", 412, ""},
      {"unmodified since holds", "GET", with({{"If-Unmodified-Since", kModText}}), "", 200, "0123456789"},
      {"none match hits", "GET", with({{"If-None-Match", "\"x\", W/\"v1\""}}), "\"v1\"", 304, ""},
      {"none match star on write", "POST", with({{"If-None-Match", "*"}}), "", 412, ""},
      {"none match misses", "GET", with({{"If-None-Match", "\"x\""}}), "\"v1\"", 200, "0123456789"},
      {"match fails", "GET", with({{"If-Match", "\"x\""}}), "\"v1\"", 412, ""},
      {"weak tags never match strongly", "GET", with({{"If-Match", "W/\"v1\""}}), "W/\"v1\"", 412, ""},
      {"match holds over a stale date", "GET", with({{"If-Match", "\"v1\""}, {"If-Unmodified-Since", older}}),
       "\"v1\"", 200, "0123456789"},
      {"if-range date matches", "GET", with({{"Range", "bytes=0-1"}, {"If-Range", kModText}}), "", 206, "01"},
      {"if-range date is stale", "GET", with({{"Range", "bytes=0-1"}, {"If-Range", older}}), "", 200, "0123456789"},
      {"if-range tag matches", "GET", with({{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}), "\"v1\"", 206, "01"},
      {"if-range tag differs", "GET", with({{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}), "\"v1\"", 200,
       "0123456789"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Method = c.method;
    r.Headers = c.headers;
    RecordingResponseWriter w;
    // Left unset for an empty tag, so that those rows run with no Etag header at all.
    if (!c.etag.empty()) w.ResponseHeader().Set("Etag", c.etag);
    ASSERT_TRUE(ServeFileFS(w, r, *site_, "a.txt").has_value()) << c.name;
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.BodyText(), c.body) << c.name;
    if (c.code == 304) {
      EXPECT_FALSE(w.SentHeader().Has("Content-Type")) << c.name;
      // A 304 keeps Last-Modified only when there is no tag: the row with If-Modified-Since has
      // it, the one whose If-None-Match hits "v1" does not.
      EXPECT_EQ(w.SentHeader().Has("Last-Modified"), c.etag.empty()) << c.name;
    }
  }
}

TEST(HTTPTimeTest, ParsesTheThreeFormsAndWritesOne) {
  const auto want = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  // The two-digit year 94 is read as 1994, and in the last form the day may be padded with a
  // second space or not.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 6 08:49:37 1994"}) {
    auto t = ParseHTTPTime(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_TRUE(*t == want) << text;
  }
  // Each text breaks one rule: a zone other than GMT, a day the month does not have, a missing
  // time, an hour past 23, and a day of one digit in the form that needs two.
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT", "06 Nov 1994",
                          "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPTime(bad).has_value()) << bad;
  }
  // Years the clock cannot hold are clamped to its first or last instant.
  const auto earliest = ParseHTTPTime("Mon, 02 Jan 1003 15:04:05 GMT");
  ASSERT_TRUE(earliest.has_value());
  // The bounds are loose on purpose: a 64-bit count of nanoseconds reaches from 1677 to 2262, so a
  // clamped value passes, and so does the true year on a clock with a coarser tick.
  EXPECT_LT(*earliest, std::chrono::sys_days{std::chrono::year{1678} / 1 / 1});
  const auto latest = ParseHTTPTime("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(latest.has_value());
  EXPECT_GT(*latest, std::chrono::sys_days{std::chrono::year{2262} / 1 / 1});
  // The fraction is cut off, not rounded: 37.999 seconds is still written as 37.
  EXPECT_EQ(FormatHTTPTime(want + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The extension is passed with its dot and in any case; an unknown one gives an empty string,
  // not a default type.
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".no-such-ext"), "");
}

}  // namespace
}  // namespace qs::router
