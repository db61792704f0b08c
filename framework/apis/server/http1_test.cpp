// HTTP/1 through the whole server over raw sockets: framing, keep-alive,
// request bodies, 100-continue, bad requests and handler failures.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/apis/server/curl_test_client.h"
#include "framework/apis/server/server_test_support.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/router/response_writer.h"

namespace qs::apis::server {
namespace {

using testing::curlPerform;
using testing::eventually;
using testing::MemoryFile;
using testing::patternBytes;
using testing::RawClient;
using testing::RawResponse;
using testing::Signal;
using testing::TestServer;

// Leaves the rest of the config at its defaults, so a test that calls this changes just the limits
// it is about and then moves the config into a TestServer. Handlers run on the server's worker
// threads, not the test's thread. That is why counters shared with them are atomics, and why
// captured objects are declared before the server: they are then destroyed after it.
Config withHandler(router::HTTPHandler handler) {
  Config c;
  c.Handler = std::move(handler);
  return c;
}

// The handler puts a running count in its answer, so the expected bodies "hello /a 1" and "hello
// /b 2" show that each request ran the handler once and that the two ran in the order sent.
TEST(Http1Test, KeepAliveServesTwoRequestsOnOneConnection) {
  std::atomic<int> served{0};
  TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request& r) {
    (void)w.Write("hello " + r.Path + " " + std::to_string(++served));
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse first = c.readResponse();
  ASSERT_TRUE(first.complete);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hello /a 1");
  // HTTP/1.1 connections persist by default, so an answer that keeps the connection carries no
  // Connection field. Later tests use the same absence as their sign that a connection can be
  // reused.
  EXPECT_FALSE(first.has("connection"));
  EXPECT_TRUE(first.has("date"));
  EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8");

  ASSERT_TRUE(c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse second = c.readResponse();
  EXPECT_EQ(second.body, "hello /b 2");
  // A count of one after two answers shows that the second request did not come in over a new
  // connection.
  EXPECT_EQ(srv.server().ActiveConnections(), 1u);
}

// Three requests leave in one send, so the server has the later ones in hand while it answers the
// first. Each path comes back as a body, which makes a swapped or lost answer visible. The third
// asks for a close, so the end of the connection is checked as well.
TEST(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv(withHandler([](router::ResponseWriter& w, router::Request& r) { (void)w.Write(r.Path); }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "/1");
  EXPECT_EQ(c.readResponse().body, "/2");
  RawResponse last = c.readResponse();
  EXPECT_EQ(last.body, "/3");
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

// One way to produce a response and the framing it must get. When wantLength and wantChunked are
// both false, the body has no mark of its own end and the closing connection ends it, so wantClose
// must then be true.
struct FramingCase {
  const char* name;
  const char* proto;
  size_t bytes;
  bool flush;
  bool wantLength;
  bool wantChunked;
  bool wantClose;
};

// The framing depends on whether the whole body is known when the head leaves. A small unflushed
// body is still buffered, so its length can be sent. A body of 200 * 1024 bytes or an early flush
// forces the head out first, which means chunks in HTTP/1.1. HTTP/1.0 has no chunks, so there the
// close marks the end.
TEST(Http1Test, ResponsesAreFramedByLengthChunksOrClose) {
  const FramingCase cases[] = {
      {"small body", "HTTP/1.1", 100, false, true, false, false},
      {"body past the buffer", "HTTP/1.1", 200 * 1024, false, false, true, false},
      {"small body with a flush", "HTTP/1.1", 100, true, false, true, false},
      {"HTTP/1.0 small body", "HTTP/1.0", 100, false, true, false, true},
      {"HTTP/1.0 body past the buffer", "HTTP/1.0", 200 * 1024, false, false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request&) {
      std::string piece(1000, 'x');
      size_t left = tc.bytes;
      while (left > 0) {
        // Cuts the last piece to what is left. For 204800 bytes that is 204 pieces of 1000 and one
        // of 800; for 100 bytes it is a single piece, so the flush case flushes after its whole
        // body is written.
        size_t n = std::min(left, piece.size());
        (void)w.Write(std::string_view(piece).substr(0, n));
        left -= n;
        if (tc.flush) (void)w.FlushError();
      }
    }));
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(std::string("GET / ") + tc.proto + "\r\nHost: x\r\n\r\n"));
    RawResponse r = c.readResponse();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), tc.bytes);
    EXPECT_EQ(r.has("content-length"), tc.wantLength);
    EXPECT_EQ(r.chunked, tc.wantChunked);
    // Compares the two truth values, so the check also fails when a close is announced that the
    // case does not want.
    EXPECT_EQ(r.header("connection") == "close", tc.wantClose);
    if (tc.wantClose) {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

// A HEAD answer carries the length a GET would have, here 12 for "twelve bytes", but no body. The
// GET is pipelined behind it because stray body bytes would then land in front of the second
// status line and spoil that response.
TEST(Http1Test, HeadAnswersWithoutBodyBytes) {
  TestServer srv(withHandler([](router::ResponseWriter& w, router::Request&) { (void)w.Write("twelve bytes"); }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The true tells the client to expect no body; going by the Content-Length it would otherwise
  // take 12 bytes of the next response as this one's body.
  RawResponse head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "12");
  // The next bytes on the wire are the second response, not a body.
  RawResponse get = c.readResponse();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "twelve bytes");
}

// The handler copies the fields out because the request belongs to the server and the checks run
// later on the test's thread. They run after the answer has been read, and the handler writes that
// answer last, so the copy is finished by then.
TEST(Http1Test, RequestFieldsAreFilledFromTheWire) {
  router::Request seen;
  TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request& r) {
    seen.Method = r.Method;
    seen.RequestURI = r.RequestURI;
    seen.Path = r.Path;
    seen.RawQuery = r.RawQuery;
    seen.Host = r.Host;
    seen.Proto = r.Proto;
    seen.Headers = r.Headers;
    seen.ContentLength = r.ContentLength;
    seen.RemoteAddr = r.RemoteAddr;
    seen.TLS = r.TLS;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? *body : "error");
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: example.com:8080\r\nx-custom-thing: v1\r\n"
                     "X-CUSTOM-THING: v2\r\nContent-Length: 5\r\n\r\nhello"));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(seen.Method, "POST");
  EXPECT_EQ(seen.RequestURI, "/a%20b/c?x=1&y=%41");
  // The path is decoded, so %20 becomes a space, while RequestURI and RawQuery keep their escapes
  // as sent: %41 stays %41 and is not turned into A.
  EXPECT_EQ(seen.Path, "/a b/c");
  EXPECT_EQ(seen.RawQuery, "x=1&y=%41");
  EXPECT_EQ(seen.Host, "example.com:8080");
  EXPECT_EQ(seen.Proto, "HTTP/1.1");
  // Stops the test before the next line dereferences the pointer. The field was sent in two
  // spellings, x-custom-thing and X-CUSTOM-THING; both values must be found under one name, in the
  // order they arrived.
  ASSERT_NE(seen.Headers.Values("X-Custom-Thing"), nullptr);
  EXPECT_EQ(*seen.Headers.Values("X-Custom-Thing"), (std::vector<std::string>{"v1", "v2"}));
  // The Host field is moved to the request's Host member and does not show up among the headers a
  // second time.
  EXPECT_FALSE(seen.Headers.Has("Host"));
  EXPECT_EQ(seen.ContentLength, 5);
  EXPECT_TRUE(seen.RemoteAddr.starts_with("127.0.0.1:")) << seen.RemoteAddr;
  EXPECT_FALSE(seen.TLS);
}

