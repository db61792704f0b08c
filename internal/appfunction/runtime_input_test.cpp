// Numbers that reach the package from outside (a runtime's frames, stored
// rows) become integers only through a range check: out of range they
// saturate instead of being undefined.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "framework/core/record.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/queue_loop.h"
#include "internal/appfunction/registrar.h"
#include "internal/appfunction/runtime_frame.h"

namespace tavix::appfunction {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

TEST(RuntimeInput, RetryHintsOutsideTheIntegerRangeSaturate) {
  const struct {
    const char* hint;
    int64_t seconds;
  } cases[] = {
      {"1e300", kInt64Max},  {"-1e300", kInt64Min}, {"9.3e18", kInt64Max}, {"-9.3e18", kInt64Min},
      {"18446744073709551615", kInt64Max},     {"2.9", 2},       {"-5", -5},       {"30", 30},
  };
  for (const auto& c : cases) {
    const std::string line =
        std::string(R"({"type":"result","error":{"message":"m","retryAfterSeconds":)") + c.hint + "}}";
    auto frame = decodeFrame(line);
    ASSERT_TRUE(frame) << c.hint;
    ASSERT_TRUE(frame->Error) << c.hint;
    EXPECT_EQ(frame->Error->RetryAfterSeconds, c.seconds) << c.hint;
  }
}

class StoredLineageTest : public testing::DeployedFunctionTest {};

// A stored lineage is a JSON column a superuser may have written: a depth
// or count beyond the integer range, or with a fraction, still claims.
TEST_F(StoredLineageTest, NumbersOutsideTheIntegerRangeSaturate) {
  EnqueueRequest req{.Trigger = "function", .Event = qs::Any("go")};
  auto id = enqueueInvocation(*app, req, def);
  ASSERT_TRUE(id) << id.error().message();
  auto row = app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(*id)).value();
  row->Set("lineage", qs::Any(std::string(R"({"functions":["alpha"],"depth":1e300,"emitted":-2.5})")));
  ASSERT_TRUE(app->Save(row));

  auto claimed = claim(*registrar, row->Id);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->Lineage.Depth, kInt64Max);
  EXPECT_EQ((*claimed)->Lineage.Emitted, -2);
}

}  // namespace
}  // namespace tavix::appfunction
