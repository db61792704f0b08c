/*
 * Checks what Register sets up for each role, judged by whether the collection exists and how the
 * run route answers. The bootstrap hooks are triggered by hand once Register has had its chance to
 * bind them.
 */
#include "internal/appcron/appcron.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "internal/appcron/job.h"

namespace tavix::appcron {
namespace {

class RegisterTest : public qs::apis::testing::ApiAppTest {
 protected:
  void TearDown() override {
    ::unsetenv("TAVIX_CONTROL");
    ::unsetenv("TAVIX_BACKUP_ONLY");
    ApiAppTest::TearDown();
  }
  void bootstrapHooks() {
    qs::core::BootstrapEvent e;
    e.App = app;
    ASSERT_TRUE(app->OnBootstrap().Trigger(e));
  }
  bool hasCrons() { return app->FindCollectionByNameOrId(kCronsCollection).has_value(); }
};

TEST_F(RegisterTest, AppRoleEnsuresTheCollectionAndBindsTheRoute) {
  Register(*app);
  bootstrapHooks();
  EXPECT_TRUE(hasCrons());
  build();
  // 401 shows that the route exists and refuses a request without credentials; an unbound route
  // answers 404, as in the next test.
  EXPECT_EQ(serve("POST", "/api/tavix/crons/run").code, 401);
}

TEST_F(RegisterTest, OtherRolesBindNothing) {
  for (const char* role : {"TAVIX_CONTROL", "TAVIX_BACKUP_ONLY"}) {
    ::setenv(role, "1", 1);
    // Register reads the variable during the call, so it can be unset straight afterwards.
    Register(*app);
    ::unsetenv(role);
  }
  bootstrapHooks();
  EXPECT_FALSE(hasCrons());
  build();
  EXPECT_EQ(serve("POST", "/api/tavix/crons/run").code, 404);
}

}  // namespace
}  // namespace tavix::appcron