// The body stays open after its first chunk while a second client is served, which gives the
// server time to start the POST handler too early if it were going to. The posts counter rises on
// entry to that handler, before it reads, so zero means it has not begun.
TEST(Http1Test, ChunkedRequestBodyIsReadWholeBeforeTheHandlerStarts) {
  std::atomic<int> posts{0};
  TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request& r) {
    if (r.Method != "POST") return (void)w.Write("other");
    ++posts;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write("got " + (body ? *body : std::string("error")) + " of " + std::to_string(r.ContentLength));
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
  // Another client is answered while this body is open: its handler has
  // not started.
  RawClient other(srv.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.readResponse().body, "other");
  EXPECT_EQ(posts.load(), 0);
  // Finishes the body with a six-byte chunk and the empty last chunk, and puts the next request
  // right behind it. The server must stop reading the body exactly at its end, or the second
  // answer would be missing or wrong.
  ASSERT_TRUE(c.send("6\r\nsecond\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A chunked request has no declared length, and the handler sees that as -1 even though the
  // whole body is already stored.
  EXPECT_EQ(c.readResponse().body, "got firstsecond of -1");
  EXPECT_EQ(c.readResponse().status, 200);
}

TEST(Http1Test, LargeUploadStreamsThroughTheHandler) {
  std::atomic<size_t> total{0};
  TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request& r) {
    char buf[8192];
    for (;;) {
      // A failed read and a read of zero bytes both end the loop. An upload cut short therefore
      // gives a smaller total, and the comparison with the full size fails.
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total.load()));
  }));
  RawClient c(srv.port());
  const size_t size = 8 << 20;
  // Sends from its own thread, since 8 MiB may fill the socket buffers and block the sender while
  // this thread has to be free to read the answer. The size is a multiple of the block, 128 blocks
  // of 64 KiB, so the loop sends exactly the declared length.
  std::thread sender([&] {
    (void)c.send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    std::string block(64 * 1024, 'u');
    for (size_t sent = 0; sent < size; sent += block.size()) (void)c.send(block);
  });
  RawResponse r = c.readResponse();
  // Joined before the check, because destroying a thread that is still joinable ends the program.
  sender.join();
  EXPECT_EQ(r.body, std::to_string(size));
}

TEST(Http1Test, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  // Bodies past the read-ahead limit go to their handler as they come.
  Config config = withHandler([](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/read") {
      auto body = router::ReadAll(*r.Body);
      (void)w.Write("read " + (body ? *body : std::string("error")));
    } else {
      w.WriteHeader(413);
    }
  });
  // The bodies here are four bytes, so a limit of two is enough to make the handler start before
  // its body. The 100 then depends on what the handler does: /read asks for the body and triggers
  // it, while the other path answers without reading.
  config.MaxBodyReadAhead = 2;
  TestServer srv(std::move(config));
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // Waits for the interim answer before sending the body, as a client that expects a 100 does.
    // Were it never sent, the test would stop at the next assertion.
    auto interim = c.readUntil("\r\n\r\n");
    ASSERT_TRUE(interim);
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("data"));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.body, "read data");
    EXPECT_FALSE(r.has("connection"));
  }
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 413);
    // The first status line to arrive must already be the final one, so a 100 sent ahead of the
    // refusal would be caught here.
    EXPECT_EQ(r.statusLine.find("100"), std::string::npos);
    // The client never got to send its body: the connection cannot be
    // reused.
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// With the default limit a four-byte body is read before the handler starts, so no handler is
// there to ask for it and the server has to send the 100 itself. Waiting for a read by the handler
// would leave client and server each waiting for the other.
TEST(Http1Test, ContinueIsSentAtOnceForABodyReadAhead) {
  std::atomic<int> served{0};
  TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request& r) {
    ++served;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write("read " + (body ? *body : std::string("error")));
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The client has not sent its body yet, so the handler cannot have started; the interim answer
  // came from the connection alone.
  EXPECT_EQ(served.load(), 0);
  ASSERT_TRUE(c.send("data"));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.body, "read data");
  EXPECT_FALSE(r.has("connection"));
}

