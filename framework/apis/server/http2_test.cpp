// HTTP/2 with prior knowledge on a plain connection, through libcurl.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/server/curl_test_client.h"
#include "framework/apis/server/server_test_support.h"

namespace qs::apis::server {
namespace {

using testing::CurlRequest;
using testing::curlPerform;
using testing::RawClient;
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

}  // namespace
}  // namespace qs::apis::server
