// A read-ahead body stored in memory and a temporary file reads back the
// same bytes, again and again; one continued by a pipe reads on into it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/server/body_spool.h"
#include "framework/apis/server/server_test_support.h"
#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::apis::server {
namespace {

std::string readAll(router::ReadCloser& body, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(BodySpoolTest, ReadsBackWhatWasStoredInMemoryAndFile) {
  constexpr size_t kMemory = 64;
  struct Case {
    const char* name;
    std::vector<size_t> appends;
  };
  const Case cases[] = {
      {"empty", {}},
      {"memory only", {10, 20}},
      {"memory exactly full", {kMemory}},
      {"one byte into the file", {kMemory, 1}},
      {"a write that does not fit goes to the file", {30, 40, 200}},
      {"mostly file", {1000, 5000, 3}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto spool = std::make_shared<BodySpool>(kMemory);
    std::string expected;
    for (size_t n : tc.appends) {
      std::string part = testing::patternBytes(expected.size() + n).substr(expected.size());
      ASSERT_TRUE(spool->append(part));
      expected += part;
    }
    EXPECT_EQ(spool->size(), expected.size());
    auto body = std::make_shared<SpooledBody>(spool);
    EXPECT_EQ(readAll(*body, 7), expected);
    // Read to its end, it starts over; so does Reread halfway.
    EXPECT_EQ(readAll(*body, 4096), expected);
    char first[3];
    if (expected.size() >= 3) {
      ASSERT_EQ(*body->Read(first, 3), 3u);
      body->Reread();
    }
    EXPECT_EQ(readAll(*body, 100), expected);
    // The request's copy for re-reading is not needed.
    std::shared_ptr<router::ReadCloser> asBody = body;
    EXPECT_EQ(router::NewRereadableReadCloser(asBody).get(), asBody.get());
  }
}

TEST(BodySpoolTest, TheRestOfABodyFollowsThroughItsPipe) {
  auto spool = std::make_shared<BodySpool>(8);
  ASSERT_TRUE(spool->append("stored in memory and file|"));
  auto pipe = std::make_shared<BodyPipe>(1024);
  pipe->push("streamed", 8);
  pipe->finish();
  SpoolThenPipeBody body(spool, pipe);
  EXPECT_EQ(readAll(body, 5), "stored in memory and file|streamed");
}

}  // namespace
}  // namespace qs::apis::server