TEST(Http1Test, UnreadBodyIsDrainedWhenSmallAndClosesWhenLarge) {
  // The large body is past the read-ahead limit, so its handler answers
  // before it arrives.
  Config config = withHandler([](router::ResponseWriter& w, router::Request&) { w.WriteHeader(204); });
  // The limit is 1048576 bytes. The body of 100000 fits and is taken in before the handler runs,
  // while the one of 10000000 does not, so its handler answers with the body still to come.
  config.MaxBodyReadAhead = 1 << 20;
  TestServer srv(std::move(config));
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    ASSERT_TRUE(c.send(std::string(100000, 'b')));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 204);
    EXPECT_FALSE(r.has("connection"));
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.readResponse().status, 204);
  }
  {
    RawClient c(srv.port());
    // Sends the head and none of the body. The server cannot reuse this connection without first
    // taking in ten million bytes, since they would otherwise be read as the next request, so it
    // announces a close with its answer.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Each request is wrong in one way and gets the status for that fault: 501 for a transfer coding
// the server does not know, 417 for an unknown expectation, 505 for the version, 431 for size and
// 400 for the rest. After a request that cannot be parsed, the start of the next one is uncertain,
// so the connection has to end.
TEST(Http1Test, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02garbage\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target without a slash", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  std::atomic<int> handled{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request&) {
    ++handled;
    (void)w.Write("ok");
  });
  // 65536 bytes, so the X-Big field of 70000 goes over on its own. Raise the two together, or that
  // case stops testing the limit.
  config.MaxHeaderBytes = 64 * 1024;
  config.H2C = false;
  TestServer srv(std::move(config));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(tc.request));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  // Checked after the whole loop: no malformed request reached the handler. The good request that
  // follows on a new connection shows that the server still answers and that the handler does
  // work.
  EXPECT_EQ(handled.load(), 0);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "ok");
}

TEST(Http1Test, HeaderWithLineBreakIsRefusedWithA500) {
  struct Case {
    const char* name;
    std::string headerName;
    std::string headerValue;
  };
  // The NUL value is built with an explicit length of 3, because a string made from the bare
  // literal would end at the NUL and become a harmless "a".
  const Case cases[] = {
      {"CR LF in a value", "X-Injected", "a\r\nSet-Cookie: evil=1"},
      {"LF in a value", "X-Injected", std::string("a\nb")},
      {"NUL in a value", "X-Injected", std::string("a\0b", 3)},
      {"colon in a name", "X-Bad: name", "v"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case gives each one an empty log, so the refusal found below was
    // caused by this case and not by an earlier one.
    TestServer srv(withHandler([&](router::ResponseWriter& w, router::Request&) {
      w.ResponseHeader().Set(tc.headerName, tc.headerValue);
      (void)w.Write("secret body");
    }));
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse r = c.readResponse();
    // The refusal replaces the whole response. Neither the header that was set nor the handler's
    // body may go out, because a line break inside a value would let it add fields of its own,
    // such as the Set-Cookie in the first case.
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.has("x-injected"));
    EXPECT_FALSE(r.has("set-cookie"));
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_TRUE(srv.logHas("refused the response header")) << ::testing::PrintToString(srv.log());
  }
}

// What a throw does depends on how much of the response has left. Before the first byte the server
// can still answer 500 and keep the connection. After bytes have gone out it can no longer change
// the status, so it cuts the response off. AbortHandler asks for the connection to be dropped
// without an answer or a log entry.
TEST(Http1Test, HandlerExceptionAnswers500AndTheServerGoesOn) {
  TestServer srv(withHandler([](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    if (r.Path == "/throw-late") {
      w.WriteHeader(200);
      (void)w.Write(std::string(100 * 1024, 'p'));
      throw std::runtime_error("late boom");
    }
    if (r.Path == "/abort") throw router::AbortHandler();
    (void)w.Write("fine");
  }));
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 500);
    // The connection itself is still good.
    ASSERT_TRUE(c.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.readResponse().body, "fine");
  }
  EXPECT_TRUE(srv.logHas("boom"));
  {
    // Bytes were on the wire already: the response is cut off.
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /throw-late HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse r = c.readResponse();
    // The status is still 200 because the head had left before the throw. The missing end of the
    // body is the client's one sign that something failed.
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
  }
  {
    // Taken before the request, so the comparison below shows that the abort added nothing to the
    // log the earlier throws have already written to.
    size_t logged = srv.log().size();
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(c.buffer().empty());
    EXPECT_EQ(srv.log().size(), logged);
  }
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "fine");
}

