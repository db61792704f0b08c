/*
 * Takes an accepted socket through the TLS handshake and hands the encrypted stream to an HTTP/2
 * or HTTP/1 session. The raw client hello is first collected in hello_, a worker picks the
 * certificate from it, and the result is posted back to the I/O thread, where the handshake is fed
 * the collected bytes. closed_ marks the end of this session, by failure or by handover, and
 * callbacks that arrive later stop on it.
 */
#include "framework/apis/server/tls_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>

#include "framework/apis/server/client_hello.h"
#include "framework/apis/server/http1_session.h"
#include "framework/apis/server/http2_session.h"
#include "framework/apis/server/tls_contexts.h"

namespace qs::apis::server {

namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<asio::ip::tcp::socket>;

namespace {

constexpr size_t kTlsHelloRead = 4096;
constexpr std::string_view kPlainHttpToTls = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<TlsStream> stream, std::shared_ptr<TlsContext> context)
      : stream_(std::move(stream)), context_(std::move(context)) {}

  void read(asio::mutable_buffer buf, std::shared_ptr<TransportUser> user) override {
    stream_->async_read_some(buf, [user = std::move(user)](const error_code& ec, size_t n) { user->onRead(ec, n); });
  }
  void write(std::span<const asio::const_buffer> bufs, std::shared_ptr<TransportUser> user) override {
    // One record for what belongs together, rather than one per piece.
    if (bufs.size() > 1) {
      // async_write refers to joined_ without copying it, so the next write must wait until
      // onWrite has been called.
      joined_.clear();
      for (const auto& b : bufs) joined_.append(static_cast<const char*>(b.data()), b.size());
      asio::async_write(*stream_, asio::buffer(joined_),
                        [user = std::move(user)](const error_code& ec, size_t n) { user->onWrite(ec, n); });
      return;
    }
    asio::async_write(*stream_, bufs,
                      [user = std::move(user)](const error_code& ec, size_t n) { user->onWrite(ec, n); });
  }
  void shutdownSend() override {
    error_code ec;
    stream_->next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  void close() override {
    error_code ec;
    stream_->next_layer().close(ec);
  }
  bool isTLS() const override { return true; }
  asio::ip::tcp::socket& socket() override { return stream_->next_layer(); }

 private:
  std::unique_ptr<TlsStream> stream_;
  std::shared_ptr<TlsContext> context_;
  std::string joined_;
};

}  // namespace

struct TlsSession::Handshake {
  explicit Handshake(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::unique_ptr<TlsStream> stream;
  // Held for the handshake because the ALPN callback reads the TlsContext through a bare pointer,
  // while the cache may drop its own share once the key expires.
  std::shared_ptr<TlsContext> context;
  // Once stream exists, socket has been moved from and the live one lies inside the stream.
  asio::ip::tcp::socket& lowest() { return stream ? stream->next_layer() : socket; }
};

TlsSession::TlsSession(ServerShared& shared, IoThread& io, asio::ip::tcp::socket socket,
                       std::chrono::steady_clock::time_point start, std::string clientNetwork, bool viaProxy)
    : Session(shared, io),
      hs_(std::make_unique<Handshake>(std::move(socket))),
      timer_(io.ctx),
      start_(start),
      clientNetwork_(std::move(clientNetwork)),
      viaProxy_(viaProxy) {
  error_code ec;
  auto peer = hs_->socket.remote_endpoint(ec);
  if (!ec) remoteAddr_ = formatEndpoint(peer);
}

TlsSession::~TlsSession() = default;

void TlsSession::start() {
  enroll();
  auto deadline = shared_.headerDeadline(start_);
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    timer_.expires_at(deadline);
    timer_.async_wait([s = self<TlsSession>()](const error_code& ec) {
      // A timer that had already expired when it was cancelled still calls back without an error,
      // so closed_ is checked as well.
      if (ec || s->closed_) return;
      s->logFailure("i/o timeout");
      s->closeNow();
    });
  }
  readHello();
}

void TlsSession::readHello() {
  size_t old = hello_.size();
  // Makes room for one read behind the bytes kept, then trims to what arrived: with 300 bytes held
  // and 200 read, the size goes to 4396 and then to 500.
  hello_.resize(old + kTlsHelloRead);
  hs_->socket.async_read_some(asio::buffer(hello_.data() + old, kTlsHelloRead),
                              [s = self<TlsSession>(), old](const error_code& ec, size_t n) {
                                s->hello_.resize(old + n);
                                if (s->closed_) return;
                                if (ec) {
                                  // A client that leaves without having sent a byte is closed
                                  // without a log line.
                                  if (ec != asio::error::eof || !s->hello_.empty()) s->logFailure(ec.message());
                                  return s->closeNow();
                                }
                                s->onHello();
                              });
}

