/*
 * Tests the body limit at two levels: requests served through a built router, and a limitedReader
 * driven directly. The router cases wrap each body in a counter of the bytes taken, which tells a
 * refusal by declared length from one made while reading. Their shared handler reads the body,
 * rewinds it and reads it again, so a 200 reply carries both passes.
 */
#include "framework/apis/body_limit.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

// A body that counts the bytes taken from it.
class CountingBody final : public router::ReadCloser {
 public:
  // The counter belongs to the caller and must outlive the body.
  CountingBody(std::string bytes, size_t* taken) : inner_(router::NewBytesBody(std::move(bytes))), taken_(taken) {}
  Result<size_t> Read(char* buf, size_t len) override {
    QS_ASSIGN_OR_RETURN(size_t n, inner_->Read(buf, len));
    *taken_ += n;
    return n;
  }
  Status Close() override { return ok(); }

 private:
  std::shared_ptr<router::ReadCloser> inner_;
  size_t* taken_;
};

class BodyLimitTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so routes must not be built
    // on a fixture that failed.
    if (HasFatalFailure()) return;
    auto echo = [](core::RequestEvent& e) -> Status {
      // A 413 raised by the reader surfaces here as a failed read and becomes the handler's own
      // result.
      QS_ASSIGN_OR_RETURN(std::string first, router::ReadAll(*e.Request->Body));
      // Stays empty if the body cannot be rewound, which then fails the comparison with both
      // passes.
      std::string second;
      if (auto* again = router::AsRereader(*e.Request->Body)) {
        again->Reread();
        QS_ASSIGN_OR_RETURN(second, router::ReadAll(*e.Request->Body));
      }
      return e.String(200, first + "|" + second);
    };
    build([&](core::ApiRouter& r) {
      r.POST("/default", echo);
      r.POST("/ten", echo).Bind(BodyLimit(10));
      // This route's 0 has to win over the default limit: its case declares 33554433 bytes and
      // still expects 200.
      r.POST("/unlimited", echo).Bind(BodyLimit(0));
    });
  }

  Response post(std::string_view path, std::string body, int64_t declared, size_t* taken) {
    auto r = request("POST", path);
    // Set apart from the real size, so a case can understate it or pass -1 for unknown; neither
    // exceeds the limit, which leaves the refusal to the reader.
    r.ContentLength = declared;
    r.Body = std::make_shared<CountingBody>(std::move(body), taken);
    return serve(std::move(r));
  }
};

TEST_F(BodyLimitTest, DeclaredAndStreamedBodies) {
  constexpr std::string_view k413 =
      "{\"data\":{},\"message\":\"Request entity too large.\",\"status\":413}\n";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int64_t declared;
    int code;
    bool nothingRead;
  } cases[] = {
      {"declared one byte above", "/ten", std::string(11, 'x'), 11, 413, true},
      {"declared exactly the limit", "/ten", std::string(10, 'x'), 10, 200, false},
      {"unknown length at the limit", "/ten", std::string(10, 'x'), -1, 200, false},
      {"unknown length one byte above", "/ten", std::string(11, 'x'), -1, 413, false},
      {"understated length", "/ten", std::string(50, 'x'), 5, 413, false},
      {"default limit declared above", "/default", "", 33554433, 413, true},
      {"default limit streamed", "/default", std::string(1000, 'y'), -1, 200, false},
      {"no limit on the route", "/unlimited", std::string(100, 'z'), 33554433, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t taken = 0;
    auto res = post(c.path, c.body, c.declared, &taken);
    EXPECT_EQ(res.code, c.code) << res.body;
    if (c.code == 413) {
      EXPECT_EQ(res.body, k413);
    }
    if (c.code == 200) {
      EXPECT_EQ(res.body, c.body + "|" + c.body) << "a re-read counts the bytes once";
    }
    if (c.nothingRead) {
      EXPECT_EQ(taken, 0u);
    } else if (c.code == 413) {
      // With limit 10 and nothing read, the reader asks for at most 10 - 0 + 1 = 11 bytes, so even
      // the 50-byte body gives up no more than 11.
      EXPECT_LE(taken, 11u) << "reading stops just past the limit";
    }
  }
}

TEST(LimitedReaderTest, CountsDistinctBytesAcrossRereads) {
  auto inner = router::NewRereadableReadCloser(router::NewBytesBody("abcdef"));
  // The limit equals the body size, so a single byte counted twice would fail. Reads return 4, 2
  // and 0 bytes; the 0 resets the position, and the next pass starts without a call to Reread.
  limitedReader r(inner, 6);
  char buf[4];
  for (int pass = 0; pass < 3; ++pass) {
    std::string got;
    while (true) {
      auto n = r.Read(buf, sizeof(buf));
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(r.totalRead(), 6);
  }
}

}  // namespace
}  // namespace qs::apis