// The handler declares five bytes, writes them, and then tries a sixth. That write must fail; if
// it were accepted, the next one would add a question mark as well. Two requests are pipelined so
// that an extra byte on the wire would sit in front of the second response and break it.
TEST(Http1Test, DeclaredLengthIsKeptAndOverrunsAreRefused) {
  TestServer srv(withHandler([](router::ResponseWriter& w, router::Request&) {
    w.ResponseHeader().Set("Content-Length", "5");
    (void)w.Write("hello");
    auto extra = w.Write("!");
    (void)w.Write(extra ? "?" : "");
  }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.header("content-length"), "5");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(c.readResponse().body, "hello");
}

TEST(Http1HostileTest, LastChunkCutOffBeforeTheEndOfAnUnreadBody) {
  // Found by fuzzing: the drain after the answer must not parse the same
  // incomplete bytes twice.
  Config config = withHandler([](router::ResponseWriter& w, router::Request&) { (void)w.Write("ok"); });
  // 65536 bytes, less than the 100000 sent below, so the handler starts before the body has been
  // taken in and never reads it.
  config.MaxBodyReadAhead = 64 * 1024;
  TestServer srv(std::move(config));
  {
    // A body past what is read before the handler starts, so the rest is
    // drained after the answer.
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("T / HTTP/1.1\r\nHost:\r\nTransfer-Encoding:chunked\r\n\r\n"));
    // The chunk size is written in hex, 186a0 for 100000. The text stops after the last chunk's
    // own line, without the empty line that ends the body, and the client then closes its sending
    // side, so the missing bytes never come.
    ASSERT_TRUE(c.send(fmt::format("{:x}\r\n{}\r\n0\r\n", 100000, std::string(100000, 'b'))));
    c.shutdownSend();
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Here the body is tiny and incomplete, so it is still being read ahead when the client stops
    // sending. The test asks just that the connection ends, not which answer comes first.
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("T / HTTP/1.1\r\nHost:\r\nTransfer-Encoding:chunked\r\n\r\n0\r\n"));
    c.shutdownSend();
    EXPECT_TRUE(c.closedByPeer());
  }
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "ok");
}

// None of these bodies ever finishes the line it is on: the size, the extension and the trailer
// each run to about 100000 bytes with no line break. Without a bound the server would go on
// collecting them for as long as the client sends.
TEST(Http1HostileTest, EndlessChunkLinesAndTrailersGetA400AndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string many(100000, 'a');
  const Case cases[] = {
      {"chunk size", std::string(100000, 'f')},
      {"chunk extension", "1;x=" + many},
      {"trailer", "1\r\nx\r\n0\r\nX-Sum: " + many},
  };
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    // Answers 400 for a broken body, so the test holds whether the server refuses the request
    // itself or lets the handler meet the error.
    w.WriteHeader(body ? 200 : 400);
  });
  // 16384 bytes. The request's own head is far smaller and passes, so what goes over the limit is
  // the line inside the body.
  config.MaxHeaderBytes = 16 * 1024;
  TestServer srv(std::move(config));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    (void)c.send(tc.body);
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Reading the body would normally send the 100, but here the handler has already flushed its 200.
// An interim answer after the final head would be taken by the client as part of the response
// body.
TEST(Http1HostileTest, ContinueIsNeverSentAfterTheFinalHead) {
  // A body past the read-ahead limit: its handler runs before it comes.
  Config config = withHandler([](router::ResponseWriter& w, router::Request& r) {
    w.WriteHeader(200);
    (void)w.FlushError();
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? *body : std::string("error"));
  });
  config.MaxBodyReadAhead = 2;
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // Reads the status line first and then the remaining header fields, so what is left in the
  // buffer starts at the response body.
  auto head = c.readUntil("\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(c.readUntil("\r\n\r\n"));
  ASSERT_TRUE(c.send("data"));
  auto rest = c.readUntil("0\r\n\r\n");
  ASSERT_TRUE(rest);
  // Compared byte for byte: one chunk of four bytes and the last chunk. An interim answer sent
  // late would stand in front of them. The response is chunked because the flush sent the head
  // before a length was known.
  EXPECT_EQ(*rest, "4\r\ndata\r\n0\r\n\r\n");
}

TEST(Http1HostileTest, SlowSmallBodiesHoldNoWorker) {
  Config config = withHandler([](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? *body : std::string("error"));
  });
  // With a single worker, one handler waiting for a slow body would be enough to leave the GET
  // below unanswered. Four such clients are open when it is sent.
  config.Workers = 1;
  TestServer srv(std::move(config));
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.port()));
    // Declares ten bytes and sends four, so the body stays open until the six bytes of "-full!"
    // complete it further down.
    ASSERT_TRUE(slow.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"));
  }
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 200);
  // The slow ones are served once their bodies are whole.
  ASSERT_TRUE(slow[0]->send("-full!"));
  EXPECT_EQ(slow[0]->readResponse().body, "half-full!");
}

TEST(Http1HostileTest, AHeldResponseLeavesLaterWithoutHoldingItsWorker) {
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    if (r.Path == "/held") {
      // Asks for the response to leave two seconds from now. The handler writes its answer and
      // returns at once; the connection keeps the answer until then, not the worker.
      auto st = router::holdResponseWriterChain(w, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      (void)w.Write(st ? "held" : "not held");
      return;
    }
    (void)w.Write("quick");
  });
  config.Workers = 1;
  TestServer srv(std::move(config));
  RawClient held(srv.port());
  ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The only worker answers another client while the first answer waits.
  RawClient quick(srv.port());
  ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(quick.readResponse().body, "quick");
  // A fill without waiting finds nothing, so the held answer has not left although the quick one
  // has already been read. This relies on the quick request being served well within the two
  // seconds.
  EXPECT_FALSE(held.fill(std::chrono::milliseconds(0)));
  RawResponse r = held.readResponse();
  EXPECT_EQ(r.body, "held");
  // The connection goes on as usual.
  ASSERT_TRUE(held.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(held.readResponse().body, "quick");
}

