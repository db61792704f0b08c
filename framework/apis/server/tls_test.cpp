// TLS: the certificate chosen per server name, ALPN between h2, http/1.1
// and the extra protocols, and what happens to bad handshakes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "framework/apis/server/curl_test_client.h"
#include "framework/apis/server/server_test_support.h"
#include "framework/apis/server/tls_contexts.h"

namespace qs::apis::server {
namespace {

using testing::curlPerform;
using testing::RawClient;
using testing::TestServer;

// Takes ownership of `bio`. The memory BIO only lends a pointer into its own buffer, so the text
// is copied out before BIO_free, and callers must not free it again.
std::string tlsBioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for `name` with a fresh P-256 key (or a
// 2048-bit RSA one).
CertifiedKeyPtr makeSelfSigned(const std::string& name, bool rsa = false) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 version numbers count from zero: 2 means v3, the version that may carry extensions such
  // as the DNS name added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets in seconds from now: valid since an hour ago and for one more day, so a certificate
  // made this instant is already in force.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // The name is copied here, so this must follow the CN entry. Issuer and subject being equal is
  // what makes the certificate self-issued.
  X509_set_issuer_name(cert, subject);
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // The signature covers every field set above, so signing comes last; a later change to the
  // certificate would make it invalid.
  X509_sign(cert, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto out = std::make_shared<CertifiedKey>(CertifiedKey{tlsBioText(certBio), tlsBioText(keyBio)});
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The client end of one connection and what was agreed on it. It owns the three handles, and their
// null and -1 defaults let a half-made connection be destroyed. `exchange` and `closedByServer`
// need `ssl`, so call them only when `ok` is true.
struct Handshake {
  bool ok = false;
  std::string commonName;
  std::string alpn;
  std::string version;  // "TLSv1.2"
  std::string cipher;   // the suite agreed, in OpenSSL's naming
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  ~Handshake() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // SSL_set_fd leaves the descriptor with the caller, so freeing `ssl` does not close it.
    if (fd >= 0) ::close(fd);
  }
  // Sends a request and reads until the header's end has been seen and the text ends with "ok", as
  // the fixture's handler ends each body. Waiting for the end of the stream instead could block on
  // a connection kept open. A failed read returns what came so far.
  std::string exchange(const std::string& request) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && out.ends_with("ok")) break;
    }
    return out;
  }
  // Whether the server closed the connection (a read gets nothing).
  bool closedByServer() {
    // Blocks until the server sends something or ends the connection. Application data makes this
    // false; a clean close and an error both count as closed.
    char buf[64];
    return SSL_read(ssl, buf, sizeof buf) <= 0;
  }
};

// What a client offers beyond the library's defaults.
struct ClientOffer {
  int maxVersion = 0;       // e.g. TLS1_2_VERSION; 0 = the newest
  int minVersion = 0;
  std::string tls12Suites{};  // one suite, or "" for the defaults
  std::string tls13Suites{};
};

