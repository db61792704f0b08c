/*
 * Runs an accept loop on a background thread that starts in the constructor and is joined in the
 * destructor. For each connection the thread reads one request, records it, looks up the handler
 * by exact path and sends back what the handler returns, or a 404 without one. Tests register
 * handlers and read the recorded requests from their own thread, so handlers, records and the stop
 * flag share one mutex. Check listening() before using the URL, since a failed setup is not
 * reported in any other way.
 */
#pragma once

// A small HTTP/1.1 server on a free loopback port for the provider tests:
// it plays an OAuth2 provider's token, profile, e-mail list and key set
// endpoints with canned or computed answers and records every request.
// One connection and one request at a time; each answer closes its
// connection. Test code only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth::testing {

class TestServer {
 public:
  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", "" when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names match without regard to case and the first match wins. A missing header and an empty
    // one both give "".
    [[nodiscard]] std::string header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (textfmt::equalFoldAscii(k, name)) return v;
      }
      return {};
    }
  };

  struct Response {
    Response() = default;
    Response(int status, std::string body, std::string contentType = "application/json",
             std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : status(status), body(std::move(body)), contentType(std::move(contentType)), delay(delay) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (a stalled provider).
    std::chrono::milliseconds delay{0};
  };

  using Handler = std::function<Response(const Request&)>;

  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    // Started last, when the descriptors are set; being in the constructor body, it also finds the
    // members declared after thread_ already built. Clients may connect earlier, as the kernel
    // queues connections once listen succeeds.
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      // The flag is set first, so that whatever wakes the thread finds it true. The notification
      // ends a delayed answer, the byte in the pipe ends the poll, and the descriptors are closed
      // only after the join because the thread still uses them.
      stopping_ = true;
    }
    cv_.notify_all();
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    for (int w : wake_) {
      if (w >= 0) ::close(w);
    }
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] bool listening() const { return port_ != 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Answers requests for `path` (the query is not part of the match).
  void on(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    // A second registration for the same path replaces the first.
    handlers_[std::move(path)] = std::move(handler);
  }
  void on(std::string path, Response canned) {
    on(std::move(path), [canned](const Request&) { return canned; });
  }

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  [[nodiscard]] std::vector<Request> requestsTo(std::string_view path) const {
    std::vector<Request> out;
    // Works on the copy that requests() returns, so moving elements out leaves the server's own
    // records intact.
    for (Request& r : requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void serve() {
    while (!stopping()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The pipe needs no check of its own: its byte only makes poll return early, and the loop
      // condition then sees the stop flag.
      if (::poll(p, 2, 1000) <= 0 || (p[0].revents & POLLIN) == 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  // Appends what arrives next; false when the peer closes or stays silent
  // for two seconds.
  bool readMore(int conn, std::string& buf) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static void sendAll(int conn, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void handle(int conn) {
    std::string buf;
    size_t headEnd;
    // The last read may already contain the start of the body, which is picked up from the buffer
    // further down.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(conn, buf)) return;
    }
    Request req;
    std::string_view head(buf.data(), headEnd);
    const size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = std::string(requestLine.substr(0, sp1));
    // For "GET /token?x=1 HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // "/token?x=1". The "?" at 6 splits it into "/token" and "x=1"; without one, the whole target
    // is the path.
    std::string target(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    size_t contentLength = 0;
    if (lineEnd != std::string_view::npos) {
      std::string_view rest = head.substr(lineEnd + 2);
      while (!rest.empty()) {
        const size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string value(textfmt::trimSpace(line.substr(colon + 1)));
        if (textfmt::equalFoldAscii(name, "Content-Length")) contentLength = std::stoul(value);
        // A client that sends Expect may hold its body back until it gets this reply, while the
        // loop below waits for that body.
        if (textfmt::equalFoldAscii(name, "Expect")) sendAll(conn, "HTTP/1.1 100 Continue\r\n\r\n");
        req.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    req.body = buf.substr(headEnd + 4);
    while (req.body.size() < contentLength) {
      // A request whose body breaks off is neither recorded nor answered.
      if (!readMore(conn, req.body)) return;
    }

    // The handler is copied under the lock but called after its release, so it may itself call
    // on() or requests(), which take the same non-recursive mutex. The request is recorded first,
    // so a test that has received the answer also finds the request.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
    }
    Response res = handler ? handler(req) : Response{404, R"({"message":"Not Found"})"};
    if (res.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Waiting releases the mutex, so tests can still read the records during a delay, and the
      // stop flag cuts the delay short.
      cv_.wait_for(lock, res.delay, [this] { return stopping_; });
    }
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " Status\r\n";
    out += "Content-Type: " + res.contentType + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    // The length is taken from the body actually sent, so handlers need not supply it.
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += res.body;
    sendAll(conn, out);
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};  // written once to end the accept loop
  // Stays 0 until the socket listens, which is what listening() tests.
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                    // guarded by mu_
  std::map<std::string, Handler> handlers_;  // guarded by mu_
  std::vector<Request> requests_;            // guarded by mu_
};

}  // namespace qs::auth::testing
