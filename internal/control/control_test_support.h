#pragma once

// Fixtures for the control plane's tests: an app whose store the program's
// own control-plane migrations built, as the first start of a control-role
// process does, and on it the fleet service API under /api/tavix/tavixd/,
// served by an in-memory mux, with a verified router identity and its
// token.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/core/record.h"
#include "internal/control/tavixd_service.h"
#include "internal/sealkey/sealkey_test_support.h"

namespace tavix::control::testing {

// Runs the program's migrations on `app` in the control role; outside it
// they would only be journaled.
[[nodiscard]] inline qs::Status applyControlMigrations(qs::core::App& app) {
  const sealkey::testing::ScopedEnv role("TAVIX_CONTROL", "1");
  return app.RunAppMigrations();
}

// A data directory the system and the control-plane migrations have run
// on, made once per test program: migrating takes seconds, copying it
// does not.
inline const std::filesystem::path& controlDataDir() {
  static qs::core::testing::TempDir root;
  static const std::filesystem::path dataDir = [] {
    const auto path = std::filesystem::path(root.path()) / "data";
    std::filesystem::copy(qs::apis::testing::bootstrappedDataDir(), path, std::filesystem::copy_options::recursive);
    qs::core::BaseAppConfig config;
    config.DataDir = path.string();
    auto app = qs::core::BaseApp::New(config);
    auto st = app->Bootstrap();
    if (st) st = applyControlMigrations(*app);
    if (!st) ADD_FAILURE() << "migrating the control-plane data directory: " << st.error().message();
    qs::apis::testing::terminateApp(app);
    return path;
  }();
  return dataDir;
}

class ControlAppTest : public qs::apis::testing::ApiAppTest {
 protected:
  const std::filesystem::path& templateDataDir() const override { return controlDataDir(); }

  // A record of the collection with the values given, saved.
  qs::core::RecordPtr saved(std::string_view collectionName,
                            std::initializer_list<std::pair<std::string, qs::Any>> values) {
    auto r = qs::core::NewRecord(collection(collectionName));
    for (const auto& [key, value] : values) r->Set(key, value);
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // The stored record as it is now; null when it is gone.
  qs::core::RecordPtr reload(std::string_view collectionName, const std::string& id) {
    auto found = app->FindRecordById(collectionName, id);
    return found ? *found : nullptr;
  }
};

class FleetAppTest : public ControlAppTest {
 protected:
  void SetUp() override {
    ControlAppTest::SetUp();
    if (HasFatalFailure()) return;
    auto router = qs::core::NewRecord(collection("tavixd_services"));
    router->SetEmail("router@services.test");
    router->SetPassword("1234567890");
    router->SetVerified(true);
    router->Set("scope", "router");
    auto st = app->Save(router);
    ASSERT_TRUE(st) << st.error().message();
    routerToken = tokenOf(router);
    routerIdentity = router;

    registerTavixdService(*app, nullptr);
    build();
  }

  // A JSON request of the router to the fleet service API.
  qs::apis::testing::Response call(std::string method, std::string_view path, std::string body) {
    auto r = request(std::move(method), "/api/tavix/tavixd/" + std::string(path), std::move(body));
    r.Headers.Set("Content-Type", "application/json");
    r.Headers.Set("Authorization", routerToken);
    return serve(std::move(r));
  }

  std::string routerToken;
  qs::core::RecordPtr routerIdentity;
};

}  // namespace tavix::control::testing
