/*
 * Checks the background fence from outside, through the marker lookup and through an app whose
 * serve, reload and terminate hooks are triggered by hand. The lookup tests build directory trees
 * and ask whether a data directory is fenced. The fixture tests create or remove the marker around
 * those triggers and then watch whether the cron runs. Because the poller works on its own thread,
 * a start is awaited with a bound, while a cron that must stay stopped is observed for a fixed
 * time.
 */
#include "cmd/tavix-backend/fence.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/serve_event.h"
#include "framework/tools/cron/cron.h"

namespace tavix::backend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "tavix-fence-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

TEST(MaintenanceMarkerTest, Layouts) {
  TempDir fleet;
  const fs::path root = fleet.path();
  touch(root / "caddy/maint/shop.maint");
  fs::create_directories(root / "caddy/maint/dirapp.maint");
  // 300 characters exceed the 255-byte name limit of common file systems, so the lookup gives an
  // error rather than "not found", and that counts as fenced.
  const std::string longName(300, 'x');
  struct Case {
    std::string dataDir;
    bool fenced;
  } cases[] = {
      {(root / "apps/shop/qs_data").string(), true},
      {(root / "apps/shop/qs_data/").string(), true},
      {(root / "apps/./shop//qs_data").string(), true},
      {(root / "apps/other/../shop/qs_data").string(), true},
      {(root / "apps/dirapp/qs_data").string(), true},  // any kind of file
      {(root / "apps/free/qs_data").string(), false},
      {(root / "apps/shop/data").string(), false},
      {(root / "shop/qs_data").string(), false},
      {(root / "other/shop/qs_data").string(), false},
      {"qs_data", false},
      {"./qs_data", false},
      {"/qs_data", false},
      {(root / "apps" / longName / "qs_data").string(), true},  // a lookup that fails otherwise
      {(root / "nofleet/apps/shop/qs_data").string(), false},     // missing marker directories
  };
  for (const auto& c : cases) EXPECT_EQ(maintenanceFenceForDataDir(c.dataDir), c.fenced) << c.dataDir;
}

TEST(MaintenanceMarkerTest, RelativeFleetRoot) {
  TempDir fleet;
  touch(fs::path(fleet.path()) / "caddy/maint/shop.maint");
  const auto old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory is removed and later tests run.
  fs::current_path(fleet.path());
  EXPECT_TRUE(maintenanceFenceForDataDir("apps/shop/qs_data"));
  EXPECT_FALSE(maintenanceFenceForDataDir("apps/none/qs_data"));
  fs::current_path(old);
}

// An app under a fleet root with the fence registered. Its cron has no jobs
// and a 1 ms interval, so HasStarted turns true right after a start.
class FenceTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVIX_BACKUP_ONLY");
    qs::core::BaseAppConfig config;
    config.DataDir = (fs::path(fleet.path()) / "apps/shop/qs_data").string();
    app = qs::core::BaseApp::New(config);
    app->Cron().RemoveAll();
    ASSERT_TRUE(app->Cron().SetInterval(1ms));
    // Counted before the fence registers, so a test can tell a replaced handler from an added one.
    handlersBefore = app->OnServe().Length();
    registerQuillStackBackgroundFence(*app);
  }
  void TearDown() override {
    // Terminating first cancels and joins the poller; in the other order it could start the cron
    // again after Stop.
    terminate();
    app->Cron().Stop();
    ::unsetenv("TAVIX_BACKUP_ONLY");
  }

  [[nodiscard]] fs::path marker() const { return fs::path(fleet.path()) / "caddy/maint/shop.maint"; }

  qs::Status serve() {
    qs::core::ServeEvent e;
    e.App = app;
    return app->OnServe().Trigger(e);
  }
  qs::Status reload() {
    qs::core::SettingsReloadEvent e;
    e.App = app;
    return app->OnSettingsReload().Trigger(e);
  }
  void terminate() {
    qs::core::TerminateEvent e;
    e.App = app;
    (void)app->OnTerminate().Trigger(e);
  }
  // Waits (bounded) for the cron to run.
  bool cronStarts() {
    // At most 500 sleeps of 10 ms, about 5 seconds, which leaves ample room for the poller's 100
    // ms interval.
    for (int i = 0; i < 500 && !app->Cron().HasStarted(); ++i) std::this_thread::sleep_for(10ms);
    return app->Cron().HasStarted();
  }
  // Gives a wrongly armed poller several intervals to act.
  bool cronStaysStopped() {
    // 400 ms covers about four polls of 100 ms, enough for a poller that should not exist to start
    // the cron.
    std::this_thread::sleep_for(400ms);
    return !app->Cron().HasStarted();
  }

  TempDir fleet;
  std::shared_ptr<qs::core::BaseApp> app;
  size_t handlersBefore = 0;
};

