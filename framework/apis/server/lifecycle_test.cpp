// Listening, the connection cap, cancellation and shutdown.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/server/server_test_support.h"

namespace qs::apis::server {
namespace {

using testing::RawClient;
using testing::RawResponse;
using testing::Signal;
using testing::TestServer;

// The cap counts open connections, not running requests: the first client sits idle between two
// requests and still holds the only slot. A client past the cap gets a complete 503 response and
// then a close, not a bare reset.
TEST(LifecycleTest, ConnectionsPastTheCapAreRefusedWith503) {
  Config config;
  config.MaxConnections = 1;
  config.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("in"); };
  TestServer srv(std::move(config));
  EXPECT_EQ(srv.server().MaxConnections(), 1u);
  RawClient first(srv.port());
  ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(first.readResponse().body, "in");

  RawClient second(srv.port());
  ASSERT_TRUE(second.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse r = second.readResponse();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.body, "Too many open connections.");
  EXPECT_TRUE(second.closedByPeer());

  // The first connection still works; once it is gone there is room.
  ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(first.readResponse().body, "in");
  first.close();
  // The server learns of the client's close on its own thread, so the count drops a little later.
  // The poll gives it up to 200 × 5 ms, one second; connecting the third client sooner could meet
  // the old count and get a 503.
  for (int i = 0; i < 200 && srv.server().ActiveConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RawClient third(srv.port());
  ASSERT_TRUE(third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(third.readResponse().body, "in");
}

TEST(LifecycleTest, AClientIsRefusedAtOnceWhenNoDescriptorIsLeft) {
  Config config;
  config.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("in"); };
  TestServer srv(std::move(config));
  {
    // One full exchange while descriptors are still plentiful, so whatever a first request opens
    // lazily is open before they run out.
    RawClient warm(srv.port());
    ASSERT_TRUE(warm.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(warm.readResponse().body, "in");
  }
  // Every descriptor of the process taken but one, which the client's
  // socket then takes: the server's accept finds none left.
  std::vector<int> taken;
  // Gives the descriptors back on every way out, including the early return of a failed ASSERT.
  // Declared after srv, it is destroyed first, so the server shuts down with descriptors available
  // again.
  struct Release {
    std::vector<int>& fds;
    ~Release() {
      for (int fd : fds) ::close(fd);
    }
  } release{taken};
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  // Read right after the failed open, before another call can change errno. EMFILE means that the
  // process limit was hit; another error would mean the table is not full and the test proves
  // nothing.
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(taken.empty());
  ::close(taken.back());
  // The number just closed will be reused by the client's socket. Left in the vector, Release
  // would close it a second time.
  taken.pop_back();
  // Nothing here may format a log line meanwhile: the sanitizers' checks
  // need descriptors of their own.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Takes the one free descriptor. Connecting still succeeds, because the kernel completes the
    // handshake for a listening socket before the server accepts.
    RawClient client(srv.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse r = client.readResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, "Too many open connections.");
    // Its descriptor goes to the next client, which is refused the same way.
  }
}

// Covers both ways a request can be alive at cancellation: a handler still running, which sees its
// Done token, and a stream whose handler has already returned, which hears through OnClose.
TEST(LifecycleTest, CancelBaseEndsDoneTokensAndStreams) {
  Signal entered;
  Signal streamClosed;
  Config config;
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/stream") {
      auto s = w.StartAsyncStream(200, {});
      if (s) (*s)->OnClose([&] { streamClosed.notify(); });
      return;
    }
    entered.notify();
    // Bounded at 1000 × 10 ms, so a cancellation that never arrives ends after some ten seconds
    // with "not canceled" instead of hanging the test.
    for (int i = 0; i < 1000 && !r.Done.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)w.Write(r.Done.stop_requested() ? "canceled" : "not canceled");
  };
  TestServer srv(std::move(config));
  RawClient streamClient(srv.port());
  ASSERT_TRUE(streamClient.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The end of the response head shows that the stream has started, so CancelBase finds it open.
  ASSERT_TRUE(streamClient.readUntil("\r\n\r\n"));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  srv.server().CancelBase();
  EXPECT_EQ(c.readResponse().body, "canceled");
  EXPECT_TRUE(streamClosed.wait());
  // Requests after the cancellation start with their token requested.
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "canceled");
}

