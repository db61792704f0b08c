/*
 * Checks what LaunchURL hands to its launcher and which errors it returns, without opening a
 * browser. A FakeLauncher stands in for StartDetached while it lives, recording calls and
 * answering with a fixed status. The last test calls StartDetached directly, with a program name
 * that is not found.
 */
#include "framework/tools/osutils/launch_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/tools/osutils/detached_process.h"
#include "framework/tools/validation/validation.h"

namespace qs::osutils {
namespace {

struct Call {
  std::string program;
  std::vector<std::string> args;
};

// Installs a launcher that records its calls; restores the previous one.
class FakeLauncher {
 public:
  explicit FakeLauncher(Status result = ok()) {
    // The lambda keeps this, so the object must stay in place until its destructor has put the
    // previous launcher back.
    previous_ = SetLauncher([this, result](const std::string& program, const std::vector<std::string>& args) {
      calls.push_back({program, args});
      return result;
    });
  }
  ~FakeLauncher() { SetLauncher(previous_); }
  std::vector<Call> calls;

 private:
  Launcher previous_;
};

TEST(LaunchURLTest, InvalidURLIsAValidationErrorAndStartsNothing) {
  FakeLauncher fake;
  // The empty text is refused by LaunchURL before the URL rule runs, the other three by the rule,
  // with the same code and message.
  for (const char* url : {"not a url", "http://", "", "file:///etc/passwd"}) {
    auto st = LaunchURL(url);
    ASSERT_FALSE(st) << url;
    const auto* rule = validation::asRuleError(st.error());
    ASSERT_NE(rule, nullptr) << url;
    EXPECT_EQ(rule->code(), "validation_is_url");
    EXPECT_EQ(st.error().message(), "must be a valid URL");
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST(LaunchURLTest, StartsTheOpenerWithTheURLAlone) {
  FakeLauncher fake;
  ASSERT_TRUE(LaunchURL("http://localhost:8090/_/?a=1&b=x%20y"));
  ASSERT_TRUE(LaunchURL("https://example.com"));
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].program, "open");
  EXPECT_EQ(fake.calls[1].args, std::vector<std::string>{"https://example.com"});
}

TEST(LaunchURLTest, ReturnsTheStartError) {
  FakeLauncher fake(fail("start \"open\": no such file or directory"));
  // This URL is valid, so the error can only come from the launcher and must arrive unchanged.
  auto st = LaunchURL("https://example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start \"open\": no such file or directory");
}

TEST(StartDetachedTest, MissingProgramFails) {
  // The file does not exist, so nothing runs.
  auto st = StartDetached("qs-no-such-program-7f3a9c", {"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start \"qs-no-such-program-7f3a9c\": no such file or directory");
}

}  // namespace
}  // namespace qs::osutils
