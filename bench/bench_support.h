#pragma once

// What the in-process benchmarks share: an app bootstrapped with the system
// schema. The scratch directory and named fields come from the core's test
// models (TempDir, newField), which need no test framework.

#include <cstdlib>
#include <memory>
#include <string>

#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/migrations/migrations.h"

namespace qs::bench {

using core::testing::newField;
using core::testing::TempDir;

// An app over `dir`, bootstrapped with every system migration; a failure
// ends the benchmark.
inline std::shared_ptr<core::BaseApp> newSystemApp(const std::string& dir) {
  migrations::RegisterSystemMigrations();
  core::BaseAppConfig config;
  config.DataDir = dir;
  auto app = core::BaseApp::New(config);
  if (!app->Bootstrap()) std::abort();
  return app;
}

}  // namespace qs::bench
