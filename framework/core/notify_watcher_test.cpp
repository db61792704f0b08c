/*
 * Tests the notify watcher at two levels: debounce timing and marker names as plain calls, then
 * whole apps sharing one data directory inside this process. The fixture's start() gives each app
 * a fixed marker suffix and counts its reloads in shared atomics. Tests poll those counts with
 * eventually(), because a watcher reacts on its own thread. Markers come from a save in one app or
 * from touch(), which stands in for a foreign process. Settings counts are compared with a value
 * read beforehand, since starting an app reloads settings too.
 */
#include "framework/core/notify_watcher.h"

#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/migrations/initial_schema.h"

#include "framework/core/base_app.h"
#include "framework/core/core_test_support.h"
#include "framework/core/param.h"
#include "framework/core/settings.h"

namespace qs::core {
namespace {

using detail::MarkerDebounce;
using detail::MarkerKind;
using testing::TempDir;
using testing::eventually;
using namespace std::chrono_literals;

TEST(MarkerDebounce, OneTimerPerKind) {
  using Clock = MarkerDebounce::Clock;
  // Times are passed in rather than read from the clock, so the cases need no sleeping and can
  // test exact milliseconds.
  const Clock::time_point t0{};
  struct Arm {
    MarkerKind kind;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    std::vector<Arm> arms;
    std::chrono::milliseconds checkAt;
    std::vector<MarkerKind> due;
  };
  const std::vector<Case> cases = {
      {"settings then collections within the window: both",
       {{MarkerKind::Settings, 0ms}, {MarkerKind::Collections, 10ms}},
       60ms,
       {MarkerKind::Settings, MarkerKind::Collections}},
      {"only the expired one is due",
       {{MarkerKind::Settings, 0ms}, {MarkerKind::Collections, 40ms}},
       55ms,
       {MarkerKind::Settings}},
      {"a burst of one kind fires once, after its last event",
       {{MarkerKind::Collections, 0ms}, {MarkerKind::Collections, 20ms}, {MarkerKind::Collections, 40ms}},
       89ms,
       {}},
      {"the burst fires once when its window has passed",
       {{MarkerKind::Collections, 0ms}, {MarkerKind::Collections, 20ms}, {MarkerKind::Collections, 40ms}},
       90ms,
       {MarkerKind::Collections}},
      {"earliest deadline first",
       {{MarkerKind::Collections, 0ms}, {MarkerKind::Settings, 5ms}},
       100ms,
       {MarkerKind::Collections, MarkerKind::Settings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerDebounce d(50ms);
    EXPECT_FALSE(d.nextDeadline());
    // Arming a kind again moves its deadline: arms at 0, 20 and 40 ms with the 50 ms window leave
    // one deadline at 90 ms. A check at 89 ms therefore yields nothing and one at 90 ms yields the
    // kind, so the bound is inclusive.
    for (const auto& a : c.arms) d.arm(a.kind, t0 + a.at);
    EXPECT_EQ(d.takeDue(t0 + c.checkAt), c.due);
    EXPECT_TRUE(d.takeDue(t0 + c.checkAt).empty()) << "a fired timer is disarmed";
  }
  MarkerDebounce d(50ms);
  d.arm(MarkerKind::Collections, t0 + 30ms);
  d.arm(MarkerKind::Settings, t0 + 10ms);
  // Collections was armed first but expires at 80 ms, Settings at 60 ms: the earliest deadline
  // counts, not the order of arming.
  EXPECT_EQ(d.nextDeadline(), t0 + 60ms);
}

TEST(MarkerKind, ByFileName) {
  EXPECT_EQ(detail::markerKind("settings@abcDEF1234"), MarkerKind::Settings);
  EXPECT_EQ(detail::markerKind("collections@abcDEF1234"), MarkerKind::Collections);
  // A known kind without the '@' suffix is no marker, and neither is an unknown kind with a
  // well-formed suffix.
  EXPECT_FALSE(detail::markerKind("settings"));
  EXPECT_FALSE(detail::markerKind("other@abcDEF1234"));
}

TEST(NotifyInstanceSuffix, FreshPerAppAndInjectable) {
  auto a = BaseApp::New({});
  auto b = BaseApp::New({});
  const std::string sa = notifyInstanceSuffix(*a);
  // The '@' and ten alphanumeric characters.
  ASSERT_EQ(sa.size(), 11u);
  EXPECT_EQ(sa[0], '@');
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : sa.substr(1)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << sa;
  EXPECT_NE(sa, notifyInstanceSuffix(*b));
  // Injecting replaces the suffix even though a generated one has already been handed out for this
  // app.
  registerNotifyWatcherHooks(*a, {.instanceSuffix = "@FIXED00000"});
  EXPECT_EQ(notifyInstanceSuffix(*a), "@FIXED00000");
  EXPECT_EQ(notifyInstanceSuffix(*a->UnsafeWithoutHooks()), "@FIXED00000") << "copies share the state";
}

// Threads of this process named after the watcher.
int watcherThreads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // Linux lists one directory per thread here, with the thread's name in comm. A thread that
    // exits during the walk fails to read and is not counted.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "qs-notify") ++n;
  }
  return n;
}

// Two apps over one data directory, as two processes would run.
class NotifyWatcherTest : public ::testing::Test {
 protected:
  // The hooks capture the counters by shared_ptr, so they stay valid when the Peer is moved into
  // the deque.
  struct Peer {
    std::shared_ptr<BaseApp> app;
    std::shared_ptr<std::atomic<int>> settingsReloads = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> collectionsReloads = std::make_shared<std::atomic<int>>(0);
  };

