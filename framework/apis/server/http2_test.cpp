// HTTP/2 with prior knowledge on a plain connection, through libcurl.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "framework/apis/server/abuse_box.h"
#include "framework/apis/server/client_network.h"
#include "framework/apis/server/curl_test_client.h"
#include "framework/apis/server/server_test_support.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/router/response_writer.h"

namespace qs::apis::server {
namespace {

using testing::CurlRequest;
using testing::curlPerform;
using testing::eventually;
using testing::MemoryFile;
using testing::patternBytes;
using testing::RawClient;
using testing::Signal;
using testing::TestServer;

TEST(Http2Test, PriorKnowledgeGetAndPostWithBody) {
  TestServer srv([] {
    Config c;
    c.Handler = [](router::ResponseWriter& w, router::Request& r) {
      if (r.Method == "POST") {
        auto body = router::ReadAll(*r.Body);
        w.ResponseHeader().Set("X-Length", std::to_string(r.ContentLength));
        (void)w.Write("posted " + (body ? *body : std::string("error")));
        return;
      }
      w.ResponseHeader().Set("Content-Type", "application/json");
      (void)w.Write(R"({"path":")" + r.Path + R"(","proto":")" + r.Proto + R"(","host":")" + r.Host + R"(","query":")" +
                    r.RawQuery + R"(","cookie":")" + r.Headers.Get("Cookie") + "\"}");
    };
    return c;
  }());

  auto get = curlPerform({.url = srv.url("/a%20b?x=1"), .headers = {"Cookie: a=1", "X-Thing: t"}});
  ASSERT_EQ(get.code, CURLE_OK) << curl_easy_strerror(get.code);
  EXPECT_EQ(get.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_FALSE(get.header("date").empty());
  EXPECT_EQ(get.body, R"({"path":"/a b","proto":"HTTP/2.0","host":"127.0.0.1:)" + std::to_string(srv.port()) +
                          R"(","query":"x=1","cookie":"a=1"})");

  std::string big(600 * 1024, 'z');  // past one stream window
  auto post = curlPerform({.url = srv.url("/upload"), .method = "POST", .body = big});
  ASSERT_EQ(post.code, CURLE_OK) << curl_easy_strerror(post.code);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.header("x-length"), std::to_string(big.size()));
  EXPECT_EQ(post.body, "posted " + big);
}

TEST(Http2Test, LargeResponsesAndErrorsPerStream) {
  TestServer srv([] {
    Config c;
    c.Handler = [](router::ResponseWriter& w, router::Request& r) {
      if (r.Path == "/throw") throw std::runtime_error("stream boom");
      if (r.Path == "/bad-header") {
        w.ResponseHeader().Set("X-Bad", "a\r\nb");
        (void)w.Write("no");
        return;
      }
      std::string piece(10000, 'q');
      for (int i = 0; i < 100; ++i) (void)w.Write(piece);
    };
    return c;
  }());
  auto big = curlPerform({.url = srv.url("/big")});
  ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
  EXPECT_EQ(big.body.size(), 1000000u);
  EXPECT_TRUE(big.header("content-length").empty());

  auto thrown = curlPerform({.url = srv.url("/throw")});
  EXPECT_EQ(thrown.status, 500);
  EXPECT_TRUE(srv.logHas("stream boom"));

  auto bad = curlPerform({.url = srv.url("/bad-header")});
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.header("x-bad").empty());

  auto head = curlPerform({.url = srv.url("/big"), .method = "HEAD"});
  EXPECT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(Http2Test, PrefaceIsNotHonouredWhenH2CIsOff) {
  Config c;
  c.H2C = false;
  c.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("x"); };
  TestServer srv(std::move(c));
  RawClient raw(srv.port());
  ASSERT_TRUE(raw.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(raw.readResponse().status, 505);
}

// HTTP/2 frames written by hand, for clients no library would be.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
// GET / over http (from the static table) to authority "x".
constexpr std::string_view kGetRoot = "\x82\x84\x86\x01\x01x";

std::string h2Start() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2Frame(kSettings, 0, 0, ""); }

