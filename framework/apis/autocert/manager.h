#pragma once

// Automatic TLS certificates from a certificate authority that speaks the
// automatic certificate management protocol (RFC 8555): an account, an
// order per host, the HTTP-01 challenge answered by the plain listener and
// the TLS-ALPN-01 challenge (RFC 8737) answered during the handshake. The
// account key and the certificates are cached in a directory (0700, files
// 0600) and renewed before they expire; names outside the host list are
// refused.
//
// The cache directory holds:
//   "acme_account+key"  the account's ECDSA P-256 private key, PEM; the
//                       account itself is found again by registering the
//                       same key, which the authority answers with the
//                       account it already has;
//   "<host>"            one file per host: the certificate's private key
//                       PEM followed by the certificate chain PEM (leaf
//                       first), as the authority issued it.
// Files are replaced through a temporary file and a rename, never edited in
// place. A host file that does not parse, is not for its key or does not
// name its host is ignored and replaced by a new order; an account key that
// does not parse is an error (it is never overwritten).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/server/server.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/mux.h"

namespace qs::apis::autocert {

// The application protocol of the TLS-ALPN-01 challenge.
inline constexpr std::string_view kALPNProtocol = "acme-tls/1";

// The public directory used when none is configured.
inline constexpr std::string_view kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

// A host outside the host list.
inline constexpr Sentinel ErrHostNotAllowed{"acme/autocert: host not configured"};

struct Config {
  // Where the account key and certificates are kept; created 0700.
  std::string CacheDir;
  // The authority's directory; empty for kDefaultDirectoryURL.
  std::string DirectoryURL;
  // Path of a PEM bundle trusted for the authority's own HTTPS (a test
  // authority); empty for the system's trust store.
  std::string DirectoryCABundle;
  // The names certificates may be obtained for (exact, lower case).
  std::vector<std::string> Hosts;
  // How long before expiry a certificate is renewed; at most half of the
  // certificate's lifetime, so short-lived ones are not renewed on every
  // handshake.
  std::chrono::hours RenewBefore{24 * 30};
};

// `base` with the test authority of the environment, when one is set:
// QS_ACME_DIRECTORY replaces DirectoryURL and QS_ACME_CA_BUNDLE
// DirectoryCABundle; unset or empty variables leave `base` as it is.
[[nodiscard]] Config ConfigFromEnv(Config base);

class Manager {
 public:
  explicit Manager(Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for one TLS handshake: for a hello that offers only
  // the challenge protocol, the pending challenge certificate of its name
  // (an error when none is pending); otherwise the certificate of the name,
  // which must be in the host list (ErrHostNotAllowed; an empty name too).
  // A cached certificate is served while it is valid; inside the renewal
  // window a renewal starts in the background (one per name at a time).
  // Without a valid one an order runs first, and handshakes for the same
  // name wait for that one order. Blocks while an order runs: the server
  // calls it off its I/O threads. After a failed order the same error is
  // returned for a minute instead of ordering again.
  [[nodiscard]] Result<server::CertifiedKeyPtr> GetCertificate(const server::ClientHello& hello);

  // What the HTTPS server is given: GetCertificate above, and the challenge
  // protocol among the application protocols it accepts. It may outlive
  // the manager (handshakes then get canceled orders at most).
  [[nodiscard]] server::TLSConfig TLSConfig();

  // The plain-HTTP handler: answers HTTP-01 challenge requests
  // ("/.well-known/acme-challenge/<token>", 404 for tokens not pending) and
  // sends every other request to the same URL over HTTPS (GET and HEAD: 302
  // to "https://" + the host without its port + the request URI; other
  // methods: 400 "Use HTTPS"). It may outlive the manager.
  [[nodiscard]] router::HTTPHandler HTTPHandler();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qs::apis::autocert