  // Runs before the members are destroyed, so the watchers stop while the data directory still
  // exists. Results are dropped because a test may have terminated an app already.
  void TearDown() override {
    for (auto& p : peers) {
      (void)terminate(*p.app);
      (void)p.app->ResetBootstrapState();
    }
  }

  // Each peer needs its own suffix, since an app ignores markers that carry its own. Hooks are
  // bound before Bootstrap so that no reload goes uncounted.
  Peer& start(const std::string& suffix) {
    BaseAppConfig config;
    config.DataDir = dataDir();
    Peer peer;
    peer.app = BaseApp::New(config);
    registerNotifyWatcherHooks(*peer.app, {.instanceSuffix = suffix});
    peer.app->OnSettingsReload().BindFunc([n = peer.settingsReloads](SettingsReloadEvent& e) -> Status {
      // Counting after Next() means a test that sees the new count can already read the reloaded
      // settings.
      QS_TRY(e.Next());
      ++*n;
      return ok();
    });
    setCollectionsReloadHook(*peer.app, [n = peer.collectionsReloads](App&) -> Status {
      ++*n;
      return ok();
    });
    EXPECT_TRUE(peer.app->Bootstrap());
    // The table as the initial migration creates it; a second app may share
    // the directory.
    if (!peer.app->HasTable("_params")) {
      EXPECT_TRUE(migrations::createParamsTable(*peer.app));
    }
    // Stores the row on the first start, reads it afterwards.
    EXPECT_TRUE(peer.app->ReloadSettings());
    peers.push_back(std::move(peer));
    return peers.back();
  }

  static Status terminate(BaseApp& app) {
    TerminateEvent e;
    // shared_from_this requires that the app is owned by a shared_ptr, as BaseApp::New returns it.
    e.App = app.shared_from_this();
    return app.OnTerminate().Trigger(e);
  }

  [[nodiscard]] std::string dataDir() const { return (std::filesystem::path(dir.path()) / "data").string(); }
  [[nodiscard]] std::filesystem::path notifyDir() const { return std::filesystem::path(dataDir()) / ".notify"; }