// One frame as the client reads it.
struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The next whole frame from the server; none once the connection ends.
std::optional<H2Frame> h2NextFrame(RawClient& c) {
  for (;;) {
    std::string& b = c.buffer();
    if (b.size() >= 9) {
      size_t length = (static_cast<uint8_t>(b[0]) << 16) | (static_cast<uint8_t>(b[1]) << 8) | static_cast<uint8_t>(b[2]);
      if (b.size() >= 9 + length) {
        H2Frame f;
        f.type = static_cast<uint8_t>(b[3]);
        f.flags = static_cast<uint8_t>(b[4]);
        f.stream = ((static_cast<uint8_t>(b[5]) & 0x7fu) << 24) | (static_cast<uint8_t>(b[6]) << 16) |
                   (static_cast<uint8_t>(b[7]) << 8) | static_cast<uint8_t>(b[8]);
        f.payload = b.substr(9, length);
        b.erase(0, 9 + length);
        return f;
      }
    }
    if (!c.fill()) return std::nullopt;
  }
}

// Reads frames until a PING acknowledgement: everything sent before the
// PING was handled by then.
bool h2AwaitPingAck(RawClient& c) {
  while (auto f = h2NextFrame(c)) {
    if (f->type == kPing && (f->flags & kAck) != 0) return true;
  }
  return false;
}

// The body of one stream's answer as its frames arrive, and how it ended.
struct H2Answer {
  std::string body;
  bool ended = false;  // END_STREAM
  bool reset = false;  // RST_STREAM
};

H2Answer h2ReadAnswer(RawClient& c, uint32_t stream) {
  H2Answer answer;
  while (auto f = h2NextFrame(c)) {
    if (f->stream != stream) continue;
    if (f->type == kData) answer.body += f->payload;
    if (f->type == kRstStream) answer.reset = true;
    if ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream) != 0) answer.ended = true;
    if (answer.reset || answer.ended) break;
  }
  return answer;
}

TEST(Http2HostileTest, StreamsResetBeforeTheirHandlerStartsRunNoHandler) {
  Signal release;
  std::atomic<int> calls{0};
  Config config;
  config.Workers = 1;
  config.Handler = [&](router::ResponseWriter& w, router::Request&) {
    if (++calls == 1) (void)release.wait();
    (void)w.Write("x");
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  std::string out = h2Start() + h2Frame(kHeaders, kEndStream | kEndHeaders, 1, kGetRoot);
  ASSERT_TRUE(c.send(out));
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(calls.load(), 1);
  // The only worker is busy: these queue behind it and are reset.
  out.clear();
  for (uint32_t id = 3; id < 3 + 2 * 150; id += 2) {
    out += h2Frame(kHeaders, kEndStream | kEndHeaders, id, kGetRoot);
    out += h2Frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  }
  out += h2Frame(kPing, 0, 0, "12345678");
  ASSERT_TRUE(c.send(out));
  ASSERT_TRUE(h2AwaitPingAck(c));
  release.notify();
  // A stream after them is served, and only it and the first ran.
  ASSERT_TRUE(c.send(h2Frame(kHeaders, kEndStream | kEndHeaders, 1001, kGetRoot) + h2Frame(kPing, 0, 0, "abcdefgh")));
  // With the one worker, its answer comes after any handler a reset
  // stream would have run.
  auto last = h2ReadAnswer(c, 1001);
  ASSERT_TRUE(last.ended);
  EXPECT_EQ(last.body, "x");
  EXPECT_EQ(calls.load(), 2);
}

TEST(Http2HostileTest, AHeldResponseArrivesWhole) {
  constexpr auto kHold = std::chrono::milliseconds(200);
  Config config;
  config.Handler = [&](router::ResponseWriter& w, router::Request&) {
    auto st = router::holdResponseWriterChain(w, std::chrono::steady_clock::now() + kHold);
    (void)w.Write(st ? "held" : "not held");
  };
  TestServer srv(std::move(config));
  auto start = std::chrono::steady_clock::now();
  auto r = testing::curlPerform({.url = srv.url("/")});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "held");
  // The hold began after the request left: a little slack for the clocks.
  EXPECT_GE(took, kHold - std::chrono::milliseconds(10))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(Http2HostileTest, IncompleteHeaderBlockIsClosedAtTheHeaderTimeout) {
  Config config;
  config.ReadHeaderTimeout = std::chrono::milliseconds(100);
  config.Handler = [](router::ResponseWriter& w, router::Request&) { (void)w.Write("x"); };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  // HEADERS without END_HEADERS, then nothing.
  ASSERT_TRUE(c.send(h2Start() + h2Frame(kHeaders, kEndStream, 1, kGetRoot.substr(0, 1))));
  EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(5)));
}

