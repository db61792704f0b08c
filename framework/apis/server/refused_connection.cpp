/*
 * Answers a connection that will not be served with a short fixed response, in one of two ways.
 * refuseConnection hands the socket to a RefusedConnection, which writes a 503, shuts the sending
 * side and reads on until the client closes or the linger timer fires. refuseAtOnce does its
 * reading, sending and shutting on a bare descriptor without waiting. The shared refusing counter
 * is raised before the object is made and lowered when it closes, which bounds how many linger
 * together.
 */
#include "framework/apis/server/refused_connection.h"

#include <sys/socket.h>

#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "framework/apis/server/session.h"

namespace qs::apis::server {

namespace {

// The Content-Length here and in the 429 below is written by hand and must match the text: 26
// bytes here, 45 there with its final CR LF.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 26\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many open connections.";
constexpr std::string_view kTooManyFromOneClient =
    "HTTP/1.1 429 Too Many Requests\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 45\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many open connections from one address.\r\n";
constexpr std::chrono::milliseconds kRefusalLinger{1000};
constexpr size_t kMaxRefusing = 256;

// Nothing outside the pending handlers needs to own it: each lambda captures a shared pointer, so
// it lives as long as a timer, write or read is outstanding.
class RefusedConnection final : public Session {
 public:
  RefusedConnection(ServerShared& shared, IoThread& io, asio::ip::tcp::socket socket)
      : Session(shared, io), socket_(std::move(socket)), timer_(io.ctx) {}

  void start() {
    enroll();
    timer_.expires_after(kRefusalLinger);
    // A cancelled wait arrives with an error set and is ignored, so only a real expiry closes the
    // socket.
    timer_.async_wait([s = self<RefusedConnection>()](const error_code& ec) {
      if (!ec) s->closeNow();
    });
    asio::async_write(socket_, asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()),
                      [s = self<RefusedConnection>()](const error_code& ec, size_t) {
                        if (ec) return s->closeNow();
                        error_code ignored;
                        s->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                        s->drain();
                      });
  }

  void beginShutdown() override { closeNow(); }
  void cancelBase() override {}
  void forceClose() override { closeNow(); }
  void onRead(const error_code&, size_t) override {}
  void onWrite(const error_code&, size_t) override {}

 private:
  void drain() {
    if (closed_) return;
    socket_.async_read_some(asio::buffer(scratch_), [s = self<RefusedConnection>()](const error_code& ec, size_t) {
      if (ec) return s->closeNow();
      s->drain();
    });
  }
  // The closed_ guard matters because the timer, the write, the read and a shutdown can all end
  // here, while refusing must drop once per connection.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    timer_.cancel();
    withdraw();
    shared_.refusing.fetch_sub(1);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<char, 512> scratch_{};
  bool closed_ = false;
};

}  // namespace

void refuseAtOnce(int fd, bool oneClientsShare) {
  const std::string_view answer = oneClientsShare ? kTooManyFromOneClient : kTooManyConnections;
  // Unread bytes at the close would make it a reset that can drop the
  // answer before the client reads it.
  const auto drain = [fd] {
    std::array<char, 4096> scratch{};
    // At most 16 reads of 4096 bytes, 64 KiB, so a client that keeps sending cannot hold the
    // caller here.
    for (int i = 0; i < 16 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
    }
  };
  drain();
  (void)!::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  drain();
}

void refuseConnection(ServerShared& shared, IoThread& io, asio::ip::tcp::socket socket) {
  // A flood of refusals must not itself exhaust the descriptors.
  if (shared.refusing.fetch_add(1) >= kMaxRefusing) {
    // Undoes the increment just made; the socket, held by value, closes on return without any
    // answer.
    shared.refusing.fetch_sub(1);
    return;
  }
  std::make_shared<RefusedConnection>(shared, io, std::move(socket))->start();
}

}  // namespace qs::apis::server