TEST(LifecycleTest, ShutdownWaitsForASlowRequestAtMostTheGrace) {
  // The handler holds the signals by reference; declared before srv, they are destroyed after it.
  Signal entered;
  Signal release;
  Signal finished;
  Config config;
  config.Handler = [&](router::ResponseWriter& w, router::Request&) {
    entered.notify();
    release.wait();  // deaf to Done on purpose
    (void)w.Write("late");
    finished.notify();
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  srv.server().Shutdown(std::chrono::milliseconds(100));
  // Shutdown came back while the handler still runs.
  EXPECT_FALSE(finished.isSet());
  EXPECT_TRUE(srv.waitServeClosed());
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(srv.server().ActiveConnections(), 0u);
  // Only now may the handler go on. Released earlier, it could finish within the grace and the
  // checks above would show nothing.
  release.notify();
  EXPECT_TRUE(finished.wait());
}

// Three connections in different states meet the shutdown: one idle after a response, one that
// never sent a byte, one with its handler running.
TEST(LifecycleTest, ShutdownLetsAnActiveRequestFinishAndClosesIdleOnesAtOnce) {
  Signal entered;
  Signal release;
  Config config;
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/slow") {
      entered.notify();
      release.wait();
    }
    (void)w.Write("done " + r.Path);
  };
  TestServer srv(std::move(config));
  RawClient idle(srv.port());
  ASSERT_TRUE(idle.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.readResponse().body, "done /quick");
  RawClient never(srv.port());  // connected, nothing sent
  RawClient busy(srv.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());

  // Shutdown blocks while the slow request runs, so it gets its own thread. The two closes below
  // are checked before release, which shows they do not wait for the busy connection.
  auto shutdown = std::async(std::launch::async, [&] { srv.server().Shutdown(std::chrono::minutes(1)); });
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(never.closedByPeer());
  release.notify();
  RawResponse r = busy.readResponse();
  EXPECT_EQ(r.body, "done /slow");
  // The request did not ask for a close; HTTP/1.1 would keep the connection open by default. The
  // header tells the client not to reuse it.
  EXPECT_EQ(r.header("connection"), "close");
  // With the last request answered, Shutdown does not sit out its grace.
  EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(srv.waitServeClosed());
}

TEST(LifecycleTest, ServeAfterCloseAndCloseWithoutServe) {
  {
    // Close is remembered: a Serve that comes after it returns ErrServerClosed instead of starting
    // to listen.
    Server s(Config{.Addr = "127.0.0.1:0"});
    s.Close();
    auto st = s.Serve();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrServerClosed));
  }
  {
    // Leaving the scope is part of the test: a server that listens but never serves must be
    // destructible without a Close.
    Server s(Config{.Addr = "127.0.0.1:0"});
    ASSERT_TRUE(s.Listen());
  }
}

TEST(LifecycleTest, ListenAddressForms) {
  struct Case {
    const char* addr;
    const char* prefix;  // of Addr(); null when Listen must fail
  };
  // ":0" names no host and binds the wildcard address, shown as "[" for IPv6 or as 0.0.0.0. Port
  // 70000 exceeds the 65535 maximum.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:"},
      {":0", "["},
      {"localhost:0", "127.0.0.1:"},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:70000", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"a:b:c", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    Server s(Config{.Addr = tc.addr});
    auto st = s.Listen();
    if (tc.prefix == nullptr) {
      EXPECT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    std::string addr = s.Addr();
    bool anyAddress = std::string(tc.prefix) == "[" && addr.starts_with("0.0.0.0:");
    EXPECT_TRUE(addr.starts_with(tc.prefix) || anyAddress) << addr;
    // Port 0 lets the kernel choose, and Addr must report the chosen port. The last colon is
    // searched for because an IPv6 address contains colons itself.
    EXPECT_NE(addr.substr(addr.rfind(':') + 1), "0") << addr;
  }
  // IPv6 loopback, where the machine has it.
  Server v6(Config{.Addr = "[::1]:0"});
  if (v6.Listen()) {
    EXPECT_TRUE(v6.Addr().starts_with("[::1]:")) << v6.Addr();
  }

  // A port in use cannot be bound twice.
  Server first(Config{.Addr = "127.0.0.1:0"});
  ASSERT_TRUE(first.Listen());
  Server second(Config{.Addr = first.Addr()});
  EXPECT_FALSE(second.Listen());
}

