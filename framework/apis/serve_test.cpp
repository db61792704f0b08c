#include "framework/apis/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/server/server.h"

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

}  // namespace
}  // namespace qs::apis
