/*
 * Checks rewinding over a source that counts its closes and can be made to fail: whole passes,
 * rewinds midway and before any read, error passing and closing.
 */
#include "framework/tools/router/rereadable_read_closer.h"

#include <string>

#include <gtest/gtest.h>

#include "framework/tools/router/router_test_support.h"

namespace qs::router {
namespace {

using testing::ChunkedBody;


// Loops because one Read may deliver less than asked. Stopping at exactly n bytes leaves the end
// unmet, so the body does not rewind by itself.
std::string readN(ReadCloser& body, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = body.Read(out.data() + got, n - got);
    EXPECT_TRUE(r.has_value());
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(RereadableReadCloserTest, ReadToTheEndCanBeReadAgainFromTheStart) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  // The default memory limit, and one small enough that the copy goes to a
  // temporary file on every pass.
  for (int64_t maxMemory : {int64_t{0}, int64_t{5}}) {
    auto source = std::make_shared<ChunkedBody>(text, 7);
    auto body = NewRereadableReadCloser(source, maxMemory);
    for (int pass = 0; pass < 4; ++pass) {
      auto all = ReadAll(*body);
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(*all, text) << "maxMemory " << maxMemory << " pass " << pass;
    }
    // The source was read once and closed when it ended.
    EXPECT_EQ(source->closes, 1);
    EXPECT_TRUE(body->Close().has_value());
    EXPECT_EQ(source->closes, 1);
  }
}

TEST(RereadableReadCloserTest, RereadMidwayKeepsTheUnreadRest) {
  // After the second rewind the bytes come from three places: "01" from the latest copy, "23" left
  // in the first one, and "456789" still in the source.
  auto body = std::make_shared<RereadableReadCloser>(std::make_shared<ChunkedBody>("0123456789", 3), 4);
  EXPECT_EQ(readN(*body, 4), "0123");
  body->Reread();
  EXPECT_EQ(readN(*body, 2), "01");
  body->Reread();
  // The earlier passes' copies come first, then the body's untouched rest.
  EXPECT_EQ(*ReadAll(*body), "0123456789");
  // That pass gathered the three pieces into a single copy, which this one replays.
  EXPECT_EQ(*ReadAll(*body), "0123456789");
}

TEST(RereadableReadCloserTest, RereadBeforeAnyReadChangesNothing) {
  auto body = NewRereadableReadCloser(std::make_shared<ChunkedBody>("abc", 2));
  AsRereader(*body)->Reread();
  EXPECT_EQ(*ReadAll(*body), "abc");
}

TEST(RereadableReadCloserTest, WrapsOnceAndPassesErrorsOn) {
  auto source = std::make_shared<ChunkedBody>("abcdef", 2);
  source->failAt(4);
  auto body = NewRereadableReadCloser(source);
  // Wrapping again returns the same object, so the bytes are not copied twice.
  EXPECT_EQ(NewRereadableReadCloser(body), body);
  EXPECT_NE(AsRereader(*body), nullptr);
  EXPECT_EQ(AsRereader(*source), nullptr);

  auto all = ReadAll(*body);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "connection reset");
}

TEST(RereadableReadCloserTest, CloseJoinsTheSourceErrorAndStopsReads) {
  auto source = std::make_shared<ChunkedBody>("abc", 8, Error("close failed"));
  auto body = NewRereadableReadCloser(source);
  // One byte leaves the source unfinished, so it is Close, and not an earlier Read, that closes it
  // and meets its error.
  EXPECT_EQ(readN(*body, 1), "a");
  auto st = body->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "close failed");
  EXPECT_EQ(source->closes, 1);
  char c;
  // A closed body fails instead of returning 0, which a reader would take for a normal end.
  EXPECT_FALSE(body->Read(&c, 1).has_value());
}

}  // namespace
}  // namespace qs::router