TEST(Http2HostileTest, OneConnectionGetsAShareOfTheWorkers) {
  Signal release;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  Config config;
  config.Workers = 8;  // a share of two
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/other") {
      (void)w.Write("other");
      return;
    }
    int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    (void)release.wait();
    --running;
    ++done;
    (void)w.Write("x");
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  std::string out = h2Start();
  for (uint32_t id = 1; id < 1 + 2 * 6; id += 2) out += h2Frame(kHeaders, kEndStream | kEndHeaders, id, kGetRoot);
  ASSERT_TRUE(c.send(out));
  for (int i = 0; i < 400 && running.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Another client is served while that connection waits for its share.
  RawClient other(srv.port());
  ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.readResponse().body, "other");
  EXPECT_EQ(most.load(), 2);
  release.notify();
  for (int i = 0; i < 400 && done.load() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(most.load(), 2);
}

TEST(Http2HostileTest, AFloodOfResetsClosesTheConnectionAndShutsTheClientOutForAWhile) {
  std::atomic<int> calls{0};
  Config config;
  config.AbusePenalty = std::chrono::seconds(30);
  config.Handler = [&](router::ResponseWriter& w, router::Request&) {
    ++calls;
    (void)w.Write("x");
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  std::string out = h2Start();
  for (uint32_t id = 1; id < 1 + 2 * 300; id += 2) {
    out += h2Frame(kHeaders, kEndStream | kEndHeaders, id, kGetRoot);
    out += h2Frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));
  }
  (void)c.send(out);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(srv.logHas("reset too many streams"));
  // Reconnecting at once gets nothing but the close.
  RawClient again(srv.port());
  (void)again.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(again.closedByPeer());
  EXPECT_TRUE(again.buffer().empty());
}

TEST(Http2HostileTest, ClientNetworks) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"not an ip", "not an ip"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(clientNetworkOf(address), want) << address;
  // A parsed address gives what its text gives.
  for (const auto& [address, want] : cases) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(address, ec);
    if (ec) continue;
    EXPECT_EQ(clientNetworkOf(ip), want) << address;
  }
}

TEST(Http2HostileTest, AbuseBoxCountsItsEntries) {
  using Clock = AbuseBox::Clock;
  AbuseBox box;
  auto now = Clock::now();
  EXPECT_TRUE(box.empty());
  EXPECT_FALSE(box.isShutOut("10.0.0.1", now));
  box.shutOut("10.0.0.1", now + std::chrono::seconds(5));
  EXPECT_FALSE(box.empty());
  EXPECT_TRUE(box.isShutOut("10.0.0.1", now));
  EXPECT_FALSE(box.isShutOut("10.0.0.2", now));
  // Once its time is over the entry goes, and the box is empty again.
  EXPECT_FALSE(box.isShutOut("10.0.0.1", now + std::chrono::seconds(6)));
  EXPECT_TRUE(box.empty());
}

TEST(Http2HostileTest, ASmallBodyIsReadBeforeItsHandlerStarts) {
  std::atomic<int> started{0};
  Config config;
  config.Workers = 1;
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    ++started;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? *body : std::string("error"));
  };
  TestServer srv(std::move(config));
  RawClient slow(srv.port());
  // POST / with content-length 10 (a literal field with the name at static
  // index 28), then half of the body and no more.
  const std::string head = std::string("\x83\x84\x86\x01\x01x\x0f\x0d\x02") + "10";
  ASSERT_TRUE(slow.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, head) + h2Frame(0, 0, 1, "hello") +
                        h2Frame(kPing, 0, 0, "12345678")));
  ASSERT_TRUE(h2AwaitPingAck(slow));
  EXPECT_EQ(started.load(), 0);
  // The only worker is free for others.
  auto other = testing::curlPerform({.url = srv.url("/other")});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(started.load(), 1);
}

