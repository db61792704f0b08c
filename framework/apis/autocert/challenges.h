#pragma once

// Internal to the package: the challenges being validated right now, and
// the plain-HTTP handler that answers the HTTP-01 ones. An order puts its
// answer here before it asks the authority to validate and takes it away
// once the authorization settled; the TLS handshake and the HTTP handler
// only read.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/apis/server/server.h"
#include "framework/tools/router/mux.h"

namespace qs::apis::autocert {

// Where the authority fetches HTTP-01 answers.
inline constexpr std::string_view kHTTPChallengePrefix = "/.well-known/acme-challenge/";

class PendingChallenges {
 public:
  // HTTP-01: the key authorization served for a token.
  void PutHTTPToken(std::string token, std::string keyAuthorization);
  void RemoveHTTPToken(std::string_view token);
  [[nodiscard]] std::optional<std::string> HTTPKeyAuthorization(std::string_view token) const;

  // TLS-ALPN-01: the challenge certificate served for a name.
  void PutTLSCertificate(std::string name, server::CertifiedKeyPtr certificate);
  void RemoveTLSCertificate(std::string_view name);
  [[nodiscard]] server::CertifiedKeyPtr TLSCertificate(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> httpTokens_;                   // guarded by mu_
  std::map<std::string, server::CertifiedKeyPtr, std::less<>> tlsCertificates_;  // guarded by mu_
};

// Answers GET and HEAD of kHTTPChallengePrefix + a pending token with its key
// authorization (text/plain) and every other request below the prefix with
// 404; any other request is sent to HTTPS: GET and HEAD get a 302 to the
// same host (without its port) and request URI over https, other methods a
// 400 "Use HTTPS".
[[nodiscard]] router::HTTPHandler NewHTTPHandler(std::shared_ptr<const PendingChallenges> challenges);

}  // namespace qs::apis::autocert
