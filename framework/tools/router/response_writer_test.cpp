#include "framework/tools/router/response_writer.h"

#include <gtest/gtest.h>

#include "framework/tools/router/router_test_support.h"

namespace qs::router {
namespace {

using testing::PassThroughWriter;

TEST(TrackingResponseWriterTest, FirstStatusWins) {
  struct Case {
    const char* name;
    void (*act)(TrackingResponseWriter&);
    int status;
    std::string body;
  } cases[] = {
      {"write sends 200 first",
       [](TrackingResponseWriter& w) {
         (void)w.Write("a");
         w.WriteHeader(500);
       },
       200, "a"},
      {"later header ignored",
       [](TrackingResponseWriter& w) {
         w.WriteHeader(201);
         w.WriteHeader(404);
         (void)w.Write("b");
       },
       201, "b"},
      {"status only",
       [](TrackingResponseWriter& w) { w.WriteHeader(204); }, 204, ""},
  };
  for (const auto& c : cases) {
    RecordingResponseWriter rec;
    TrackingResponseWriter w(rec);
    c.act(w);
    EXPECT_TRUE(w.Written()) << c.name;
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(rec.Code(), c.status) << c.name;
    EXPECT_EQ(rec.BodyText(), c.body) << c.name;
  }
}

TEST(TrackingResponseWriterTest, WrittenAndStatusAreFoundThroughWrappers) {
  RecordingResponseWriter rec;
  EXPECT_FALSE(getWritten(rec));  // a writer that does not track
  TrackingResponseWriter tracking(rec);
  PassThroughWriter outer(tracking);
  ASSERT_TRUE(getWritten(outer));
  EXPECT_FALSE(*getWritten(outer));
  outer.WriteHeader(418);
  EXPECT_TRUE(*getWritten(outer));
  EXPECT_EQ(*getStatus(outer), 418);
  PassThroughWriter bare(rec);
  auto none = getStatus(bare);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNotSupported));
}

// A writer down the chain with a flush and a copy fast path of its own.
class FastWriter final : public ResponseWriter {
 public:
  Header& ResponseHeader() override { return rec_.ResponseHeader(); }
  void WriteHeader(int status) override { rec_.WriteHeader(status); }
  Result<size_t> Write(std::string_view b) override { return rec_.Write(b); }
  std::optional<Result<int64_t>> ReadFrom(ReadCloser& src) override {
    ++fastCopies;
    auto all = ReadAll(src);
    if (!all) return Result<int64_t>(fail(all.error()));
    (void)rec_.Write(*all);
    return Result<int64_t>(static_cast<int64_t>(all->size()));
  }
  RecordingResponseWriter rec_;
  int fastCopies = 0;
};

TEST(TrackingResponseWriterTest, FlushAndCopyUseTheChain) {
  {
    // Nothing down the chain can flush: not started, and the caller learns why.
    FastWriter fast;
    PassThroughWriter middle(fast);
    TrackingResponseWriter w(middle);
    auto st = w.FlushError();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrNotSupported));
    EXPECT_FALSE(w.Written());
    // The copy finds the fast path below the pass-through wrapper.
    auto body = NewBytesBody("streamed");
    auto copied = w.ReadFrom(*body);
    ASSERT_TRUE(copied && *copied);
    EXPECT_EQ(**copied, 8);
    EXPECT_EQ(fast.fastCopies, 1);
    EXPECT_EQ(fast.rec_.Code(), 200);
    EXPECT_EQ(fast.rec_.BodyText(), "streamed");
    EXPECT_FALSE(w.Push("/x", Header{}));
    EXPECT_FALSE(w.Hijack());
  }
  {
    // A flush that happened starts the response but sets no status.
    RecordingResponseWriter rec;
    PassThroughWriter middle(rec);
    TrackingResponseWriter w(middle);
    EXPECT_TRUE(w.FlushError());
    EXPECT_EQ(rec.Flushes(), 1);
    EXPECT_TRUE(w.Written());
    EXPECT_EQ(w.Status(), 0);
    // Without a fast path the reader is copied through Write.
    auto body = NewBytesBody(std::string(100000, 'x'));
    auto copied = w.ReadFrom(*body);
    ASSERT_TRUE(copied && *copied);
    EXPECT_EQ(**copied, 100000);
    EXPECT_EQ(rec.BodyText().size(), 100000u);
  }
}

}  // namespace
}  // namespace qs::router