TEST(Http2HostileTest, ABodySentTooSlowlyFailsItsStream) {
  Signal failed;
  std::mutex mu;
  std::string seen;
  Config config;
  config.MinBodyBytes = 100;
  config.MinBodyWindow = std::chrono::milliseconds(200);
  config.MaxBodyReadAhead = 1000;  // the body streams to its handler
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    if (!body) {
      std::lock_guard lock(mu);
      seen = body.error().message();
      failed.notify();
    }
    (void)w.Write("x");
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  const std::string head = std::string("\x83\x84\x86\x01\x01x\x0f\x0d\x07") + "1000000";
  ASSERT_TRUE(c.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, head) + h2Frame(0, 0, 1, std::string(500, 'b'))));
  ASSERT_TRUE(failed.wait(std::chrono::seconds(5)));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "http: request body too slow");
}

// What one stream of the server's frames says, event by event: "status N"
// for each head (interim ones too), "data ..." for body bytes, "end" and
// "reset". Heads are decoded with the library's own HPACK decoder.
class H2StreamEvents {
 public:
  H2StreamEvents(RawClient& c, uint32_t stream) : c_(c), stream_(stream) { nghttp2_hd_inflate_new(&inflater_); }
  ~H2StreamEvents() { nghttp2_hd_inflate_del(inflater_); }
  H2StreamEvents(const H2StreamEvents&) = delete;
  H2StreamEvents& operator=(const H2StreamEvents&) = delete;

  // The next event; none once the connection ends or falls silent.
  std::optional<std::string> next() {
    while (pending_.empty()) {
      auto f = h2NextFrame(c_);
      if (!f) return std::nullopt;
      if (f->type == kHeaders && !decodeHead(f->payload, f->stream == stream_)) return "undecodable head";
      if (f->stream != stream_) continue;
      if (f->type == kData && !f->payload.empty()) pending_.push_back("data " + f->payload);
      if ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream) != 0) pending_.push_back("end");
      if (f->type == kRstStream) pending_.push_back("reset");
    }
    std::string event = std::move(pending_.front());
    pending_.pop_front();
    return event;
  }
  // The events up to the stream's end, the first `first` of them included.
  std::vector<std::string> untilEnd(std::vector<std::string> first = {}) {
    while (first.empty() || (first.back() != "end" && first.back() != "reset")) {
      auto event = next();
      if (!event) break;
      first.push_back(std::move(*event));
    }
    return first;
  }

 private:
  // Every head goes through the decoder, which keeps the connection's
  // table; only this stream's become events.
  bool decodeHead(std::string_view block, bool ours) {
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return false;
      in += n;
      left -= static_cast<size_t>(n);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && ours &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
        pending_.push_back("status " + std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return true;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return true;
    }
  }

  RawClient& c_;
  uint32_t stream_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::deque<std::string> pending_;
};

TEST(Http2Test, ContinueIsSentWhenTheHandlerFirstReadsTheBody) {
  Config config;
  // Past the read-ahead limit, so that the body streams to its handler.
  config.MaxBodyReadAhead = 2;
  config.Handler = [](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/refuse") return w.WriteHeader(413);
    if (r.Path == "/head-first") {
      w.WriteHeader(200);
      (void)w.FlushError();
    }
    auto body = router::ReadAll(*r.Body);
    (void)w.Write((r.Path == "/read" ? "read " : "") + (body ? *body : std::string("error")) +
                  (r.Headers.Has("Expect") ? " (saw Expect)" : ""));
  };
  TestServer srv(std::move(config));
  struct Case {
    std::string path;
    bool sendsBody;  // after the first head it sees
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"/read", true, {"status 100", "status 200", "data read data", "end"}},
      // The final status at once; the client, never told to send, is told
      // to stop only once it sends anyway.
      {"/refuse", false, {"status 413", "end"}},
      {"/refuse", true, {"status 413", "end", "reset"}},
      // No interim head after the final one.
      {"/head-first", true, {"status 200", "data data", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(srv.port());
    // POST with the path, content-length 4 and "expect: 100-continue"
    // (literal fields with their names at static indexes 4, 28 and 35);
    // the body waits.
    const std::string head = std::string("\x83\x86\x01\x01x\x04") + static_cast<char>(c.path.size()) + c.path +
                             "\x0f\x0d\x01" "4" "\x0f\x14\x0c" "100-continue";
    ASSERT_TRUE(client.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, head)));
    H2StreamEvents events(client, 1);
    auto first = events.next();
    ASSERT_TRUE(first) << "no answer while the body waits";
    std::vector<std::string> seen{*first};
    if (c.sendsBody) {
      if (c.path == "/refuse") seen = events.untilEnd(std::move(seen));
      ASSERT_TRUE(client.send(h2Frame(kData, kEndStream, 1, "data")));
      if (c.path == "/refuse") seen.push_back(events.next().value_or("silence"));
    }
    EXPECT_EQ(events.untilEnd(std::move(seen)), c.events);
  }
}