// The handler is already running and waiting in its read when the client falls silent. A window of
// 200 ms brings less than 100 bytes, the body fails, and the waiting read returns the error. The
// 408 is the handler's own choice here, and its body carries the error's text.
TEST(Http1HostileTest, ABodySentTooSlowlyFailsAndTheConnectionCloses) {
  Config config = withHandler([](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    w.WriteHeader(body ? 200 : 408);
    (void)w.Write(body ? std::string("whole") : body.error().message());
  });
  config.MinBodyBytes = 100;
  config.MinBodyWindow = std::chrono::milliseconds(200);
  // The declared 200000 bytes are over this limit, so the handler gets a body that still has to
  // arrive. The 70000 sent are well short of the whole, and nothing follows them.
  config.MaxBodyReadAhead = 100000;
  TestServer srv(std::move(config));
  RawClient c(srv.port());
  // Past what is read before the handler starts, then a trickle.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"));
  ASSERT_TRUE(c.send(std::string(70000, 'a')));
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "http: request body too slow");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Http1HostileTest, AClientThatStopsReadingAHandlersResponseIsDropped) {
  std::atomic<bool> writeFailed{false};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request&) {
    std::string piece(64 * 1024, 'd');
    // Offers 2000 pieces of 64 KiB, 125 MiB in all, far more than the buffers between the two ends
    // take for a client that reads nothing, so the handler has to end up waiting.
    for (int i = 0; i < 2000; ++i) {
      if (!w.Write(piece)) {
        writeFailed = true;
        return;
      }
    }
  });
  // The settings named for bodies also set the floor for how fast a client must take a response:
  // here 1024 bytes in each 100 ms window.
  config.MinBodyBytes = 1024;
  config.MinBodyWindow = std::chrono::milliseconds(100);
  TestServer srv(std::move(config));
  RawClient c(srv.port(), 4096);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Never reads: the handler's writes fail and its worker is free again.
  for (int i = 0; i < 1000 && !writeFailed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag is set when a write fails, right before the handler returns, so it also shows that
  // the worker was given back. The loop above waits for it for up to ten seconds.
  EXPECT_TRUE(writeFailed.load());
}

// A served file is handed over to the connection, which reads it piece by piece as the client
// takes it, so the handler can return long before the last byte is sent. The three cases cover the
// ways such a body is framed: by its full length, in chunks and as a part of the file.
TEST(Http1HostileTest, AFileForAClientThatDoesNotReadHoldsNoWorker) {
  struct Case {
    const char* name;
    bool encoded;       // a Content-Encoding leaves the length out: chunked
    const char* range;  // a Range header, or none
  };
  constexpr size_t kSize = 4 << 20;
  const std::string bytes = patternBytes(kSize);
  for (const Case& c : {Case{"with its length", false, nullptr}, Case{"chunked", true, nullptr},
                        Case{"one range", false, "bytes=100000-2999999"}}) {
    SCOPED_TRACE(c.name);
    Signal served;
    Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
      if (r.Path == "/file") {
        if (c.encoded) w.ResponseHeader().Set("Content-Encoding", "identity");
        // Shared ownership matters here: the connection goes on reading the file after the handler
        // has returned and dropped its own pointer.
        auto file = std::make_shared<MemoryFile>(bytes);
        (void)router::ServeContent(w, r, "big.bin", {}, static_cast<int64_t>(kSize), file);
        served.notify();
        return;
      }
      (void)w.Write("quick");
    });
    config.Workers = 1;
    TestServer srv(std::move(config));
    RawClient slow(srv.port(), 4096);
    std::string request = "GET /file HTTP/1.1\r\nHost: x\r\n";
    if (c.range) request += fmt::format("Range: {}\r\n", c.range);
    ASSERT_TRUE(slow.send(request + "\r\n"));
    // The handler is done although its client has read nothing yet, and
    // the only worker serves someone else.
    EXPECT_TRUE(served.wait());
    RawClient quick(srv.port());
    ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(quick.readResponse().body, "quick");
    // Once read, the answer is the whole file, and the connection goes on.
    RawResponse r = slow.readResponse();
    // Both ends of a byte range are included, so 100000-2999999 is 2999999 - 100000 + 1 = 2900000
    // bytes.
    const std::string want = c.range ? bytes.substr(100000, 2900000) : bytes;
    EXPECT_EQ(r.status, c.range ? 206 : 200);
    EXPECT_EQ(r.chunked, c.encoded);
    EXPECT_EQ(r.header("content-length"), c.encoded ? "" : std::to_string(want.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not several megabytes of
    // content.
    EXPECT_TRUE(r.body == want) << "body of " << r.body.size() << " bytes differs";
    ASSERT_TRUE(slow.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(slow.readResponse().body, "quick");
  }
}

TEST(Http1HostileTest, SlowAndHeaderOnlyBodiesHoldNoWorker) {
  std::atomic<int> served{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    ++served;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  config.Workers = 1;
  TestServer srv(std::move(config));
  const size_t size = 1 << 20;
  const std::string head = fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size);
  struct Case {
    const char* name;
    std::string sent;
  };
  // Each entry is sent by three clients in turn, which fixes the places in the slow list: 0 to 2
  // sent headers only, 3 to 5 part of the body, 6 to 8 a chunked part. The lines below that finish
  // slow[3] and slow[6] depend on this order.
  const Case cases[] = {
      {"headers only", head},
      {"part of the body", head + std::string(100000, 'p')},
      {"chunked, part of the body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"},
  };
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const auto& tc : cases) {
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<RawClient>(srv.port()));
      ASSERT_TRUE(slow.back()->send(tc.sent)) << tc.name;
    }
  }
  // The only worker answers another client at once.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readResponse().body, "0");
  // The GET is the one request served so far; none of the nine open bodies has started its
  // handler.
  EXPECT_EQ(served.load(), 1);
  // A body served once whole, from memory and the file it went to.
  ASSERT_TRUE(slow[3]->send(std::string(size - 100000, 'q')));
  EXPECT_EQ(slow[3]->readResponse().body, std::to_string(size));
  // The chunk sent earlier had the hex size 10, which is 16 bytes, so the empty last chunk
  // completes a body of 16.
  ASSERT_TRUE(slow[6]->send("0\r\n\r\n"));
  EXPECT_EQ(slow[6]->readResponse().body, "16");
}

