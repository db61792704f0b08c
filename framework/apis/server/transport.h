#pragma once

// A connection's byte stream, plain or TLS, behind one interface so that
// the HTTP/1 and HTTP/2 sessions are written once. Completions go to the
// session (a TransportUser) on the connection's I/O thread; each operation
// keeps the session alive until it completes.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qs::apis::server {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class TransportUser {
 public:
  virtual ~TransportUser() = default;
  virtual void onRead(const error_code& ec, size_t n) = 0;
  virtual void onWrite(const error_code& ec, size_t n) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads some bytes into `buf`.
  virtual void read(asio::mutable_buffer buf, std::shared_ptr<TransportUser> user) = 0;
  // Writes all of `bufs`; the buffers and what they point to must stay
  // valid until the completion.
  virtual void write(std::span<const asio::const_buffer> bufs, std::shared_ptr<TransportUser> user) = 0;
  // Ends sending (the peer reads an end) while reading goes on.
  virtual void shutdownSend() = 0;
  // Closes the socket; pending operations complete with an error.
  virtual void close() = 0;
  [[nodiscard]] virtual bool isTLS() const = 0;
  [[nodiscard]] virtual asio::ip::tcp::socket& socket() = 0;

  // The client network the connection counts under (ClientLedger),
  // worked out once when it was accepted: the peer may be gone by the
  // time the connection is closed.
  std::string clientNetwork;
  // Whether the peer is a trusted proxy: each request then counts under
  // the network of the client it names (ServerShared::requestNetwork).
  bool viaProxy = false;
};

[[nodiscard]] std::unique_ptr<Transport> makePlainTransport(asio::ip::tcp::socket socket);

// "1.2.3.4:5678", "[::1]:5678" (IPv4-mapped IPv6 addresses in the IPv4
// form).
[[nodiscard]] std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qs::apis::server