// The installed libcurl reports no answer at all when a reset follows the
// final answer while it still sends a small body; past what its window lets
// it send anyway, the client is stopped.
TEST(Http2Test, AnAnswerBeforeTheBodyEndsLetsASmallRestInAndStopsALargeOne) {
  Config config;
  config.MaxBodyReadAhead = 2;  // the body streams to its handler
  config.Handler = [](router::ResponseWriter& w, router::Request&) { w.WriteHeader(413); };
  TestServer srv(std::move(config));
  const struct {
    std::string length;
    std::vector<std::string> events;
  } cases[] = {
      {"8", {"status 413", "end"}},
      {"100000000", {"status 413", "end", "reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    RawClient client(srv.port());
    const std::string head = std::string("\x83\x86\x01\x01x\x04\x02/r\x0f\x0d") +
                             static_cast<char>(c.length.size()) + c.length;
    ASSERT_TRUE(client.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, head) + h2Frame(kData, 0, 1, "four")));
    H2StreamEvents events(client, 1);
    auto seen = events.untilEnd();
    if (c.events.back() == "reset") {
      seen.push_back(events.next().value_or("silence"));
    } else {
      // The rest arrives after the answer; the stream closes with it and
      // nothing else follows.
      ASSERT_TRUE(client.send(h2Frame(kData, kEndStream, 1, "more") + h2Frame(kPing, 0, 0, "12345678")));
      while (auto f = h2NextFrame(client)) {
        if (f->type == kRstStream) seen.push_back("reset");
        if (f->type == kPing && (f->flags & kAck) != 0) break;
      }
    }
    EXPECT_EQ(seen, c.events);
  }
}

// The installed libcurl (and its command line tool) reports no answer at all
// when a reset follows the final answer to a request whose body waits for
// "100".
TEST(Http2Test, ARefusalBeforeTheBodyReachesAClientThatWaitsForContinue) {
  Config config;
  config.Handler = [](router::ResponseWriter& w, router::Request&) {
    w.ResponseHeader().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    (void)w.Write(R"({"message":"missing"})");
  };
  TestServer srv(std::move(config));
  auto r = curlPerform({.url = srv.url("/api/collections/nope/records"),
                        .method = "POST",
                        .body = std::string(200000, 'u'),
                        .headers = {"Expect: 100-continue", "Content-Type: application/octet-stream"}});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"message":"missing"})");
}

