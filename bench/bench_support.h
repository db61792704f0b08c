#pragma once

// What the in-process benchmarks share: a scratch data directory, an app
// bootstrapped over it with the system schema, and a named field.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/core/base_app.h"
#include "framework/migrations/migrations.h"

namespace qs::bench {

// A new directory under the system's temporary one, named after `prefix`.
inline std::string tempDir(const std::string& prefix = "qs-bench") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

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

template <class F>
std::shared_ptr<F> field(std::string name) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  return f;
}

}  // namespace qs::bench
