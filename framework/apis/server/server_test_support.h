#pragma once

// What the server's tests share: a server on a free loopback port served
// from its own thread, and a raw socket client that reads HTTP/1
// responses byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/server/server.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::server::testing {

// A server started on 127.0.0.1:0 with small pools, its error log kept.
class TestServer {
 public:
  explicit TestServer(Config config) {
    if (config.Addr.empty()) config.Addr = "127.0.0.1:0";
    if (config.IOThreads == 0) config.IOThreads = 2;
    if (config.Workers == 0) config.Workers = 4;
    config.ErrorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(std::move(config));
    auto st = server_->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    thread_ = std::thread([this] {
      auto result = server_->Serve();
      std::lock_guard lock(mu_);
      served_ = result ? std::string("ok") : result.error().message();
      servedIsClosed_ = !result && is(result.error(), ErrServerClosed);
      done_.notify_all();
    });
    std::string addr = server_->Addr();
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  ~TestServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  Server& server() { return *server_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  [[nodiscard]] bool logHas(std::string_view part) {
    for (const auto& line : log()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (bounded) for Serve to return; whether it returned ErrServerClosed.
  [[nodiscard]] bool waitServeClosed() {
    std::unique_lock lock(mu_);
    done_.wait_for(lock, std::chrono::seconds(10), [&] { return served_.has_value(); });
    return servedIsClosed_;
  }
  void joinServe() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::string> log_;
  std::optional<std::string> served_;
  bool servedIsClosed_ = false;
};

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  bool complete = false;  // a whole response was read

  [[nodiscard]] std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  [[nodiscard]] bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// A blocking client socket with bounded reads.
class RawClient {
 public:
  // `from`: the loopback address the client connects from (another
  // client network than 127.0.0.1's), or none.
  explicit RawClient(uint16_t port, int receiveBuffer = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads more into the buffer; false at the end, an error or after the
  // wait.
  bool fill(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // True when the peer closed (an end or a reset) within the wait, with
  // anything it sent before ignored.
  bool closedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) eof_ = true;
    }
    return true;
  }
  std::string& buffer() { return buffer_; }
  [[nodiscard]] bool eof() const { return eof_; }

  // Reads until `text` is in the buffer; what came up to and including it
  // is taken out.
  std::optional<std::string> readUntil(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    for (;;) {
      size_t at = buffer_.find(text);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at + text.size());
        buffer_.erase(0, at + text.size());
        return out;
      }
      if (!fill(wait)) return std::nullopt;
    }
  }

  // One response; `head` for a HEAD request (no body follows).
  RawResponse readResponse(bool head = false) {
    RawResponse r;
    auto top = readUntil("\r\n\r\n");
    if (!top) return r;
    std::string_view text = *top;
    size_t eol = text.find("\r\n");
    r.statusLine = std::string(text.substr(0, eol));
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    text.remove_prefix(eol + 2);
    while (text.size() > 2) {
      eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      r.headers.emplace(textfmt::toLowerAscii(line.substr(0, colon)),
                        std::string(textfmt::trimSpace(line.substr(colon + 1))));
    }
    if (r.status < 200 || head || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (r.has("content-length")) {
      size_t n = std::stoul(r.header("content-length"));
      while (buffer_.size() < n) {
        if (!fill()) return r;
      }
      r.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
      r.complete = true;
      return r;
    }
    if (textfmt::equalFoldAscii(r.header("transfer-encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        auto size = readUntil("\r\n");
        if (!size) return r;
        size_t n = std::stoul(*size, nullptr, 16);
        while (buffer_.size() < n + 2) {
          if (!fill()) return r;
        }
        r.body += buffer_.substr(0, n);
        buffer_.erase(0, n + 2);
        if (n == 0) {
          r.complete = true;
          return r;
        }
      }
    }
    // Up to the end of the connection.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
    r.complete = eof_;
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// A one-shot signal between a handler and the test.
// Waits for `done` to hold, far past what a loaded machine needs.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class Signal {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }
  [[nodiscard]] bool isSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Bytes of a recognisable pattern, for bodies compared whole.
inline std::string patternBytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// A file held in memory, served as the router serves files.
class MemoryFile final : public router::FSFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] Result<router::FSFileInfo> Stat() const override {
    router::FSFileInfo info;
    info.Name = "big.bin";
    info.Size = static_cast<int64_t>(bytes_.size());
    return info;
  }
  [[nodiscard]] Result<size_t> ReadAt(char* buf, size_t len, int64_t offset) override {
    auto at = static_cast<size_t>(offset);
    if (at >= bytes_.size()) return size_t{0};
    size_t n = std::min(len, bytes_.size() - at);
    std::memcpy(buf, bytes_.data() + at, n);
    return n;
  }

 private:
  std::string bytes_;
};

}  // namespace qs::apis::server::testing
