// Async streams: written from other threads after the handler returned,
// ended by Close, by the client leaving, or by a write that takes too long.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/apis/server/curl_test_client.h"
#include "framework/apis/server/server_test_support.h"

namespace qs::apis::server {
namespace {

using testing::CurlRequest;
using testing::curlPerform;
using testing::RawClient;
using testing::RawResponse;
using testing::Signal;
using testing::TestServer;

// A handler that starts a stream and hands it to the test.
struct StreamHandoff {
  std::mutex mu;
  std::shared_ptr<router::AsyncStream> stream;
  Signal started;
  Signal closed;
  std::atomic<int> drains{0};
  router::AsyncStreamOptions options;

  router::HTTPHandler handler() {
    return [this](router::ResponseWriter& w, router::Request& r) {
      if (r.Path != "/stream") {
        (void)w.Write("plain");
        return;
      }
      w.ResponseHeader().Set("Content-Type", "text/event-stream");
      auto s = w.StartAsyncStream(200, options);
      ASSERT_TRUE(s) << s.error().message();
      (*s)->OnClose([this] { closed.notify(); });
      (*s)->OnDrain([this] { ++drains; });
      {
        std::lock_guard lock(mu);
        stream = *s;
      }
      started.notify();
    };
  }
  // A server whose only handler is this one.
  Config config() {
    Config c;
    c.Handler = handler();
    return c;
  }
  std::shared_ptr<router::AsyncStream> get() {
    std::lock_guard lock(mu);
    return stream;
  }
};

TEST(AsyncStreamTest, MessagesFromAnotherThreadThenClose) {
  StreamHandoff handoff;
  TestServer srv(handoff.config());
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(handoff.started.wait());
  std::thread producer([&] {
    auto s = handoff.get();
    EXPECT_TRUE(s->Send("data: one\n\n"));
    EXPECT_TRUE(s->Send("data: two\n\n"));
    EXPECT_TRUE(s->Send("data: three\n\n"));
    s->Close();
    EXPECT_FALSE(s->Send("late"));
  });
  RawResponse r = c.readResponse();
  producer.join();
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_TRUE(handoff.closed.wait());
  EXPECT_TRUE(handoff.get()->Closed());
  // The connection carries on with the next request.
  ASSERT_TRUE(c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "plain");
  // OnClose on an ended stream runs at once.
  Signal late;
  handoff.get()->OnClose([&] { late.notify(); });
  EXPECT_TRUE(late.isSet());
}

TEST(AsyncStreamTest, WorksOnHttp2Streams) {
  StreamHandoff handoff;
  TestServer srv(handoff.config());
  std::thread producer([&] {
    ASSERT_TRUE(handoff.started.wait());
    auto s = handoff.get();
    EXPECT_TRUE(s->Send("a"));
    EXPECT_TRUE(s->Send("b"));
    EXPECT_TRUE(s->Send("c"));
    s->Close();
  });
  auto r = curlPerform({.url = srv.url("/stream")});
  producer.join();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "abc");
  EXPECT_TRUE(handoff.closed.wait());
}

TEST(AsyncStreamTest, ClientLeavingEndsTheStream) {
  StreamHandoff handoff;
  TestServer srv(handoff.config());
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(handoff.started.wait());
    ASSERT_TRUE(handoff.get()->Send("hello"));
    ASSERT_TRUE(c.readUntil("hello"));
  }
  // Nothing is sent: the server notices the close by reading.
  EXPECT_TRUE(handoff.closed.wait());
  EXPECT_FALSE(handoff.get()->Send("nobody listens"));
  EXPECT_EQ(srv.server().ActiveConnections(), 0u);
}

TEST(AsyncStreamTest, ClientLeavingEndsAnHttp2Stream) {
  StreamHandoff handoff;
  TestServer srv(handoff.config());
  std::thread producer([&] {
    ASSERT_TRUE(handoff.started.wait());
    (void)handoff.get()->Send("first");
  });
  // The client stops the transfer after the first bytes.
  auto r = curlPerform({.url = srv.url("/stream"), .onData = [](std::string_view) { return false; }});
  producer.join();
  EXPECT_EQ(r.body, "first");
  EXPECT_TRUE(handoff.closed.wait());
}

TEST(AsyncStreamTest, MessagesKeepTheirOrderWhenTheSocketBacksUpAndClears) {
  // A sender writes into an idle socket itself; once the socket is full the
  // rest of a message and those after it go through the connection, which
  // reports the drain, after which the sender writes directly again. The
  // client reads only once the sender has been refused, then everything.
  StreamHandoff handoff;
  handoff.options.MaxQueuedBytes = 64 * 1024;
  handoff.options.WriteTimeout = std::chrono::seconds(20);
  TestServer srv(handoff.config());
  RawClient c(srv.port(), 4096);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(handoff.started.wait());
  constexpr int kMessages = 3000;
  auto message = [](int i) { return "data: " + std::to_string(i) + " " + std::string(2000, 'a' + i % 26) + "\n\n"; };
  Signal refused;
  std::jthread producer([&] {
    auto s = handoff.get();
    for (int i = 0; i < kMessages; ++i) {
      while (!s->Send(message(i))) {
        if (s->Closed()) return;
        refused.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    s->Close();
  });
  ASSERT_TRUE(refused.wait());
  RawResponse r = c.readResponse();
  producer.join();
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.chunked);
  std::string want;
  for (int i = 0; i < kMessages; ++i) want += message(i);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want) << "messages lost, doubled or out of order";
  EXPECT_GE(handoff.drains.load(), 1);
}

TEST(AsyncStreamTest, ClientThatNeverReadsIsDroppedByTheWriteTimeout) {
  StreamHandoff handoff;
  handoff.options.MaxQueuedBytes = 64 * 1024;
  handoff.options.WriteTimeout = std::chrono::milliseconds(200);
  TestServer srv(handoff.config());
  RawClient c(srv.port(), 4096);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(handoff.started.wait());
  auto s = handoff.get();
  std::string block(16 * 1024, 'x');
  bool refused = false;
  // Fill the queue until the socket backs up and the stream gives up.
  for (int i = 0; i < 100000 && !handoff.closed.isSet(); ++i) {
    if (!s->Send(block)) {
      refused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(handoff.closed.wait());
  EXPECT_TRUE(s->Closed());
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
}  // namespace qs::apis::server
