#include "framework/apis/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/server/server.h"
#include "framework/core/backup.h"
#include "framework/core/restore_swap.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

TEST(ServeHostsTest, WwwFormsAreAddedAndRedirected) {
  struct Case {
    std::vector<std::string> domains;
    std::string http, https;
    std::vector<std::string> hosts, redirects;
  } cases[] = {
      {{}, "127.0.0.1:8090", "", {"127.0.0.1", "www.127.0.0.1"}, {"www.127.0.0.1"}},
      {{"d.com"}, "0.0.0.0:80", "0.0.0.0:443", {"d.com", "www.d.com"}, {"www.d.com"}},
      // Both forms given: the www form is served, not redirected.
      {{"d.com", "www.d.com"}, "", ":443", {"d.com", "www.d.com"}, {}},
      {{"www.only.com"}, "", ":443", {"www.only.com"}, {}},
      {{}, "", "[::1]:8443", {"::1", "www.::1"}, {"www.::1"}},
  };
  for (const auto& c : cases) {
    ServeConfig config;
    config.CertificateDomains = c.domains;
    config.HttpAddr = c.http;
    config.HttpsAddr = c.https;
    const ServeHosts got = serveHosts(config);
    EXPECT_EQ(got.hosts, c.hosts);
    EXPECT_EQ(got.wwwRedirects, c.redirects);
  }
}

TEST(ServeBaseURLTest, SchemeAndHost) {
  struct Case {
    std::vector<std::string> domains;
    std::string http, https, addr, want;
  } cases[] = {
      {{}, "127.0.0.1:8090", "", "127.0.0.1:8090", "http://127.0.0.1:8090"},
      {{}, ":http", "", ":http", "http://127.0.0.1"},
      {{}, "", "", "", "http://127.0.0.1"},
      {{"a.com", "b.com"}, "0.0.0.0:80", "0.0.0.0:443", "0.0.0.0:443", "https://a.com"},
      {{}, "", ":https", ":https", "https://127.0.0.1"},
  };
  for (const auto& c : cases) {
    ServeConfig config;
    config.CertificateDomains = c.domains;
    config.HttpAddr = c.http;
    config.HttpsAddr = c.https;
    EXPECT_EQ(serveBaseURL(config, c.addr), c.want);
  }
}

// A listening socket on a free loopback port, and its port.
std::pair<int, int> loopbackListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// One HTTP/1.1 exchange on a new connection; the whole answer as sent.
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class ServeTest : public ApiAppTest {
 protected:
  // Runs the terminate hooks as a signal does.
  void terminate() {
    core::TerminateEvent t;
    t.App = app;
    (void)app->OnTerminate().Trigger(t);
  }
};

// A terminate that lands while serve is still starting closes the
// databases under the start-up steps; serve then ends as closed, with no
// error of its own to print.
TEST_F(ServeTest, TerminateDuringStartUpIsAShutdown) {
  core::BaseApp* raw = app.get();  // the app owns this handler: no strong reference back
  app->OnServe().BindFunc([raw](core::ServeEvent&) -> Status {
    core::TerminateEvent t;
    t.App = raw->shared_from_this();
    (void)raw->OnTerminate().Trigger(t, [](core::TerminateEvent& e) { return e.App->ResetBootstrapState(); });
    return fail(core::ErrDBNotOpen);
  });
  ServeConfig config;
  config.HttpAddr = "127.0.0.1:0";
  EXPECT_TRUE(Serve(app, config));
}

TEST_F(ServeTest, AHandlerThatStopsTheChainLeavesNoListener) {
  app->OnServe().BindFunc([](core::ServeEvent&) -> Status { return ok(); });
  ServeConfig config;
  config.HttpAddr = "127.0.0.1:0";
  Status st = Serve(app, config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "The OnServe listener was not initialized. Did you forget to call the ServeEvent.Next() method?");
}