TEST(LifecycleTest, UseListenerServesOnAGivenSocket) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  Server s(Config{.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("given"); }});
  // The socket is already bound and listening, so no Addr is configured. From here on the test
  // does not close fd itself.
  ASSERT_TRUE(s.UseListener(fd));
  EXPECT_EQ(s.Addr(), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  std::thread serve([&] { (void)s.Serve(); });
  // May connect before Serve runs on its thread: the listening socket queues the connection until
  // it is accepted.
  RawClient c(ntohs(addr.sin_port));
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "given");
  // Makes Serve return; without it the join would block forever.
  s.Close();
  serve.join();
}

TEST(LifecycleTest, IdleKeepAliveConnectionsTimeOut) {
  Config config;
  config.IdleTimeout = std::chrono::milliseconds(100);
  config.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("x"); };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "x");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(LifecycleTest, SlowHeadersTimeOut) {
  Config config;
  config.ReadHeaderTimeout = std::chrono::milliseconds(100);
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  // The blank line that ends the headers is missing, so the request never reaches a handler and
  // only the header timeout can end the wait.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
  EXPECT_TRUE(c.closedByPeer());
}

TEST(LifecycleTest, OpenFileLimitAndTheConnectionCap) {
  auto limit = RaiseOpenFileLimit();
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_GE(*limit, 64u);
  struct Case {
    uint64_t files;
    size_t cap;
  };
  // A tenth is kept back, at least 64 and at most 4096 descriptors.
  const Case cases[] = {{1024, 922}, {65536, 61440}, {1048576, 1044480}, {100, 36}, {64, 32}, {1, 1}};
  // 1024 keeps back 102 and leaves 922; a tenth of 65536 is 6553, cut to 4096, leaving 61440; a
  // tenth of 100 is raised to 64, leaving 36. With 64 files that minimum would leave nothing, yet
  // 32 is expected, and a single file still gives 1.
  for (const auto& tc : cases) EXPECT_EQ(ConnectionCapForFileLimit(tc.files), tc.cap) << tc.files;
}

TEST(LifecycleHardeningTest, ShutdownWaitsForHandlersWithinTheGrace) {
  Signal entered;
  // Atomic because the handler sets it on another thread than the one that reads it.
  std::atomic<bool> finished{false};
  Config config;
  config.Handler = [&](router::ResponseWriter&, router::Request& r) {
    entered.notify();
    for (int i = 0; i < 1000 && !r.Done.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Work after the cancellation (a log entry, a rollback) still uses
    // what the caller of Shutdown closes next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  // The handler's loop alone could last ten seconds, so finishing within the two-second grace
  // needs Shutdown to request Done. Returning on the request alone, without waiting out the last
  // 100 ms, would leave finished false.
  srv.server().Shutdown(std::chrono::milliseconds(2000));
  EXPECT_TRUE(finished.load());
}

TEST(LifecycleHardeningTest, ServersShareOneConnectionBudget) {
  Config config;
  config.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("in"); };
  TestServer a(config);
  TestServer b(config);
  SetConnectionBudget(2);
  RawClient first(a.port());
  RawClient second(a.port());
  // A full exchange on each connection makes sure both are accepted and counted before the third
  // client arrives.
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c->readResponse().body, "in");
  }
  RawClient other(b.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse r = other.readResponse();
  // The budget belongs to no single server and would outlive both, so the limit of 2 is lifted
  // before the check and does not reach later tests.
  SetConnectionBudget(0);
  EXPECT_EQ(r.status, 503);
}

}  // namespace
}  // namespace qs::apis::server
