#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "framework/tools/cron/cron.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {
namespace {

using testing::declaration;

RuntimeDefinition nightlySchedule(bool enabled) {
  return declaration("nightly", [&](RuntimeDefinition& d) {
    d.Enabled = enabled;
    d.Triggers = std::vector<Trigger>{Trigger{.Type = "schedule", .Schedule = "daily"}};
  });
}

class ScheduleReloadTest : public testing::RegistrarTest {
 protected:
  std::vector<std::string> functionJobs() {
    std::vector<std::string> ids;
    for (const auto& job : app->Cron().Jobs()) {
      if (job->Id().starts_with("tavix-function:")) ids.push_back(job->Id());
    }
    return ids;
  }
};

// A reload that read the rows before a deploy disabled the function, and
// the deploy's own reload, run at once: whatever their order, the
// registrar ends with the deployed state and no cron job of the disabled
// function, which would otherwise go on firing with its enabled copy.
TEST_F(ScheduleReloadTest, OverlappingReloadsEndWithTheStoredDefinitionsAndTheirJobs) {
  ASSERT_TRUE(deploy({nightlySchedule(true)}));
  registrar->reconcile();
  ASSERT_EQ(functionJobs(), std::vector<std::string>{"tavix-function:nightly:0"});

  std::atomic<bool> released{false};
  auto release = [&] {
    released.store(true);
    released.notify_all();
  };
  std::thread second;
  bool armed = true;
  registrar->seams.reloadWaits = release;
  registrar->seams.reloadRead = [&] {
    if (!std::exchange(armed, false)) return;
    auto st = deploy({nightlySchedule(false)});
    ASSERT_TRUE(st) << st.error().message();
    // The deploy's reload starts now; the first one goes on once that
    // reload has finished or is waiting for it.
    second = std::thread([&] {
      registrar->reconcile();
      release();
    });
    released.wait(false);
  };
  registrar->reconcile();
  second.join();

  EXPECT_EQ(functionJobs(), std::vector<std::string>{});
  auto loaded = registrar->definition("nightly");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Enabled);
}

}  // namespace
}  // namespace tavix::appfunction
