// Key escaping, content sniffing, media types and contexts.

#include <gtest/gtest.h>

#include <thread>

#include "framework/tools/filesystem/blob/context.h"
#include "framework/tools/filesystem/blob/hex_escape.h"
#include "framework/tools/filesystem/blob/media_type.h"
#include "framework/tools/filesystem/blob/sniff.h"

namespace qs::filesystem::blob {
namespace {

// The predicate sees the whole code point sequence and an index. Digits are lower-case hex without
// padding: '/' is 47 and becomes 0x2f, a newline is 10 and becomes 0xa. Each case must also come
// back unchanged through HexUnescape.
TEST(HexEscapeTest, EscapesChosenCodePointsAndReadsThemBack) {
  const auto slashes = [](std::span<const char32_t> r, size_t i) { return r[i] == '/'; };
  const auto controls = [](std::span<const char32_t> r, size_t i) { return r[i] < 32; };
  const struct {
    std::string text;
    bool (*pick)(std::span<const char32_t>, size_t);
    std::string escaped;
  } cases[] = {
      {"a/b", slashes, "a__0x2f__b"},
      {"x\ny", controls, "x__0xa__y"},
      {"plain", slashes, "plain"},
      {"ü/ß", slashes, "ü__0x2f__ß"},
      {"", slashes, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string escaped = HexEscape(c.text, c.pick);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(HexUnescape(escaped), c.text);
  }
}

TEST(HexEscapeTest, UnescapeLeavesWhatIsNoEscape) {
  // Text that is not a complete escape stays as it is: no digits, bad digits, a sign or a missing
  // closing underscore. Upper-case digits are accepted. In "___0x2f__" the first underscore is
  // plain text and the escape starts at the second. 0x100000000 is 2^32, one more than 32 bits can
  // hold, so it is left alone.
  const struct {
    std::string in, out;
  } cases[] = {
      {"__0x__", "__0x__"},
      {"__0xzz__", "__0xzz__"},
      {"__0x2F__", "/"},
      {"__0x2f_", "__0x2f_"},
      {"__0x2f", "__0x2f"},
      {"___0x2f__", "_/"},
      {"__0x100000000__", "__0x100000000__"},
      {"a__0x41__b__0x42__", "aAbB"},
      {"__0x-1__", "__0x-1__"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexUnescape(c.in), c.out) << c.in;
}

TEST(SniffTest, DetectsTheStandardTypes) {
  // Data with zero bytes is given an explicit length, since a std::string made from a bare literal
  // would stop at the first zero. The "\x18" literal is split before "ftyp" because 'f' is a hex
  // digit and would be read as part of the escape. Its value, 24, is also the length of that
  // sample.
  const struct {
    std::string data;
    std::string type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("PK\x03\x04\x14\0", 6), "application/zip"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string("\x01", 1), "text/plain; charset=utf-8"},
  };
  // PrintToString keeps binary samples readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << testing::PrintToString(c.data);
}

TEST(MediaTypeTest, CanonicalFormsAndRefusals) {
  // Type and parameter names are lowered while values keep their case, and parameters come out
  // sorted by name, so y precedes z. Quotes stay around a value with a space. A lone "text" is
  // accepted but "text/" is not, and "c" and "C" clash because names are compared after lowering.
  const struct {
    std::string in;
    std::string out;  // or the error
    bool ok;
  } cases[] = {
      {"Text/HTML; Charset=UTF-8", "text/html; charset=UTF-8", true},
      {"image/png", "image/png", true},
      {"a/b; z=1; y=\"two words\"", "a/b; y=\"two words\"; z=1", true},
      {"a/b;", "a/b", true},
      {"text", "text", true},
      {"", "mime: no media type", false},
      {"text/", "mime: expected token after slash", false},
      {"text plain", "mime: expected slash after first token", false},
      {"text/plain x", "mime: unexpected content after media subtype", false},
      {"a/b; c", "mime: invalid media parameter", false},
      {"a/b; c=1; C=2", "mime: duplicate parameter name", false},
  };
  for (const auto& c : cases) {
    auto got = canonicalMediaType(c.in);
    if (c.ok) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.out);
    }
  }
}

TEST(ContextTest, CancelReachesChildrenOnly) {
  std::stop_source root;
  Context parent(root.get_token(), std::nullopt);
  CancelableContext child = WithCancel(parent);
  CancelableContext grandChild = WithCancel(child.ctx);
  // Err() is true while the context is live and holds the error once it has ended, so EXPECT_TRUE
  // here means no error.
  EXPECT_TRUE(child.ctx.Err());

  grandChild.cancel();
  EXPECT_TRUE(is(grandChild.ctx.Err().error(), ErrCanceled));
  EXPECT_TRUE(child.ctx.Err());

  CancelableContext other = WithCancel(parent);
  Context copy = other.ctx;  // copies see the cancel
  // Stopping the source behind parent must reach child, and also other through the copy taken
  // before the stop.
  root.request_stop();
  EXPECT_TRUE(is(child.ctx.Err().error(), ErrCanceled));
  EXPECT_TRUE(is(copy.Err().error(), ErrCanceled));
}

TEST(ContextTest, Deadlines) {
  EXPECT_TRUE(Context::Background().Err());
  // A deadline one second in the past has expired already, so the test needs no waiting.
  Context past = Context::WithDeadline({}, Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(is(past.Err().error(), ErrDeadlineExceeded));
  // A cancelable child takes over the deadline of its parent and reports it as a deadline, not as
  // a cancel.
  EXPECT_TRUE(is(WithCancel(past).ctx.Err().error(), ErrDeadlineExceeded));
  // The earlier deadline wins.
  Context later = Context::WithTimeout(past, std::chrono::hours(1));
  EXPECT_TRUE(is(later.Err().error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace qs::filesystem::blob
