/*
 * Requests routes behind the gzip middleware and checks the decoded body, status and headers. One
 * route group compresses from the first byte and another has a minimum length of 10, so both sides
 * of the limit are covered. Further tests cover a handler that throws and the range of accepted
 * levels.
 */
#include "framework/apis/gzip.h"

#include <zlib.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

// Decodes a complete gzip stream, 4096 bytes of output at a time. Failures come back as a marker
// text, so that a comparison with the expected body fails and shows zlib's code.
std::string gunzip(const std::string& compressed) {
  z_stream s{};
  // Adding 16 accepts gzip framing only, so a bare zlib stream counts as corrupt.
  if (inflateInit2(&s, 15 + 16) != Z_OK) return "<init failed>";
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  s.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[4096];
  int ret = Z_OK;
  while (ret == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof(buf);
    ret = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - s.avail_out);
  }
  inflateEnd(&s);
  // Input that stops early ends the loop with a code other than Z_STREAM_END, so a stream that was
  // never finished is caught too.
  return ret == Z_STREAM_END ? out : "<corrupt: " + std::to_string(ret) + ">";
}

class GzipTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    if (HasFatalFailure()) return;
    build([](core::ApiRouter& r) {
      auto& g = r.Group("/g");
      g.Bind(Gzip());
      g.GET("/text", [](core::RequestEvent& e) { return e.String(200, std::string(5000, 'a') + "end"); });
      g.GET("/json", [](core::RequestEvent& e) { return e.JSON(201, Any(Any::Map{{"a", Any(1)}})); });
      g.GET("/empty", [](core::RequestEvent& e) { return e.NoContent(204); });
      g.GET("/notmodified", [](core::RequestEvent& e) {
        // Imitates a handler that claims an encoding although its answer has no body.
        e.Response->ResponseHeader().Set("Content-Encoding", "gzip");
        return e.NoContent(304);
      });
      g.GET("/sniffed", [](core::RequestEvent& e) -> Status {
        QS_TRY(e.Response->Write("<html><body>hi</body></html>"));
        return ok();
      });
      // The flush falls between two writes, so the decoded text shows that both parts belong to
      // one gzip stream.
      g.GET("/flushed", [](core::RequestEvent& e) -> Status {
        QS_TRY(e.Response->Write("part1 "));
        QS_TRY(e.Flush());
        QS_TRY(e.Response->Write("part2"));
        return ok();
      });
      // Writes nothing itself; the error is answered after the middleware has put the original
      // response back.
      g.GET("/error", [](core::RequestEvent& e) -> Status { return fail(e.NotFoundError("")); });
      g.GET("/throws", [](core::RequestEvent&) -> Status { throw std::runtime_error("x"); });

      auto& m = r.Group("/min");
      m.Bind(GzipWithConfig({.Level = 9, .MinLength = 10}));
      m.GET("/short", [](core::RequestEvent& e) { return e.String(202, "tiny"); });
      m.GET("/long", [](core::RequestEvent& e) { return e.String(202, "long enough body"); });
    });
  }

  Response get(std::string_view path, bool acceptGzip = true) {
    auto r = request("GET", path);
    // gzip is neither first nor bare in this list, so a comparison with the whole header value
    // would miss it.
    if (acceptGzip) r.Headers.Set("Accept-Encoding", "deflate, gzip;q=1.0");
    return serve(std::move(r));
  }
};

TEST_F(GzipTest, BodiesAreCompressed) {
  struct Case {
    const char* path;
    int code;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"/g/text", 200, std::string(5000, 'a') + "end", "text/plain; charset=utf-8"},
      {"/g/json", 201, "{\"a\":1}\n", "application/json"},
      {"/g/sniffed", 200, "<html><body>hi</body></html>", "text/html"},  // sniffed from the first chunk
      {"/g/flushed", 200, "part1 part2", "text/plain"},
      {"/min/long", 202, "long enough body", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.header.Get("Content-Encoding"), "gzip");
    // A prefix match, as a detected type may carry a charset after it.
    EXPECT_EQ(res.header.Get("Content-Type").rfind(c.contentType, 0), 0u) << res.header.Get("Content-Type");
    EXPECT_FALSE(res.header.Has("Content-Length"));
    EXPECT_EQ(gunzip(res.body), c.body);
    const auto* vary = res.header.Values("Vary");
    ASSERT_NE(vary, nullptr);
    // The middleware adds its value to the header, so only the last one is checked and earlier
    // ones may exist.
    EXPECT_EQ(vary->back(), "Accept-Encoding");
  }
}

TEST_F(GzipTest, WhatStaysUncompressed) {
  // The rows reach the uncompressed path in different ways: no body, a body of 4 bytes against a
  // minimum of 10, a client that does not offer gzip, and an error returned before any write.
  struct Case {
    const char* name;
    const char* path;
    bool acceptGzip;
    int code;
    std::string body;
  } cases[] = {
      {"no body", "/g/empty", true, 204, ""},
      {"not modified drops a stale encoding", "/g/notmodified", true, 304, ""},
      {"below the minimum length", "/min/short", true, 202, "tiny"},
      {"client without gzip", "/g/text", false, 200, std::string(5000, 'a') + "end"},
      {"error answer", "/g/error", true, 404,
       "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(c.path, c.acceptGzip);
    EXPECT_EQ(res.code, c.code);
    EXPECT_FALSE(res.header.Has("Content-Encoding"));
    EXPECT_EQ(res.body, c.body);
  }
}

// The second request goes through the same middleware, so it would show a compressor left in a bad
// state by the exception.
TEST_F(GzipTest, AThrowingHandlerLeavesTheResponseUsable) {
  // The writer is put back while the exception passes, so the 500 still
  // goes out, and the pooled compressor serves the next request.
  auto res = get("/g/throws");
  EXPECT_EQ(res.code, 500);
  EXPECT_FALSE(res.header.Has("Content-Encoding"));
  EXPECT_EQ(gunzip(get("/g/json").body), "{\"a\":1}\n");
}

TEST(GzipConfigTest, InvalidLevelIsRefused) {
  EXPECT_THROW((void)GzipWithConfig({.Level = 10}), std::invalid_argument);
  EXPECT_THROW((void)GzipWithConfig({.Level = -3}), std::invalid_argument);
  // Covers both ends of the range, -2 and 9, whose outer neighbours -3 and 10 are refused above.
  for (int level = -2; level <= 9; ++level) EXPECT_NO_THROW((void)GzipWithConfig({.Level = level}));
}

}  // namespace
}  // namespace qs::apis