// Connects to the loopback port and does one blocking handshake. The result is not null even on
// failure: `ok` stays false and the agreed values stay empty, so tests can check refusals the same
// way as successes.
std::unique_ptr<Handshake> tlsConnect(uint16_t port, const std::string& serverName, const std::vector<std::string>& alpn,
                                      const ClientOffer& offer = {}) {
  auto hs = std::make_unique<Handshake>();
  hs->ctx = SSL_CTX_new(TLS_client_method());
  // The test certificates are self-signed and would fail verification; the tests compare
  // `commonName` instead to see which one was served.
  SSL_CTX_set_verify(hs->ctx, SSL_VERIFY_NONE, nullptr);
  if (offer.maxVersion != 0) SSL_CTX_set_max_proto_version(hs->ctx, offer.maxVersion);
  if (offer.minVersion != 0) SSL_CTX_set_min_proto_version(hs->ctx, offer.minVersion);
  // A suite this client library cannot offer would make a refusal mean
  // nothing: it fails the test instead.
  if (!offer.tls12Suites.empty()) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(hs->ctx, offer.tls12Suites.c_str()), 1);
  }
  if (!offer.tls13Suites.empty()) {
    EXPECT_EQ(SSL_CTX_set_ciphersuites(hs->ctx, offer.tls13Suites.c_str()), 1);
  }
  hs->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns before `ssl` exists, so a refused TCP connection leaves it null.
  if (::connect(hs->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return hs;
  hs->ssl = SSL_new(hs->ctx);
  SSL_set_fd(hs->ssl, hs->fd);
  // With an empty name the extension is left out altogether, which is how the case without a
  // server name is made.
  if (!serverName.empty()) SSL_set_tlsext_host_name(hs->ssl, serverName.c_str());
  std::string wire;
  // ALPN's wire form puts one length byte before each name: {"http/1.1", "h2"} becomes 8,
  // "http/1.1", 2, "h2". A name must therefore be 1 to 255 bytes long.
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty()) {
    SSL_set_alpn_protos(hs->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  hs->ok = SSL_connect(hs->ssl) == 1;
  // A failed handshake leaves entries in this thread's OpenSSL error queue, where they could be
  // mistaken for errors of a later call.
  ERR_clear_error();
  if (!hs->ok) return hs;
  // The get1 call adds a reference to the certificate, hence the X509_free below.
  if (X509* peer = SSL_get1_peer_certificate(hs->ssl)) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    hs->commonName = cn;
    X509_free(peer);
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(hs->ssl, &proto, &len);
  // The name is borrowed from `ssl` and has no terminating zero, so its length is needed. Without
  // an agreed protocol the pointer is null and `alpn` stays empty.
  if (proto != nullptr) hs->alpn.assign(reinterpret_cast<const char*>(proto), len);
  hs->version = SSL_get_version(hs->ssl);
  hs->cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(hs->ssl));
  return hs;
}

// Starts a fresh server for each test with two P-256 certificates and an RSA one, chosen by server
// name. The certificate callback runs on the server's threads while the test reads what it
// recorded, so `mu_` guards `hellos_`.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyA_ = makeSelfSigned("a.test");
    keyB_ = makeSelfSigned("b.test");
    keyRsa_ = makeSelfSigned("rsa.test", true);
    Config config;
    config.TLS = TLSConfig{};
    config.TLS->ExtraALPNProtocols = {"acme-tls/1"};
    config.TLS->GetCertificate = [this](const ClientHello& hello) -> Result<CertifiedKeyPtr> {
      {
        std::lock_guard lock(mu_);
        hellos_.push_back(hello);
      }
      // The comparison is exact, so a client's "B.Test" gets its certificate only if the server
      // has lowercased the name before this call. Names not listed get an error, whose text a test
      // later looks for in the log.
      if (hello.ServerName == "a.test" || hello.ServerName.empty()) return keyA_;
      if (hello.ServerName == "b.test") return keyB_;
      if (hello.ServerName == "rsa.test") return keyRsa_;
      return fail("no certificate for " + hello.ServerName);
    };
    // The body tells whether the request saw TLS and which protocol carried it, such as "tls
    // HTTP/1.1 ok".
    config.Handler = [](router::ResponseWriter& w, router::Request& r) {
      (void)w.Write(std::string(r.TLS ? "tls " : "plain ") + r.Proto + " ok");
    };
    server_ = std::make_unique<TestServer>(std::move(config));
  }
  std::vector<ClientHello> hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

  CertifiedKeyPtr keyA_;
  CertifiedKeyPtr keyB_;
  CertifiedKeyPtr keyRsa_;
  std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  std::vector<ClientHello> hellos_;
};