  // Writes and removes a marker as another process would.
  void touch(const std::string& name) {
    const std::string path = (notifyDir() / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    ::unlink(path.c_str());
  }

  // Declared before peers, so reverse destruction releases the apps before the directory.
  TempDir dir;
  std::deque<Peer> peers;  // stable references
};

TEST_F(NotifyWatcherTest, ASettingsSaveReachesThePeer) {
  Peer& a = start("@AAAAAAAAAA");
  Peer& b = start("@BBBBBBBBBB");
  const int before = *b.settingsReloads;
  a.app->Settings()->Meta.AppName = "Renamed by A";
  ASSERT_TRUE(a.app->Save(a.app->Settings()));
  ASSERT_TRUE(eventually([&] { return *b.settingsReloads > before; }));
  EXPECT_EQ(b.app->Settings()->snapshot().Meta.AppName, "Renamed by A");
  EXPECT_NE(a.app->Settings(), b.app->Settings()) << "two apps, two live objects";
}

// Markers are seen in the order they were written, and a pending settings
// timer is due no later than one armed after it: once a later foreign
// collections marker has been acted on, an earlier marker that was not
// ignored would have caused its reload already.
TEST_F(NotifyWatcherTest, OwnMarkersAndOtherParamsAreIgnored) {
  Peer& a = start("@AAAAAAAAAA");
  Peer& b = start("@BBBBBBBBBB");

  auto other = std::make_shared<Param>();
  other->Id = "other";
  other->Value = types::JSONRaw("{}");
  // Taken before the unrelated save, so it also serves as B's baseline for the settings save
  // further down.
  const int bSettings = *b.settingsReloads;
  ASSERT_TRUE(a.app->Save(other));
  touch("collections@ZZZZZZZZZZ");
  // Both peers must have acted on this marker before the next one: the
  // watcher debounces, so a second marker inside the window is one reload.
  ASSERT_TRUE(eventually([&] { return *a.collectionsReloads == 1 && *b.collectionsReloads == 1; }));
  EXPECT_EQ(*b.settingsReloads, bSettings) << "a row other than the settings touches no marker";

  const int aSettings = *a.settingsReloads;
  ASSERT_TRUE(a.app->Save(a.app->Settings()));
  EXPECT_EQ(*a.settingsReloads, aSettings + 1) << "the save itself reloads";
  touch("collections@ZZZZZZZZZZ");
  ASSERT_TRUE(eventually([&] { return *a.collectionsReloads == 2 && *b.collectionsReloads == 2; }));
  EXPECT_EQ(*a.settingsReloads, aSettings + 1) << "A's own marker is not reloaded by A";
  // Only an increase is required of B; the exact number of reloads is not pinned down.
  EXPECT_GT(*b.settingsReloads, bSettings) << "but B reloads for it";
}

TEST_F(NotifyWatcherTest, ASettingsMarkerFollowedByACollectionsMarkerRunsBoth) {
  start("@AAAAAAAAAA");
  Peer& b = start("@BBBBBBBBBB");
  const int settingsBefore = *b.settingsReloads;
  touch("settings@ZZZZZZZZZZ");
  // Written right after the settings marker, normally within its window, so one timer shared by
  // both kinds would lose a reload.
  touch("collections@ZZZZZZZZZZ");
  EXPECT_TRUE(eventually([&] { return *b.settingsReloads > settingsBefore && *b.collectionsReloads > 0; }))
      << "settings reloads " << *b.settingsReloads - settingsBefore << ", collections reloads "
      << *b.collectionsReloads;
}

TEST_F(NotifyWatcherTest, TerminateStopsTheWatcherAndRemovesOwnMarkers) {
  // Counts are relative to the threads present at the start: two apps add two, and terminating one
  // leaves one.
  const int baseline = watcherThreads();
  Peer& a = start("@AAAAAAAAAA");
  Peer& b = start("@BBBBBBBBBB");
  EXPECT_TRUE(hasNotifyWatcher(*b.app));
  EXPECT_TRUE(eventually([&] { return watcherThreads() == baseline + 2; }));

  // Bootstrapped again without a terminate in between; a watcher left running would make the count
  // baseline + 3.
  ASSERT_TRUE(b.app->Bootstrap());
  EXPECT_TRUE(eventually([&] { return watcherThreads() == baseline + 2; })) << "a new bootstrap replaces the watcher";

  // Markers a crash could have left behind.
  for (const char* name : {"settings@BBBBBBBBBB", "collections@BBBBBBBBBB"}) {
    std::ofstream(notifyDir() / name).put('\n');
  }
  ASSERT_TRUE(terminate(*b.app));
  EXPECT_FALSE(hasNotifyWatcher(*b.app));
  EXPECT_TRUE(hasNotifyWatcher(*a.app));
  EXPECT_TRUE(eventually([&] { return watcherThreads() == baseline + 1; }));
  EXPECT_FALSE(std::filesystem::exists(notifyDir() / "settings@BBBBBBBBBB"));
  EXPECT_FALSE(std::filesystem::exists(notifyDir() / "collections@BBBBBBBBBB"));
  touchCollectionsMarker(*b.app);  // without a watcher: nothing, no failure
}

TEST_F(NotifyWatcherTest, TheNotifyDirIsNotWorldWritable) {
  // With a usual umask of 022, a directory requested as 0777 would still end up 0755 and hide the
  // mistake. The umask is process-wide, so it is restored right after the start.
  const mode_t old = ::umask(0);
  start("@AAAAAAAAAA");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(notifyDir().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(NotifyWatcherTest, AWatcherThatCannotStartLeavesTheAppWithoutOne) {
  // The parent must exist first, or the stream below could not create the blocking file.
  std::filesystem::create_directories(dataDir());
  std::ofstream(notifyDir()).put('x');  // a file where the directory belongs
  Peer& a = start("@AAAAAAAAAA");
  EXPECT_TRUE(a.app->IsBootstrapped()) << "the bootstrap still succeeds";
  EXPECT_FALSE(hasNotifyWatcher(*a.app));
  EXPECT_TRUE(a.app->Save(a.app->Settings())) << "saves touch no marker";
  touchCollectionsMarker(*a.app);
}

}  // namespace
}  // namespace qs::core
