/*
 * Checks the bytes a message yields as a server-sent event, written piece by piece to a response
 * writer or encoded as one block, and holds both forms to the same text. Successful writes go to a
 * recording writer, while FailingWriter breaks at a chosen write to show what was sent before the
 * error.
 */
#include "framework/tools/subscriptions/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tools/router/http.h"

namespace qs::subscriptions {
namespace {

// Records each write and fails the one at index `failAt`.
class FailingWriter final : public router::ResponseWriter {
 public:
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  [[nodiscard]] router::Header& ResponseHeader() override { return header_; }
  void WriteHeader(int) override {}
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override {
    // The number of recorded writes is the index of the current one. A failed write is not
    // recorded, so the count stays at failAt and a further write would fail as well, raising
    // failedCalls above 1.
    if (static_cast<int>(writes.size()) == failAt_) {
      ++failedCalls;
      return fail("broken pipe");
    }
    writes.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes;
  int failedCalls = 0;

 private:
  router::Header header_;
  int failAt_;
};

TEST(MessageWriteSSE, WritesOneFrameWithoutBlanksAfterColons) {
  router::RecordingResponseWriter w;
  Message m{"QS_CONNECT", R"({"clientId":"abc"})"};
  ASSERT_TRUE(m.WriteSSE(w, "abc"));
  EXPECT_EQ(w.BodyText(), "id:abc\nevent:QS_CONNECT\ndata:{\"clientId\":\"abc\"}\n\n");

  // An empty message still gives all three fields and the blank line that ends the event.
  router::RecordingResponseWriter empty;
  ASSERT_TRUE(Message{}.WriteSSE(empty, ""));
  EXPECT_EQ(empty.BodyText(), "id:\nevent:\ndata:\n\n");

  // The one-block form carries exactly the bytes of the piecewise one.
  EXPECT_EQ(m.EncodeSSE("abc"), w.BodyText());
  EXPECT_EQ(Message{}.EncodeSSE(""), empty.BodyText());
}

TEST(MessageWriteSSE, StopsAtTheFirstFailingWrite) {
  // One entry for each expected Write call, in order. With failAt 2, only the id and event lines
  // may be recorded.
  const std::vector<std::string> pieces = {"id:c1\n", "event:posts\n", "data:", "{}", "\n\n"};
  for (int failAt = 0; failAt < static_cast<int>(pieces.size()); ++failAt) {
    SCOPED_TRACE(failAt);
    FailingWriter w(failAt);
    auto st = Message{"posts", "{}"}.WriteSSE(w, "c1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "broken pipe");
    EXPECT_EQ(w.failedCalls, 1) << "nothing is written after the failure";
    EXPECT_EQ(w.writes, std::vector<std::string>(pieces.begin(), pieces.begin() + failAt));
  }
}

// A line break in a field never reaches the stream raw: the name and the id
// lose theirs, the data goes on over several "data:" lines.
TEST(MessageWriteSSE, LineBreaksNeverStartAFieldOrAnEvent) {
  struct Case {
    Message message;
    std::string id;
    std::string want;
  };
  // In the last case "\r\n" counts as one break and a lone "\r" or "\n" as one each: four breaks
  // give five data lines, the last two empty.
  const std::vector<Case> cases = {
      {{"posts/abc?x\nevent: forged\ndata: {}\n", "{}"}, "c1", "id:c1\nevent:posts/abc?xevent: forgeddata: {}\ndata:{}\n\n"},
      {{"posts\r", "{}"}, "c\r\n1", "id:c1\nevent:posts\ndata:{}\n\n"},
      {{"posts", "a\nb"}, "c1", "id:c1\nevent:posts\ndata:a\ndata:b\n\n"},
      {{"posts", "a\r\nb\rc\n\n"}, "c1", "id:c1\nevent:posts\ndata:a\ndata:b\ndata:c\ndata:\ndata:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.Name);
    EXPECT_EQ(c.message.EncodeSSE(c.id), c.want);
    router::RecordingResponseWriter w;
    ASSERT_TRUE(c.message.WriteSSE(w, c.id));
    EXPECT_EQ(w.BodyText(), c.want);
  }
}

}  // namespace
}  // namespace qs::subscriptions
