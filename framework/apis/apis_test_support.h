#pragma once

// Fixtures for the API layer's tests: a bootstrapped app with the full
// system schema over a fresh data directory, the API router built into an
// in-memory mux, and helpers for auth records, tokens and the request log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/router.h"
#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/core_test_models.h"
#include "framework/core/log.h"
#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/core/settings.h"
#include "framework/migrations/migrations.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/router_test_support.h"

namespace qs::apis::testing {

// Waits (bounded) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

struct Response {
  int code = 0;
  std::string body;
  router::Header header;  // as it was when the status went out
};

// Ends an app as the server's shutdown does: the terminate hooks, then the
// databases closed.
inline void terminateApp(const std::shared_ptr<core::BaseApp>& app) {
  core::TerminateEvent e;
  e.App = app;
  (void)app->OnTerminate().Trigger(e);
  (void)app->ResetBootstrapState();
}

// A data directory the system migrations have run on, made once per test
// program. Every test starts from a copy of it instead of migrating a fresh
// directory again, which was most of a short test's time.
inline const std::filesystem::path& bootstrappedDataDir() {
  static core::testing::TempDir root;
  static const std::filesystem::path dataDir = [] {
    const auto path = std::filesystem::path(root.path()) / "data";
    core::BaseAppConfig config;
    config.DataDir = path.string();
    auto app = core::BaseApp::New(config);
    if (auto st = app->Bootstrap(); !st) {
      ADD_FAILURE() << "bootstrapping the template data directory: " << st.error().message();
    }
    terminateApp(app);
    return path;
  }();
  return dataDir;
}

class ApiAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    migrations::RegisterSystemMigrations();
    oldFlushPeriod_ = core::setLogsFlushPeriod(std::chrono::hours(1));
    core::BaseAppConfig config;
    config.DataDir = (std::filesystem::path(dir.path()) / "data").string();
    config.IsDev = devMode();
    std::filesystem::copy(templateDataDir(), config.DataDir, std::filesystem::copy_options::recursive);
    app = core::BaseApp::New(config);
    ASSERT_TRUE(app->Bootstrap());
  }

  void TearDown() override {
    if (app) terminateApp(app);
    core::setLogsFlushPeriod(oldFlushPeriod_);
  }

  virtual bool devMode() const { return false; }
  // The migrated data directory each test starts from a copy of.
  virtual const std::filesystem::path& templateDataDir() const { return bootstrappedDataDir(); }

  // The API router with `extra` applied (routes, middlewares), then the
  // serve hooks fired as the server start does, then the mux.
  void build(const std::function<void(core::ApiRouter&)>& extra = {}) {
    auto made = NewRouter(app);
    ASSERT_TRUE(made) << made.error().message();
    apiRouter = std::move(*made);
    if (extra) extra(*apiRouter);
    core::ServeEvent se;
    se.App = app;
    se.Router = apiRouter.get();
    se.UIExtensions = uiExtensions;
    auto st = app->OnServe().Trigger(se);
    ASSERT_TRUE(st) << st.error().message();
    auto mux = apiRouter->BuildMux();
    ASSERT_TRUE(mux) << mux.error().message();
    handler = *mux;
  }

  static router::Request request(std::string method, std::string_view target, std::string body = "") {
    return router::testing::newRequest(std::move(method), target, std::move(body));
  }

  Response serve(router::Request r) {
    router::RecordingResponseWriter w;
    handler(w, r);
    return Response{w.Code(), w.BodyText(), w.SentHeader()};
  }
  Response serve(std::string method, std::string_view target, const std::string& token = "") {
    auto r = request(std::move(method), target);
    if (!token.empty()) r.Headers.Set("Authorization", token);
    return serve(std::move(r));
  }

  core::CollectionConstPtr collection(std::string_view nameOrId) {
    auto c = app->FindCachedCollectionByNameOrId(nameOrId);
    EXPECT_TRUE(c) << nameOrId;
    return c ? *c : nullptr;
  }

  core::RecordPtr createAuthRecord(std::string_view collectionName, std::string_view email) {
    auto record = core::NewRecord(collection(collectionName));
    record->SetEmail(email);
    record->SetPassword("1234567890");
    auto st = app->Save(record);
    EXPECT_TRUE(st) << st.error().message();
    return record;
  }
  core::RecordPtr createSuperuser(std::string_view email = "admin@example.com") {
    return createAuthRecord(core::kSuperusersCollectionName, email);
  }

  static std::string tokenOf(const core::RecordPtr& record) {
    auto token = record->NewAuthToken();
    EXPECT_TRUE(token) << token.error().message();
    return token ? *token : "";
  }

  // Changes the settings in place (no save, no reload hook).
  void editSettings(const std::function<void(core::SettingsRecord&)>& edit) {
    auto settings = app->Settings();
    core::SettingsRecord copy = settings->snapshot();
    edit(copy);
    auto updated = core::newDefaultSettings();
    static_cast<core::SettingsRecord&>(*updated) = copy;
    ASSERT_TRUE(settings->Merge(*updated));
  }

  std::shared_ptr<logger::BatchHandler> logHandler() {
    return std::dynamic_pointer_cast<logger::BatchHandler>(app->Logger().handler());
  }

  // The stored request-log entries once `count` of them arrived.
  std::vector<core::Log> requestLogs(size_t count) {
    std::vector<core::Log> out;
    eventually([&] {
      (void)logHandler()->WriteAll();
      out = storedLogs();
      return out.size() >= count;
    });
    return out;
  }
  // requestLogs, then a short pause for entries that should not come, so
  // that an extra one is seen.
  std::vector<core::Log> settledRequestLogs(size_t count) {
    (void)requestLogs(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)logHandler()->WriteAll();
    return storedLogs();
  }
  // Every stored entry whose "type" is "request".
  std::vector<core::Log> storedLogs() {
    std::vector<core::Log> out;
    auto rows = app->LogQuery()->OrderBy({"rowid"}).All();
    if (!rows) return out;
    for (const auto& row : *rows) {
      core::Log log;
      if (!log.ScanRow(row)) continue;
      auto type = log.Data.Get("type");
      if (type.isString() && type.asString() == "request") out.push_back(std::move(log));
    }
    return out;
  }

  core::testing::TempDir dir;
  std::shared_ptr<core::BaseApp> app;
  std::unique_ptr<core::ApiRouter> apiRouter;
  router::HTTPHandler handler;
  std::vector<core::UIExtension> uiExtensions;

 private:
  std::chrono::milliseconds oldFlushPeriod_{};
};

}  // namespace qs::apis::testing