TEST(Http2HostileTest, AClientThatLeavesAResponseUnreadHasItsStreamReset) {
  std::atomic<bool> writeFailed{false};
  Config config;
  config.MinBodyBytes = 1024;
  config.MinBodyWindow = std::chrono::milliseconds(100);
  config.Handler = [&](router::ResponseWriter& w, router::Request&) {
    std::string piece(64 * 1024, 'd');
    for (int i = 0; i < 2000; ++i) {
      if (!w.Write(piece)) {
        writeFailed = true;
        return;
      }
    }
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  // The client never grants more than the initial window.
  ASSERT_TRUE(c.send(h2Start() + h2Frame(kHeaders, kEndStream | kEndHeaders, 1, kGetRoot)));
  for (int i = 0; i < 1000 && !writeFailed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(writeFailed.load());
}

constexpr uint8_t kWindowUpdate = 8;

std::string h2WindowUpdate(uint32_t stream, uint32_t increment) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((increment >> shift) & 0xff);
  return h2Frame(kWindowUpdate, 0, stream, payload);
}

TEST(Http2HostileTest, AFileForAClientThatDoesNotReadHoldsNoWorker) {
  struct Case {
    const char* name;
    size_t stored;  // bytes the content really has, of the size it claims
  };
  constexpr size_t kSize = 4 << 20;
  const std::string bytes = patternBytes(kSize);
  for (const Case& c : {Case{"whole", kSize}, Case{"ending early", kSize / 4}}) {
    SCOPED_TRACE(c.name);
    Signal served;
    Config config;
    config.Workers = 1;
    config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
      if (r.Path == "/") {
        auto file = std::make_shared<MemoryFile>(bytes.substr(0, c.stored));
        (void)router::ServeContent(w, r, "big.bin", {}, static_cast<int64_t>(kSize), file);
        served.notify();
        return;
      }
      (void)w.Write("quick");
    };
    TestServer srv(std::move(config));
    RawClient slow(srv.port(), 4096);
    // The client opens the stream and grants no window past the first.
    ASSERT_TRUE(slow.send(h2Start() + h2Frame(kHeaders, kEndStream | kEndHeaders, 1, kGetRoot)));
    // The handler is done although its client has taken almost nothing,
    // and the only worker serves someone else.
    EXPECT_TRUE(served.wait());
    auto quick = testing::curlPerform({.url = srv.url("/quick")});
    EXPECT_EQ(quick.body, "quick");
    // Once the client takes it, the answer is the whole file, or a reset
    // where the content ran short of its size.
    ASSERT_TRUE(slow.send(h2WindowUpdate(0, 0x7fffffff - 65535) + h2WindowUpdate(1, 0x7fffffff - 65535)));
    H2Answer answer = h2ReadAnswer(slow, 1);
    if (c.stored == kSize) {
      EXPECT_TRUE(answer.ended);
      EXPECT_TRUE(answer.body == bytes) << "body of " << answer.body.size() << " bytes differs";
    } else {
      EXPECT_TRUE(answer.reset);
      EXPECT_LE(answer.body.size(), c.stored);
      EXPECT_TRUE(bytes.starts_with(answer.body));
    }
  }
}

TEST(Http2Test, AHandedOverFileArrivesAsTheStoredBytes) {
  struct Case {
    const char* name;
    std::string range;
    int status;
    size_t from, length;
  };
  constexpr size_t kSize = 1 << 20;
  const std::string bytes = patternBytes(kSize);
  Config config;
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    (void)router::ServeContent(w, r, "big.bin", {}, static_cast<int64_t>(kSize), std::make_shared<MemoryFile>(bytes));
  };
  TestServer srv(std::move(config));
  for (const Case& c : {Case{"whole", "", 200, 0, kSize}, Case{"one range", "Range: bytes=1000-300999", 206, 1000, 300000}}) {
    SCOPED_TRACE(c.name);
    CurlRequest request{.url = srv.url("/big.bin")};
    if (!c.range.empty()) request.headers = {c.range};
    auto r = testing::curlPerform(request);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_TRUE(r.body == bytes.substr(c.from, c.length)) << "body of " << r.body.size() << " bytes differs";
  }
}

// POST / to authority "x", with a content-length (a literal field with
// the name at static index 28) or none.
std::string h2Post(std::optional<size_t> length) {
  std::string head("\x83\x84\x86\x01\x01x");
  if (length) {
    std::string value = std::to_string(*length);
    head += "\x0f\x0d";
    head += static_cast<char>(value.size());
    head += value;
  }
  return head;
}

TEST(Http2HostileTest, SlowAndHeaderOnlyBodiesHoldNoWorker) {
  std::atomic<int> served{0};
  Config config;
  config.Workers = 2;
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    ++served;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  };
  TestServer srv(std::move(config));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<RawClient>(srv.port());
    // A long declared body begun, a body of no declared length begun, and
    // headers with no body at all.
    std::string out = h2Start();
    out += h2Frame(kHeaders, kEndHeaders, 1, h2Post(10'000'000)) + h2Frame(kData, 0, 1, std::string(5000, 'a'));
    out += h2Frame(kHeaders, kEndHeaders, 3, h2Post(std::nullopt)) + h2Frame(kData, 0, 3, std::string(5000, 'b'));
    out += h2Frame(kHeaders, kEndHeaders, 5, h2Post(1'000'000));
    out += h2Frame(kPing, 0, 0, "12345678");
    ASSERT_TRUE(c->send(out));
    ASSERT_TRUE(h2AwaitPingAck(*c));
    slow.push_back(std::move(c));
  }
  // Both workers answer another client at once.
  auto other = curlPerform({.url = srv.url("/health"), .httpVersion = CURL_HTTP_VERSION_1_1});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(served.load(), 1);
  // A body sent to its end reaches its handler whole.
  ASSERT_TRUE(slow[0]->send(h2Frame(kData, kEndStream, 3, "end")));
  auto answer = h2ReadAnswer(*slow[0], 3);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.body, "5003");
}