TEST_F(TlsServerTest, ServerNameChoosesTheCertificateAndAlpnTheProtocol) {
  struct Case {
    const char* name;
    std::string sni;
    std::vector<std::string> alpn;
    std::string wantName;
    std::string wantAlpn;
  };
  // The first case lists http/1.1 before h2 and still expects h2: the server's preference decides,
  // not the client's order.
  const Case cases[] = {
      {"first name, both protocols", "a.test", {"http/1.1", "h2"}, "a.test", "h2"},
      {"second name, HTTP/1.1 only", "b.test", {"http/1.1"}, "b.test", "http/1.1"},
      {"names ignore letter case", "B.Test", {"h2"}, "b.test", "h2"},
      {"no ALPN at all", "a.test", {}, "a.test", ""},
      {"no server name", "", {"http/1.1"}, "a.test", "http/1.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto hs = tlsConnect(server_->port(), tc.sni, tc.alpn);
    ASSERT_TRUE(hs->ok);
    EXPECT_EQ(hs->commonName, tc.wantName);
    EXPECT_EQ(hs->alpn, tc.wantAlpn);
    // `exchange` speaks HTTP/1.1 text only, so the h2 cases end with the handshake checks.
    if (tc.wantAlpn != "h2") {
      std::string answer = hs->exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(answer.find("tls HTTP/1.1 ok"), std::string::npos) << answer;
    }
  }
  auto seen = hellos();
  // Connections are made one after another, so the hellos stand in the order of the cases, one for
  // each.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].ServerName, "a.test");
  EXPECT_EQ(seen[0].ALPNProtocols, (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(seen[2].ServerName, "b.test");
}

TEST_F(TlsServerTest, Http2OverTls) {
  // A curl resolve entry, host:port:address, which sends a.test to the loopback address without
  // DNS while keeping it as the server name.
  std::string host = "a.test:" + std::to_string(server_->port()) + ":127.0.0.1";
  auto r = curlPerform({.url = "https://a.test:" + std::to_string(server_->port()) + "/",
                        .httpVersion = CURL_HTTP_VERSION_2TLS,
                        .resolve = {host},
                        .insecure = true});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.body, "tls HTTP/2.0 ok");
}

TEST_F(TlsServerTest, Tls12AgreesOnlyForwardSecretAeadSuites) {
  struct Case {
    const char* serverName;  // picks the certificate, and so the key type
    int version;             // the one version the client offers
    const char* suite;       // the one suite it offers
    bool agreed;
  };
  // Each suite fits the key type of its certificate, so a refusal comes from the suite and not
  // from a missing key. The refused ones use CBC or CCM, or a key exchange other than ECDHE.
  const Case cases[] = {
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-CCM8", false},
      {"a.test", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-CCM", false},
      {"rsa.test", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {"rsa.test", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"rsa.test", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"rsa.test", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", false},
      {"rsa.test", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false},
      {"rsa.test", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {"rsa.test", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      // TLS 1.3 keeps every suite of its own.
      {"a.test", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
      {"a.test", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {"rsa.test", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.serverName) + " " + tc.suite);
    // Equal minimum and maximum pin the version; otherwise a refused TLS 1.2 suite could be hidden
    // by a handshake that agrees on TLS 1.3.
    ClientOffer offer{.maxVersion = tc.version, .minVersion = tc.version};
    (tc.version == TLS1_3_VERSION ? offer.tls13Suites : offer.tls12Suites) = tc.suite;
    auto hs = tlsConnect(server_->port(), tc.serverName, {"h2", "http/1.1"}, offer);
    EXPECT_EQ(hs->ok, tc.agreed);
    if (!hs->ok || !tc.agreed) continue;
    EXPECT_EQ(hs->version, tc.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    EXPECT_EQ(hs->cipher, tc.suite);
  }
}

TEST_F(TlsServerTest, ExtraProtocolClosesAfterTheHandshake) {
  auto hs = tlsConnect(server_->port(), "a.test", {"acme-tls/1"});
  ASSERT_TRUE(hs->ok);
  EXPECT_EQ(hs->alpn, "acme-tls/1");
  EXPECT_TRUE(hs->closedByServer());
  // The callback is asked for a certificate for the extra protocol too, and sees the protocol in
  // the hello.
  EXPECT_EQ(hellos().back().ALPNProtocols, (std::vector<std::string>{"acme-tls/1"}));
}

TEST_F(TlsServerTest, FailedHandshakesAreLoggedAndClosed) {
  auto unknown = tlsConnect(server_->port(), "c.test", {"h2"});
  EXPECT_FALSE(unknown->ok);
  {
    RawClient c(server_->port());
    // The explicit length is needed because the bytes include zeros: without it the string would
    // end after the third byte.
    ASSERT_TRUE(c.send(std::string("\x16\x03\x01\x00\x06\x01\x00\x00\x02\x03\x03", 11)));
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(server_->port());
    // Plain HTTP sent to the TLS port gets a readable answer before the close, not just a dropped
    // connection.
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("HTTPS server.\n"));
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(server_->logHas("TLS handshake error")) << ::testing::PrintToString(server_->log());
  EXPECT_TRUE(server_->logHas("no certificate for c.test"));
  EXPECT_TRUE(server_->logHas("malformed client hello"));
}

// Asking twice with the same key gives the same context, and the cache does not keep a context
// alive by itself.
TEST(TlsContextsTest, OneContextPerKeyHeldWeakly) {
  TlsContexts contexts({});
  auto a = makeSelfSigned("a.test");
  auto first = contexts.forKey(a);
  ASSERT_TRUE(first) << first.error().message();
  auto again = contexts.forKey(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  {
    auto b = makeSelfSigned("b.test");
    auto other = contexts.forKey(b);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), first->get());
    EXPECT_EQ(contexts.size(), 2u);
  }
  // `b` and `other` ended with the block, so the count falls from 2 to 1; `first` and `again`
  // still hold the context for `a`.
  EXPECT_EQ(contexts.size(), 1u);

  // Both halves are valid PEM, but the private key belongs to another certificate, so only a check
  // of the pair can reject it.
  auto mismatched = std::make_shared<CertifiedKey>(
      CertifiedKey{a->CertificateChainPEM, makeSelfSigned("x.test")->PrivateKeyPEM});
  EXPECT_FALSE(contexts.forKey(mismatched));
  EXPECT_FALSE(contexts.forKey(std::make_shared<CertifiedKey>(CertifiedKey{"junk", "junk"})));
  EXPECT_FALSE(contexts.forKey(nullptr));
}

}  // namespace
}  // namespace qs::apis::server