// A serve hook's own listener is used, its routes are live, and a
// terminate ends Serve with success.
TEST_F(ServeTest, ServesOnAHookListenerUntilTerminate) {
  auto [fd, port] = loopbackListener();
  app->OnServe().BindFunc([fd = fd](core::ServeEvent& e) -> Status {
    e.Listener = fd;
    e.Installer = nullptr;
    e.Router->GET("/hello", [](core::RequestEvent& re) { return re.String(200, "hi"); });
    return e.Next();
  });
  ServeConfig config;
  config.HttpAddr = "127.0.0.1:1";  // never opened: the hook's listener wins
  auto served = std::async(std::launch::async, [&] { return Serve(app, config); });

  std::string health;
  ASSERT_TRUE(testing::eventually([&] {
    health = exchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return !health.empty();
  }));
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"message":"API is healthy.","code":200,"data":{}})"), std::string::npos) << health;
  EXPECT_NE(health.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << health;
  const std::string hello = exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(hello.find("\r\n\r\nhi"), std::string::npos) << hello;

  terminate();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = served.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(exchange(port, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"), "") << "nothing listens any more";
}

// A start on restored content counts only once the server listens, after
// its migrations and serve hooks: restored content whose serve hook fails,
// or whose commit cannot be recorded, gives way to the previous content,
// which is then served as after a failed bootstrap.
TEST_F(ServeTest, ARestoredStartIsCommittedOnlyOnceTheServerListens) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool poisoned;     // the backup holds content a serve hook refuses
    bool blockCommit;  // the journal cannot be written when the commit is recorded
    bool restored;
  };
  const std::vector<Case> cases = {
      {"a serve hook fails on it", true, false, false},
      {"its commit cannot be recorded", false, true, false},
      {"it serves", false, false, true},
  };
  const fs::path data = app->DataDir();
  const fs::path work = data / ".qs_temp_to_delete";
  const fs::path blocker = work / "qs_restore_journal.json.next";
  const auto writeText = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  app->OnServe().BindFunc([&](core::ServeEvent& e) -> Status {
    if (fs::exists(data / "poison")) return fail("poisoned content");
    e.Installer = nullptr;
    e.Router->GET("/marker", [&](core::RequestEvent& re) {
      std::ifstream in(data / "marker");
      std::string text;
      std::getline(in, text);
      return re.String(200, text);
    });
    return e.Next();
  });
  (void)core::setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return ok(); });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "point" + std::to_string(n++) + ".zip";
    writeText(data / "marker", "restored");
    if (c.poisoned) writeText(data / "poison", "refused by a serve hook");
    ASSERT_TRUE(app->CreateBackup(core::Context::background(), name));
    fs::remove(data / "poison");
    writeText(data / "marker", "previous");

    (void)core::setRestoreStepHook([&](std::string_view step) {
      if (!c.blockCommit) return;
      if (step == "started") fs::create_directories(blocker / "x");
      if (step == "start-failed") fs::remove_all(blocker);
    });
    ASSERT_TRUE(app->RestoreBackup(core::Context::background(), name));
    ASSERT_TRUE(core::RestoredStartPending(*app));

    // A port of its own; when the previous content is served instead, the
    // server that gave up (and never answered) listened there before.
    auto [fd, port] = loopbackListener();
    ::close(fd);
    ServeConfig config;
    config.HttpAddr = "127.0.0.1:" + std::to_string(port);
    auto served = std::async(std::launch::async, [&] { return Serve(app, config); });
    std::string marker;
    ASSERT_TRUE(testing::eventually([&] {
      marker = exchange(port, "GET /marker HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      return !marker.empty();
    }));
    EXPECT_TRUE(marker.ends_with(c.restored ? "\r\n\r\nrestored" : "\r\n\r\nprevious")) << marker;
    EXPECT_FALSE(core::RestoredStartPending(*app));
    EXPECT_FALSE(fs::exists(work / "qs_restore_journal.json"));
    EXPECT_FALSE(fs::exists(data / "poison"));
    terminate();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Status st = served.get();
    EXPECT_TRUE(st) << st.error().message();
    (void)core::setRestoreStepHook(nullptr);
  }
  (void)core::setExecFunc(nullptr);
}

}  // namespace
}  // namespace qs::apis