TEST(Http2HostileTest, ABodyReadAheadTooSlowlyGetsA408WithoutItsHandler) {
  std::atomic<int> served{0};
  Config config;
  config.MinBodyBytes = 100;
  config.MinBodyWindow = std::chrono::milliseconds(200);
  config.Handler = [&](router::ResponseWriter& w, router::Request&) {
    ++served;
    (void)w.Write("served");
  };
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, h2Post(1'000'000)) + h2Frame(kData, 0, 1, "0123456789")));
  H2StreamEvents events(c, 1);
  EXPECT_EQ(events.next().value_or("silence"), "status 408");
  EXPECT_EQ(served.load(), 0);
}

TEST(Http2HostileTest, BodiesOfOneClientAreCappedOverBothProtocols) {
  Config config;
  config.Handler = [](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? *body : std::string("error"));
  };
  config.MaxBodiesPerClient = 2;
  TestServer srv(std::move(config));
  // One body on its way over HTTP/1.1 ("100" tells it is counted), one
  // over HTTP/2; a third of the same address is refused.
  RawClient h1(srv.port());
  ASSERT_TRUE(h1.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(h1.readUntil("\r\n\r\n"));
  RawClient h2(srv.port());
  ASSERT_TRUE(h2.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, h2Post(4)) + h2Frame(kHeaders, kEndHeaders, 3, h2Post(4))));
  H2StreamEvents refused(h2, 3);
  EXPECT_EQ(refused.next().value_or("silence"), "status 429");
  // Another address is not counted with them.
  RawClient other(srv.port(), 0, "127.0.0.2");
  ASSERT_TRUE(other.send(h2Start() + h2Frame(kHeaders, kEndHeaders, 1, h2Post(4)) + h2Frame(kData, kEndStream, 1, "mine")));
  auto answer = h2ReadAnswer(other, 1);
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.body, "mine");
  // The first stream's body, once sent, reaches its handler whole.
  ASSERT_TRUE(h2.send(h2Frame(kData, kEndStream, 1, "body")));
  EXPECT_EQ(h2ReadAnswer(h2, 1).body, "body");
}

TEST(Http2HostileTest, AClientThatReadsNoAnswerGetsNoMoreBuilt) {
  const std::string big(300 * 1024, 'x');
  std::atomic<int> built{0};
  Config config;
  config.Workers = 8;  // a share of two per connection
  config.MaxUnsentPerConnection = 1 << 20;
  config.MaxUnsentPerClient = 1 << 20;
  config.MinBodyBytes = 0;  // the client does not read, on purpose
  config.Handler = [&](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/") ++built;
    (void)w.Write(r.Path == "/" ? big : std::string("small"));
  };
  TestServer srv(std::move(config));
  // SETTINGS_INITIAL_WINDOW_SIZE 0: no answer byte may come.
  const std::string closedWindow = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                   h2Frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  RawClient hoarder(srv.port());
  std::string out = closedWindow;
  for (uint32_t id = 1; id < 1 + 2 * 40; id += 2) out += h2Frame(kHeaders, kEndStream | kEndHeaders, id, kGetRoot);
  ASSERT_TRUE(hoarder.send(out));
  // Answers are built until a megabyte waits for the client, then no more.
  ASSERT_TRUE(eventually([&] { return built.load() >= 4; }));
  // Once the answers built are queued, another connection of the address
  // is refused.
  const std::string getSmall = std::string("\x82\x04\x06/small\x86\x01\x01x");
  EXPECT_TRUE(eventually([&] {
    RawClient second(srv.port());
    if (!second.send(closedWindow + h2Frame(kHeaders, kEndStream | kEndHeaders, 1, getSmall))) return false;
    H2StreamEvents refused(second, 1);
    return refused.next().value_or("silence") == "status 429";
  }));
  auto other = curlPerform({.url = srv.url("/small"), .from = "127.0.0.2"});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.version, CURL_HTTP_VERSION_2_0);
  // At most the ones in the works when the bound was reached.
  EXPECT_LE(built.load(), 6);
}

}  // namespace
}  // namespace qs::apis::server
