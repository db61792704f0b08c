#include "framework/apis/server/tls_contexts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qs::apis::server {

namespace {

// TLS 1.2 offers forward-secret AEAD suites only, ECDHE with AES-GCM or
// ChaCha20-Poly1305, in this order: no CBC suite (its MAC-then-encrypt
// padding leaks timing) and no CCM or CCM8 one. TLS 1.3's own suites are
// all AEAD and stay as the library sets them.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int tlsSelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void* arg) {
  const auto* context = static_cast<const TlsContext*>(arg);
  unsigned char* selected = nullptr;
  // The first of the server's protocols the client offers.
  int result = SSL_select_next_proto(&selected, outlen, context->alpn.data(),
                                     static_cast<unsigned int>(context->alpn.size()), in, inlen);
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string tlsErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  ERR_clear_error();
  return text;
}

}  // namespace

TlsContext::TlsContext() : ssl(boost::asio::ssl::context::tls_server) {}

TlsContexts::TlsContexts(std::vector<std::string> extraProtocols) {
  std::string wire;
  auto add = [&wire](std::string_view protocol) {
    if (protocol.empty() || protocol.size() > 255) return;
    wire += static_cast<char>(protocol.size());
    wire += protocol;
  };
  add("h2");
  add("http/1.1");
  for (const auto& p : extraProtocols) add(p);
  alpn_.assign(wire.begin(), wire.end());
}

Result<std::shared_ptr<TlsContext>> TlsContexts::forKey(const CertifiedKeyPtr& key) {
  if (!key) return fail("tls: no certificate");
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key.get());
    // A live weak pointer to the same address is the same key; a dead one
    // means the address was reused by a new key.
    if (it != entries_.end() && !it->second.key.expired()) return it->second.context;
  }
  QS_ASSIGN_OR_RETURN(auto context, build(*key));
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const auto& entry) { return entry.second.key.expired(); });
  auto [it, inserted] = entries_.try_emplace(key.get(), Entry{key, context});
  if (!inserted) it->second = Entry{key, context};
  return context;
}

size_t TlsContexts::size() {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const auto& entry) { return entry.second.key.expired(); });
  return entries_.size();
}

Result<std::shared_ptr<TlsContext>> TlsContexts::build(const CertifiedKey& key) const {
  auto context = std::make_shared<TlsContext>();
  SSL_CTX* ctx = context->ssl.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    ERR_clear_error();
    return fail("tls: the TLS 1.2 cipher suites are not available");
  }
  boost::system::error_code ec;
  context->ssl.use_certificate_chain(boost::asio::buffer(key.CertificateChainPEM), ec);
  if (ec) return fail("tls: reading the certificate chain: " + tlsErrorText(ec));
  context->ssl.use_private_key(boost::asio::buffer(key.PrivateKeyPEM), boost::asio::ssl::context::pem, ec);
  if (ec) return fail("tls: reading the private key: " + tlsErrorText(ec));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return fail("tls: the private key does not match the certificate");
  }
  context->alpn = alpn_;
  SSL_CTX_set_alpn_select_cb(ctx, tlsSelectAlpn, context.get());
  return context;
}

}  // namespace qs::apis::server
