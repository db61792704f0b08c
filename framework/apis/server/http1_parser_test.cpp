// The HTTP/1 request parser on hostile bodies: bytes fed again after the
// parser asked for more, and chunk lines and trailers that never end.

#include <string>

#include <gtest/gtest.h>

#include "framework/apis/server/http1_parser.h"

namespace qs::apis::server {
namespace {

constexpr std::string_view kChunkedHead = "T / HTTP/1.1\r\nHost:\r\nTransfer-Encoding:chunked\r\n\r\n";

// Parses the head of `kChunkedHead`; the body phase follows.
void parseHead(RequestParser& parser) {
  size_t used = 0;
  ASSERT_EQ(parser.feed(kChunkedHead, used), ParseResult::Progress);
  ASSERT_EQ(used, kChunkedHead.size());
  ASSERT_TRUE(parser.headerDone());
}

TEST(Http1ParserTest, TheSameIncompleteBytesCanBeFedAgain) {
  // The last chunk with no end of the body after it: asked for more, the
  // parser must not be run over the same bytes (it asserts on them).
  router::Request request;
  RequestParser parser(request, 64 * 1024);
  parseHead(parser);
  for (int i = 0; i < 3; ++i) {
    size_t used = 99;
    EXPECT_EQ(parser.feed("0\r\n", used), ParseResult::NeedMore);
    EXPECT_EQ(used, 0u);
  }
  size_t used = 0;
  EXPECT_EQ(parser.feed("0\r\n\r\n", used), ParseResult::Progress);
  EXPECT_TRUE(parser.done());
}

TEST(Http1ParserTest, IncompleteChunkLinesAndTrailersHaveLimits) {
  struct Case {
    const char* name;
    std::string body;
    ParseResult want;
  };
  const std::string many(8000, 'a');
  const Case cases[] = {
      {"short chunk line", "1234", ParseResult::NeedMore},
      {"never-ending chunk size", std::string(8000, 'f'), ParseResult::Malformed},
      {"never-ending chunk extension", "1;x=" + many, ParseResult::Malformed},
      {"never-ending extension after a chunk", "1\r\nx\r\n1;" + many, ParseResult::Malformed},
      {"short trailer", "0\r\nX-Sum: 1\r\n", ParseResult::NeedMore},
      {"never-ending trailer", "0\r\nX-Sum: " + many + many + many, ParseResult::HeaderTooLarge},
      {"many trailer fields", [] {
         std::string t = "0\r\n";
         for (int i = 0; i < 2000; ++i) t += "X-F: 1234567\r\n";
         return t;
       }(), ParseResult::HeaderTooLarge},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    router::Request request;
    RequestParser parser(request, 16 * 1024);
    parseHead(parser);
    std::string_view rest = tc.body;
    ParseResult result = ParseResult::Progress;
    // Fed as a connection would: what is not consumed is fed again with
    // what comes after it.
    for (int i = 0; i < 100; ++i) {
      size_t used = 0;
      result = parser.feed(rest, used);
      rest.remove_prefix(used);
      if (result != ParseResult::Progress && (result != ParseResult::NeedMore || used == 0)) break;
    }
    EXPECT_EQ(result, tc.want);
  }
}

TEST(Http1ParserTest, ChunkedBodyWithTrailerIsReadWhole) {
  router::Request request;
  RequestParser parser(request, 16 * 1024);
  parseHead(parser);
  std::string out;
  parser.setBodyOut(&out);
  std::string_view body = "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n";
  for (int i = 0; i < 10 && !parser.done(); ++i) {
    size_t used = 0;
    ASSERT_NE(parser.feed(body, used), ParseResult::Malformed);
    body.remove_prefix(used);
  }
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(out, "abcde");
  EXPECT_FALSE(request.Headers.Values("X-Sum"));  // trailers are not header fields
}

}  // namespace
}  // namespace qs::apis::server