TEST_F(FenceTest, ReplacesTheFrameworkCronStart) {
  // An equal count shows that the fence took over an existing handler id; a second handler would
  // start the cron despite a marker.
  EXPECT_EQ(app->OnServe().Length(), handlersBefore);
  ASSERT_TRUE(serve());
  EXPECT_TRUE(cronStarts());
}

TEST_F(FenceTest, BackupOnlyNeverStartsTheCron) {
  ::setenv("TAVIX_BACKUP_ONLY", "1", 1);
  ASSERT_TRUE(serve());
  EXPECT_TRUE(cronStaysStopped());
  // Started by hand, since backup-only mode kept serve from doing it and the reload needs a
  // running cron to stop.
  app->Cron().Start();
  ASSERT_TRUE(reload());
  EXPECT_TRUE(cronStaysStopped()) << "a reload stops it again";
}

TEST_F(FenceTest, OnlyExactlyOneMeansBackupOnly) {
  // The empty string leaves the variable set but empty, which is a different case from unset.
  for (const char* v : {"true", "01", ""}) {
    ::setenv("TAVIX_BACKUP_ONLY", v, 1);
    ASSERT_TRUE(serve());
    EXPECT_TRUE(cronStarts()) << v;
    // Without this stop, the next value would pass on the cron left running by the previous one.
    app->Cron().Stop();
  }
}

TEST_F(FenceTest, MarkerHoldsTheCronUntilRemoved) {
  touch(marker());
  ASSERT_TRUE(serve());
  ASSERT_TRUE(reload()) << "a reload while the poller runs keeps it";
  EXPECT_FALSE(app->Cron().HasStarted());
  fs::remove(marker());
  EXPECT_TRUE(cronStarts());
}

TEST_F(FenceTest, TerminateCancelsThePoller) {
  touch(marker());
  ASSERT_TRUE(serve());
  // The handler joins the poller before it returns, so nothing is left to notice the marker's
  // removal below.
  terminate();
  fs::remove(marker());
  EXPECT_TRUE(cronStaysStopped());
}

TEST_F(FenceTest, AReloadWhileAMarkerExistsHandsTheCronToANewPoller) {
  // Serving without a marker starts the cron directly and sets the serving flag, which a later
  // reload needs before it may arm a poller.
  ASSERT_TRUE(serve());
  ASSERT_TRUE(cronStarts());
  touch(marker());
  ASSERT_TRUE(reload());
  EXPECT_FALSE(app->Cron().HasStarted()) << "stopped by the reload";
  fs::remove(marker());
  EXPECT_TRUE(cronStarts());
}

TEST_F(FenceTest, AReloadOutsideServeArmsNothing) {
  touch(marker());
  // Serve never ran here, so the serving flag is still false and the reload only stops the cron.
  ASSERT_TRUE(reload());
  fs::remove(marker());
  EXPECT_TRUE(cronStaysStopped());
}

TEST_F(FenceTest, AFailingServeChainArmsNothing) {
  // The fence arms its poller only after e.Next() succeeds, so an error from further along the
  // chain returns before that step.
  app->OnServe().Bind(qs::hook::Handler<qs::core::ServeEvent>{
      [](qs::core::ServeEvent&) -> qs::Status { return qs::fail("listen failed"); }, "", 1000});
  touch(marker());
  auto st = serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen failed");
  fs::remove(marker());
  EXPECT_TRUE(cronStaysStopped());
}

}  // namespace
}  // namespace tavix::backend
