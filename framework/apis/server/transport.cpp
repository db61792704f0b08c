/*
 * Carries a connection's bytes over a bare TCP socket and formats endpoints as text. Each read or
 * write moves the session's shared_ptr into its completion handler, which reports back through
 * onRead or onWrite and then releases it.
 */
#include "framework/apis/server/transport.h"

#include <boost/asio/write.hpp>

#include "framework/apis/server/client_network.h"

namespace qs::apis::server {

namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void read(asio::mutable_buffer buf, std::shared_ptr<TransportUser> user) override {
    socket_.async_read_some(buf, [user = std::move(user)](const error_code& ec, size_t n) { user->onRead(ec, n); });
  }
  void write(std::span<const asio::const_buffer> bufs, std::shared_ptr<TransportUser> user) override {
    // Repeats partial writes, so onWrite runs once, after everything is sent or an error stops it.
    asio::async_write(socket_, bufs,
                      [user = std::move(user)](const error_code& ec, size_t n) { user->onWrite(ec, n); });
  }
  void shutdownSend() override {
    // With an error_code the call does not throw when the peer has already gone; the result is
    // ignored.
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void close() override {
    error_code ec;
    socket_.close(ec);
  }
  bool isTLS() const override { return false; }
  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> makePlainTransport(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = unmapV4(endpoint.address());
  std::string out;
  if (address.is_v6()) {
    // IPv6 text contains colons itself, so brackets keep the port apart.
    out += '[';
    out += address.to_string();
    out += ']';
  } else {
    out += address.to_string();
  }
  out += ':';
  out += std::to_string(endpoint.port());
  return out;
}

}  // namespace qs::apis::server