// The body is still being read ahead when its rate falls below 100 bytes in 200 ms, so no handler
// exists yet and the server writes the 408 itself. Sending nothing at all and sending four bytes
// are both too slow.
TEST(Http1HostileTest, ABodyReadAheadTooSlowlyGetsA408WithoutItsHandler) {
  std::atomic<int> served{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request&) {
    ++served;
    (void)w.Write("served");
  });
  config.MinBodyBytes = 100;
  config.MinBodyWindow = std::chrono::milliseconds(200);
  TestServer srv(std::move(config));
  for (const char* sent : {"", "some"}) {
    SCOPED_TRACE(sent);
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n") + sent));
    RawResponse r = c.readResponse();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_EQ(served.load(), 0);
}

TEST(Http1HostileTest, BodiesReadAtOnceAreCappedPerClient) {
  Config config = withHandler([](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? *body : std::string("error"));
  });
  config.MaxBodiesPerClient = 2;
  TestServer srv(std::move(config));
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  // The "100" tells that the server counts the body as being read.
  const std::string waiting = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  RawClient a(srv.port()), b(srv.port());
  // Waiting for each client's 100 makes the order certain: both bodies are counted before the
  // third client sends its head. Without that wait the third could take one of the two places.
  for (RawClient* client : {&a, &b}) {
    ASSERT_TRUE(client->send(waiting));
    ASSERT_TRUE(client->readUntil("\r\n\r\n"));
  }
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(head));
  RawResponse refused = c.readResponse();
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(c.closedByPeer());
  // A finished body frees its place.
  ASSERT_TRUE(a.send("done"));
  EXPECT_EQ(a.readResponse().body, "done");
  RawClient d(srv.port());
  ASSERT_TRUE(d.send(head + "next"));
  EXPECT_EQ(d.readResponse().body, "next");
  ASSERT_TRUE(b.send("last"));
  EXPECT_EQ(b.readResponse().body, "last");
}

TEST(Http1HostileTest, BodiesPastTheReadAheadLimitReachTheirHandlerWholeAndAreCapped) {
  Signal release;
  std::atomic<int> waiting{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    // Counts and waits before reading the body, so a count of two means that both handlers hold a
    // turn while their bodies are still outstanding.
    if (r.Path == "/wait") {
      ++waiting;
      (void)release.wait();
    }
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  config.MaxBodyReadAhead = 100000;
  config.Workers = 4;
  TestServer srv(std::move(config));
  {
    // Chunked: handed over at the limit, the rest streams.
    RawClient c(srv.port());
    std::string body = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Five chunks of 60000 bytes, 300000 in all. The limit of 100000 is reached inside the second
    // chunk, so the handler gets a body that is partly stored and partly still to come, and must
    // see the two joined without a gap.
    for (int i = 0; i < 5; ++i) body += fmt::format("{:x}\r\n{}\r\n", 60000, std::string(60000, 'c'));
    body += "0\r\n\r\n";
    ASSERT_TRUE(c.send(body));
    EXPECT_EQ(c.readResponse().body, "300000");
  }
  // Two handlers of such bodies at a time (a quarter of the workers, at
  // least two); a third is refused.
  const std::string head = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  RawClient a(srv.port()), b(srv.port());
  ASSERT_TRUE(a.send(head));
  ASSERT_TRUE(b.send(head));
  for (int i = 0; i < 500 && waiting.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Ends the test here if the two handlers did not start within five seconds; with a turn still
  // free the third request would not be refused.
  ASSERT_EQ(waiting.load(), 2);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(head));
  EXPECT_EQ(c.readResponse().status, 503);
  release.notify();
  ASSERT_TRUE(a.send(std::string(200000, 'a')));
  EXPECT_EQ(a.readResponse().body, "200000");
  ASSERT_TRUE(b.send(std::string(200000, 'b')));
  EXPECT_EQ(b.readResponse().body, "200000");
}

TEST(Http1HostileTest, AStreamedBodysTurnIsFreeOnceTheBodyIsIn) {
  Signal release;
  std::atomic<int> read{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    // Reads the body before it waits, the reverse of the order in the test above. The two handlers
    // are still busy at the third request, but their bodies have arrived, and that is what must
    // free a turn.
    auto body = router::ReadAll(*r.Body);
    if (r.Path == "/hold") {
      ++read;
      (void)release.wait();
    }
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  config.MaxBodyReadAhead = 1000;
  config.Workers = 4;  // two turns for bodies that stream
  TestServer srv(std::move(config));
  const std::string body(5000, 'b');
  const std::string head = "HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n";
  RawClient a(srv.port()), b(srv.port());
  ASSERT_TRUE(a.send("POST /hold " + head + body));
  ASSERT_TRUE(b.send("POST /hold " + head + body));
  // Both reads have to be finished before the third body is sent, or that one could rightly be
  // refused with a 503.
  ASSERT_TRUE(eventually([&] { return read.load() == 2; }));
  // Both handlers have their bodies whole: nothing waits on a client's
  // network, and the next long body streams.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST / " + head + body));
  RawResponse answer = c.readResponse();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "5000");
  release.notify();
  EXPECT_EQ(a.readResponse().body, "5000");
  EXPECT_EQ(b.readResponse().body, "5000");
}

TEST(Http1HostileTest, OneClientNetworkOpensAtMostItsShareOfConnections) {
  TestServer srv(withHandler([](router::ResponseWriter& w, router::Request&) { (void)w.Write("served"); }));
  Config capped = withHandler([](router::ResponseWriter& w, router::Request&) { (void)w.Write("served"); });
  capped.MaxConnectionsPerClient = 3;
  TestServer cappedSrv(std::move(capped));
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 3; ++i) {
    // Each of these stops in the middle of a header line, so its connection stays open and counted
    // without a request ever being complete.
    trickling.push_back(std::make_unique<RawClient>(cappedSrv.port()));
    ASSERT_TRUE(trickling.back()->send("GET / HTTP/1.1\r\nX-Slow: "));
  }
  // Waits until the server has counted all three. A client can be connected before the server has
  // accepted it, and the next one must be the fourth.
  ASSERT_TRUE(eventually([&] { return cappedSrv.server().ActiveConnections() == 3; }));
  // One more from the same address is told so and closed.
  RawClient refused(cappedSrv.port());
  // The refusal comes without a request having been sent, since the cap is applied to the
  // connection itself.
  EXPECT_EQ(refused.readResponse().status, 429);
  EXPECT_TRUE(refused.closedByPeer());
  // Another address is served while they trickle.
  auto other = curlPerform({.url = cappedSrv.url("/"), .httpVersion = CURL_HTTP_VERSION_1_1, .from = "127.0.0.2"});
  EXPECT_EQ(other.status, 200);
  // A closed connection frees its place.
  trickling.front()->close();
  // The refused connection no longer counts, so closing one of the three leaves two, and the next
  // client fits under the cap.
  ASSERT_TRUE(eventually([&] { return cappedSrv.server().ActiveConnections() == 2; }));
  RawClient next(cappedSrv.port());
  ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.readResponse().body, "served");
  // Without a cap of its own the server derives one far above a few.
  std::vector<std::unique_ptr<RawClient>> many;
  for (int i = 0; i < 8; ++i) many.push_back(std::make_unique<RawClient>(srv.port()));
  RawClient ninth(srv.port());
  ASSERT_TRUE(ninth.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ninth.readResponse().body, "served");
}

