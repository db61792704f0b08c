#pragma once

// The start of a TLS connection: reads the ClientHello, lets the server's
// GetCertificate choose the certificate on the worker pool (it may take
// seconds while one is ordered), handshakes with the bytes already read,
// and hands the connection to HTTP/2 or HTTP/1 by the negotiated protocol
// (closing it after the handshake for the extra protocols).

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "framework/apis/server/session.h"

namespace qs::apis::server {

struct TlsContext;

class TlsSession final : public Session {
 public:
  TlsSession(ServerShared& shared, IoThread& io, asio::ip::tcp::socket socket, std::chrono::steady_clock::time_point start,
             std::string clientNetwork, bool viaProxy);
  ~TlsSession() override;

  void start();

  void beginShutdown() override;
  void cancelBase() override;
  void forceClose() override;

  void onRead(const error_code& ec, size_t n) override;
  void onWrite(const error_code& ec, size_t n) override;

 private:
  struct Handshake;
  void readHello();
  void onHello();
  void onCertificate(Result<std::shared_ptr<TlsContext>> context);
  void onHandshake(const error_code& ec);
  void refusePlainHttp();
  void closeNow();
  void logFailure(std::string_view why);

  std::unique_ptr<Handshake> hs_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_;
  std::string remoteAddr_;
  std::string clientNetwork_;
  bool viaProxy_ = false;
  std::string hello_;
  bool closed_ = false;
};

}  // namespace qs::apis::server