void TlsSession::onHello() {
  // A TLS record starts with its content type, 22 for a handshake; a letter there suggests an HTTP
  // method such as GET, which gets an answer in plain text.
  if (!hello_.empty() && static_cast<unsigned char>(hello_[0]) != 22) {
    unsigned char first = static_cast<unsigned char>(hello_[0]);
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) return refusePlainHttp();
    logFailure("the first record is not a TLS handshake");
    return closeNow();
  }
  HelloParse parsed = parseClientHello(hello_);
  if (parsed.status == HelloStatus::NeedMore) {
    // Checked only when the parser wants more, so a hello completed by the read that crosses the
    // limit still passes.
    if (hello_.size() >= kMaxClientHelloBytes) {
      logFailure("client hello too large");
      return closeNow();
    }
    return readHello();
  }
  if (parsed.status == HelloStatus::Malformed) {
    logFailure("malformed client hello");
    return closeNow();
  }
  // The certificate is chosen for the connection's network, as its
  // requests will be served.
  shared_.workers->submit(clientNetwork_,
                          [s = self<TlsSession>(), hello = std::move(parsed.hello), &shared = shared_]() {
    // This failure stands when no GetCertificate is set. Exceptions become a Result too, so that
    // the post below is reached and the session is not left waiting.
    Result<std::shared_ptr<TlsContext>> context = fail("tls: no certificate configured");
    try {
      if (shared.tls && shared.tls->GetCertificate) {
        auto key = shared.tls->GetCertificate(hello);
        context = key ? shared.tlsContexts->forKey(*key) : fail(key.error());
      }
    } catch (const std::exception& e) {
      context = fail(fmt::format("tls: choosing the certificate failed: {}", e.what()));
    } catch (...) {
      context = fail("tls: choosing the certificate failed");
    }
    // Session state is used on the I/O thread without a lock; the deadline may have closed the
    // session meanwhile, which onCertificate checks first.
    asio::post(s->io().ctx, [s, context = std::move(context)]() mutable { s->onCertificate(std::move(context)); });
  });
}

void TlsSession::onCertificate(Result<std::shared_ptr<TlsContext>> context) {
  if (closed_) return;
  if (!context) {
    logFailure(context.error().message());
    return closeNow();
  }
  hs_->context = std::move(*context);
  hs_->stream = std::make_unique<TlsStream>(std::move(hs_->socket), hs_->context->ssl);
  // The hello has already been read off the socket, so the handshake gets it as its first input;
  // hello_ must stay untouched until onHandshake.
  hs_->stream->async_handshake(ssl::stream_base::server, asio::buffer(hello_),
                               [s = self<TlsSession>()](const error_code& ec, size_t) { s->onHandshake(ec); });
}

void TlsSession::onHandshake(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    logFailure(ec.message());
    // OpenSSL's error queue belongs to the thread, so a leftover entry could be taken for a
    // failure of another connection served here.
    ERR_clear_error();
    return closeNow();
  }
  const unsigned char* proto = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(hs_->stream->native_handle(), &proto, &length);
  // Without an agreed protocol proto is null and alpn stays empty, which leads to HTTP/1 below.
  std::string alpn(reinterpret_cast<const char*>(proto), proto == nullptr ? 0 : length);
  if (!alpn.empty() && alpn != "h2" && alpn != "http/1.1") {
    // An extra protocol (a certificate authority's challenge) needs the
    // handshake only.
    return closeNow();
  }
  // A handover rather than a close: connectionClosed is not called, as the connection lives on in
  // the next session, and a late closeNow returns before it touches the moved-out stream.
  closed_ = true;
  timer_.cancel();
  withdraw();
  auto transport = std::make_unique<TlsTransport>(std::move(hs_->stream), std::move(hs_->context));
  transport->clientNetwork = std::move(clientNetwork_);
  transport->viaProxy = viaProxy_;
  hello_.clear();
  hello_.shrink_to_fit();
  if (alpn == "h2") {
    std::make_shared<H2Session>(shared_, io_, std::move(transport), ReadBuffer{})->start();
  } else {
    std::make_shared<H1Session>(shared_, io_, std::move(transport), ReadBuffer{}, start_)->start();
  }
}

// Written to the bare socket, as no TLS stream exists yet. The timer, if armed, still runs and
// cuts off a client that does not take the answer.
void TlsSession::refusePlainHttp() {
  asio::async_write(hs_->socket, asio::buffer(kPlainHttpToTls.data(), kPlainHttpToTls.size()),
                    [s = self<TlsSession>()](const error_code&, size_t) { s->closeNow(); });
}

// Failures, the deadline and shutdown can each lead here; the first call does the work, so
// connectionClosed is reported once.
void TlsSession::closeNow() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  error_code ec;
  hs_->lowest().close(ec);
  withdraw();
  shared_.connectionClosed(clientNetwork_);
}

void TlsSession::logFailure(std::string_view why) {
  shared_.log(fmt::format("http: TLS handshake error from {}: {}", remoteAddr_, why));
}

// No request can be in progress during the handshake, so there is nothing to wait for.
void TlsSession::beginShutdown() { closeNow(); }
void TlsSession::cancelBase() {}
void TlsSession::forceClose() { closeNow(); }

// Not used for this session's own reads and writes, which complete in their own lambdas.
void TlsSession::onRead(const error_code&, size_t) {}
void TlsSession::onWrite(const error_code&, size_t) {}

}  // namespace qs::apis::server