TEST(Http1HostileTest, ATrustedProxysRequestsCountForTheClientsItNames) {
  // 127.0.0.1 is the proxy; each request names its client in X-Client.
  Config config = withHandler([](router::ResponseWriter& w, router::Request& r) {
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  // Both caps are set below what the proxy uses here: it opens five connections against a cap of
  // two. Counted under the proxy's own address, three of them would be refused.
  config.MaxConnectionsPerClient = 2;
  config.MaxBodiesPerClient = 1;
  config.IsTrustedProxy = [](std::string_view peer) { return peer == "127.0.0.1"; };
  config.ClientAddressOf = [](const router::Request& r) { return r.Headers.Get("X-Client"); };
  TestServer srv(std::move(config));
  // The proxy opens more than one network's share: all of them stay open
  // and are served.
  std::vector<std::unique_ptr<RawClient>> viaProxy;
  for (int i = 0; i < 5; ++i) viaProxy.push_back(std::make_unique<RawClient>(srv.port()));
  ASSERT_TRUE(eventually([&] { return srv.server().ActiveConnections() == 5; }));
  ASSERT_TRUE(viaProxy[4]->send("GET / HTTP/1.1\r\nHost: x\r\nX-Client: 10.0.0.9\r\n\r\n"));
  EXPECT_EQ(viaProxy[4]->readResponse().status, 200);
  // Any other peer is still held to its share.
  RawClient other1(srv.port(), 0, "127.0.0.2");
  RawClient other2(srv.port(), 0, "127.0.0.2");
  // Five through the proxy and two from the other address. That address is at its cap once they
  // are counted, so its third connection is the one refused.
  ASSERT_TRUE(eventually([&] { return srv.server().ActiveConnections() == 7; }));
  RawClient refused(srv.port(), 0, "127.0.0.2");
  EXPECT_EQ(refused.readResponse().status, 429);
  // A body on its way counts for the client the proxy names: that client's
  // next body is refused, another client's through the same proxy is read,
  // over either protocol.
  const std::string head = "HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nX-Client: ";
  ASSERT_TRUE(viaProxy[0]->send("POST / " + head + "10.0.0.1\r\n\r\n12345"));
  const struct {
    std::string client;
    long httpVersion;
    long want;
  } cases[] = {
      {"10.0.0.1", CURL_HTTP_VERSION_1_1, 429},
      {"10.0.0.1", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, 429},
      {"10.0.0.2", CURL_HTTP_VERSION_1_1, 200},
      {"10.0.0.2", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, 200},
  };
  for (const auto& c : cases) {
    auto r = curlPerform({.url = srv.url("/"),
                          .method = "POST",
                          .body = std::string(10, 'b'),
                          .headers = {"X-Client: " + c.client},
                          .httpVersion = c.httpVersion});
    EXPECT_EQ(r.status, c.want) << c.client << " " << c.httpVersion << " " << curl_easy_strerror(r.code);
  }
  ASSERT_TRUE(viaProxy[1]->send("POST / " + head + "10.0.0.1\r\n\r\n0123456789"));
  EXPECT_EQ(viaProxy[1]->readResponse().status, 429);
  // Once the held body is in, its client sends again.
  ASSERT_TRUE(viaProxy[0]->send("67890"));
  EXPECT_EQ(viaProxy[0]->readResponse().body, "10");
  ASSERT_TRUE(viaProxy[2]->send("POST / " + head + "10.0.0.1\r\n\r\n0123456789"));
  EXPECT_EQ(viaProxy[2]->readResponse().body, "10");
}

TEST(Http1HostileTest, BodyBytesHeldAreBoundedPerClient) {
  Signal release;
  std::atomic<int> holding{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    // The body is read in full before the handler waits, so what the cap still counts is bytes
    // held in storage, not bytes on their way.
    auto body = router::ReadAll(*r.Body);
    if (r.Path == "/hold") {
      ++holding;
      (void)release.wait();
    }
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  config.MaxBodyBytesPerClient = 300000;
  TestServer srv(std::move(config));
  const std::string head = "HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  const std::string body(200000, 'h');
  // A body held by its handler keeps counting.
  RawClient a(srv.port());
  ASSERT_TRUE(a.send("POST /hold " + head + body));
  ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
  RawClient b(srv.port());
  ASSERT_TRUE(b.send("POST / " + head + body));
  EXPECT_EQ(b.readResponse().status, 429);
  // Another address stores its body meanwhile.
  RawClient c(srv.port(), 0, "127.0.0.2");
  ASSERT_TRUE(c.send("POST / " + head + body));
  EXPECT_EQ(c.readResponse().body, "200000");
  release.notify();
  EXPECT_EQ(a.readResponse().body, "200000");
  // Once the held body is done with, the address stores again.
  RawClient d(srv.port());
  ASSERT_TRUE(d.send("POST / " + head + body));
  EXPECT_EQ(d.readResponse().body, "200000");
}

TEST(Http1HostileTest, AnswersAClientLeavesUnreadBoundWhatItsAddressGetsBuilt) {
  const std::string big(4 << 20, 'x');
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    (void)w.Write(r.Path == "/big" ? big : std::string("small"));
  });
  // 1 MiB against an answer of 4 MiB, so the unread answer is enough to put its address over the
  // limit.
  config.MaxUnsentPerClient = 1 << 20;
  config.MinBodyBytes = 0;  // the reader is slow on purpose
  TestServer srv(std::move(config));
  RawClient reader(srv.port(), 4096);
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Its answer waits for it; meanwhile the address gets no more built.
  ASSERT_TRUE(eventually([&] {
    return curlPerform({.url = srv.url("/small"), .httpVersion = CURL_HTTP_VERSION_1_1}).status == 429;
  }));
  auto other = curlPerform({.url = srv.url("/small"), .httpVersion = CURL_HTTP_VERSION_1_1, .from = "127.0.0.2"});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(reader.readResponse().body.size(), big.size());
  // Reading the big answer brings the address back under its limit. The server may take note of
  // the last write slightly after the client has the bytes, so this too is tried until it holds.
  ASSERT_TRUE(eventually([&] {
    return curlPerform({.url = srv.url("/small"), .httpVersion = CURL_HTTP_VERSION_1_1}).status == 200;
  }));
}

TEST(Http1HostileTest, BodiesUpToTheirRoutesLimitAreReadAheadWhileSlowSendersHoldTheTurns) {
  std::atomic<int> slowStarted{0};
  Config config = withHandler([&](router::ResponseWriter& w, router::Request& r) {
    // The handler refuses by the declared length and never touches the body. The 413 for the
    // upload of 2000000 bytes comes from here: the server starts the handler at once for a body
    // past its route's limit.
    if (r.Path == "/upload" && r.ContentLength > 1'000'000) return w.WriteHeader(413);
    if (r.Path == "/slow") ++slowStarted;
    auto body = router::ReadAll(*r.Body);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  });
  config.MaxBodyReadAhead = 1000;
  config.Workers = 4;  // two turns for bodies that stream
  // Zero stands for a route whose limit is not known, and there the general limit of 1000 decides.
  // For /upload, a body of 600000 is within 1000000 and is stored first although it is far over
  // 1000.
  config.BodyLimitOf = [](const router::Request& r) -> int64_t { return r.Path == "/upload" ? 1'000'000 : 0; };
  TestServer srv(std::move(config));
  // Two slow senders of long bodies to a route of no known limit hold both
  // turns.
  RawClient slowA(srv.port()), slowB(srv.port());
  for (RawClient* c : {&slowA, &slowB}) {
    // Sends 2000 of 100000 bytes, which passes the limit of 1000 and starts the handler. Nothing
    // more follows, so each of the two keeps its turn while the uploads run.
    ASSERT_TRUE(c->send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 's')));
  }
  ASSERT_TRUE(eventually([&] { return slowStarted.load() == 2; }));
  RawClient third(srv.port());
  ASSERT_TRUE(third.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  // Shows that both turns really are taken; otherwise the uploads below would prove nothing about
  // doing without one.
  EXPECT_EQ(third.readResponse().status, 503);
  // Uploads within their route's limit are stored first, over both
  // protocols, and need no turn.
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}) {
    auto upload = curlPerform({.url = srv.url("/upload"), .method = "POST", .body = std::string(600'000, 'u'),
                               .httpVersion = version});
    EXPECT_EQ(upload.status, 200) << version;
    EXPECT_EQ(upload.body, "600000") << version;
  }
  // One declared past the limit is refused from its length, without a turn
  // and without its body.
  RawClient tooLong(srv.port());
  ASSERT_TRUE(tooLong.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"));
  EXPECT_EQ(tooLong.readResponse().status, 413);
  EXPECT_TRUE(tooLong.closedByPeer());
}

}  // namespace
}  // namespace qs::apis::server
