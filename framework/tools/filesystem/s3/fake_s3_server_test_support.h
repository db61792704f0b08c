/*
 * Runs a small HTTP server inside the test process, with one thread that accepts and one more
 * thread per connection. A connection thread reads a whole request, records it, asks the handler
 * for a FakeResponse, writes that out and closes. The record and the list of threads are shared
 * under one mutex, while the stop flag is atomic and polled in each wait. Destroying the server
 * sets that flag and joins the threads, so whatever the handler refers to must outlive the server.
 */
#pragma once

// Tests only: a scripted HTTP/1.1 server on a free loopback port. Every
// request is recorded and answered by the test's handler (called from the
// connection's own thread, so handlers of concurrent requests run at once),
// then the connection is closed. A handler can inject any fault: an error
// status, an HTML body, a HEAD answer without body, an answer that never
// comes (until the server stops).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3::testing {

struct RecordedRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // Gives the first match, and "" both for an absent header and for an empty one; HasHeader tells
  // the two apart.
  [[nodiscard]] std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (textfmt::equalFoldAscii(k, name)) return v;
    }
    return {};
  }
  [[nodiscard]] bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (textfmt::equalFoldAscii(k, name)) return true;
    }
    return false;
  }
  // Without a "?" find gives npos, and substr then returns the whole target.
  [[nodiscard]] std::string Path() const { return Target.substr(0, Target.find('?')); }
  [[nodiscard]] std::string Query() const {
    const size_t q = Target.find('?');
    return q == std::string::npos ? std::string() : Target.substr(q + 1);
  }
};

struct FakeResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Holds the answer back until the server stops (a server that hangs).
  bool Hang = false;

  static FakeResponse hang() {
    FakeResponse r;
    r.Hang = true;
    return r;
  }
};

class FakeS3Server {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // The accept thread starts last, once the socket listens and port_ is known, so a client can
  // connect as soon as the constructor returns.
  explicit FakeS3Server(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters: once the acceptor is joined no new connection thread can be added, so the
  // list taken afterwards is complete. The listening socket is closed last, when no thread polls
  // it.
  ~FakeS3Server() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      // The threads are joined outside the lock, since a connection still reading its request
      // needs mu_ to record it; joining under the lock could deadlock.
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
    ::close(fd_);
  }

  FakeS3Server(const FakeS3Server&) = delete;
  FakeS3Server& operator=(const FakeS3Server&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  [[nodiscard]] std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method) const {
    std::vector<RecordedRequest> out;
    // requests() returns a copy, so moving entries out of it leaves the server's record intact.
    for (RecordedRequest& r : requests()) {
      if (r.Method == method) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into 50 ms steps so that the loop sees stop_ soon after it is set.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // Finished threads stay in the list until the destructor joins them.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until `want` bytes are buffered or the peer closes; false when
  // the server stops or the peer goes.
  bool fill(int c, std::string& buf, size_t want) {
    while (buf.size() < want) {
      pollfd p{c, POLLIN, 0};
      // Checked before each wait, so an idle connection cannot hold up the destructor for much
      // longer than one 50 ms poll.
      if (stop_) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }

  // Handles one request on the connection and owns the socket c, which is closed on each way out.
  void serve(int c) {
    std::string buf;
    size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Asking for one byte more than is buffered makes fill return after the next chunk, whatever
      // its size; then the blank line is looked for again.
      if (!fill(c, buf, buf.size() + 1)) {
        ::close(c);
        return;
      }
    }
    RecordedRequest req;
    // This view points into buf, whose storage may move when the body is read, so the method,
    // target and headers are copied out before that.
    std::string_view head(buf.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    // The target lies between the first and the last blank: in "GET /b/k HTTP/1.1" these are at 3
    // and 8, which gives four characters from 4, "/b/k".
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.Method = std::string(first.substr(0, sp1));
    req.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t contentLength = 0;
    // lineEnd is the break before the next line; it turns npos on the last header line, which ends
    // the loop after that line.
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                   : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string value(textfmt::trimSpace(line.substr(colon + 1)));
      if (textfmt::equalFoldAscii(name, "Content-Length")) contentLength = std::stoul(value);
      req.Headers.emplace_back(std::move(name), std::move(value));
    }
    // The body starts after the four bytes of the blank-line mark; part of it may already be in
    // buf.
    const size_t bodyStart = end + 4;
    if (!fill(c, buf, bodyStart + contentLength)) {
      ::close(c);
      return;
    }
    req.Body = buf.substr(bodyStart, contentLength);
    {
      // Recorded before the handler runs, so a request that hangs is seen too. The lock is
      // released first, which lets handlers overlap and call requests() themselves.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    FakeResponse resp = handler_(req);
    if (resp.Hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.Status) + " Fake\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : resp.Headers) {
      // A Content-Length given by the handler wins, so a test can announce a size that differs
      // from the body.
      hasLength |= textfmt::equalFoldAscii(k, "Content-Length");
      out += k + ": " + v + "\r\n";
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // A HEAD answer still announces the size of the body but leaves out its bytes.
    if (req.Method != "HEAD") out += resp.Body;
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process. A send may take just part of the data, hence the
      // loop.
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    std::string rest;
    (void)fill(c, rest, 1);  // until the client closes
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;           // guarded by mu_
  std::vector<RecordedRequest> requests_;    // guarded by mu_
};

// An S3 error document.
inline std::string errorDocument(std::string_view code, std::string_view message) {
  // The code and message are inserted as they are, so they must already be valid XML text.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  out.append(code).append("</Code><Message>").append(message);
  out.append("</Message><RequestId>req-1</RequestId><Resource>/files/x</Resource></Error>");
  return out;
}

}  // namespace qs::filesystem::s3::testing
