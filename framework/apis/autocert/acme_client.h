#pragma once

// Internal to the package: the protocol client. It reads the authority's
// directory, registers the account (terms of service agreed, no contact),
// and runs one order: authorization, challenge answer, finalization with a
// certificate request and the download of the chain. Every request but the
// directory and the nonce is a JWS signed with the account key (ES256),
// carrying the public key for the registration and the account URL after
// it. A request the authority turns down for a stale nonce is sent again
// with the nonce of that answer.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/autocert/keys.h"
#include "framework/apis/autocert/transport.h"
#include "framework/tools/errors/error.h"

namespace qs::apis::autocert {

inline constexpr std::string_view kProblemBadNonce = "urn:ietf:params:acme:error:badNonce";

// A problem document of the authority, carried by the error made from it
// ("acme: <type>: <detail>"); found with qs::as<Problem>().
struct Problem final : ErrorDetail {
  std::string Type;
  std::string Detail;
  int Status = 0;
};

struct Challenge {
  std::string Type;  // "http-01", "tls-alpn-01", ...
  std::string URL;
  std::string Token;
  std::string Status;
};

struct Authorization {
  std::string URL;
  std::string Status;  // "pending", "valid", "invalid", ...
  std::string Identifier;
  std::vector<Challenge> Challenges;
  // Why it failed, from the first challenge that carries an error.
  std::optional<Error> Failure;
};

struct Order {
  std::string URL;
  std::string Status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::optional<Error> Failure;
};

struct ClientOptions {
  // The longest wait for an authorization or an order to settle.
  std::chrono::milliseconds MaxWait{std::chrono::minutes(2)};
  // Between polls when the authority gives no Retry-After: the first
  // interval, doubled up to the second.
  std::chrono::milliseconds PollInterval{std::chrono::milliseconds(250)};
  std::chrono::milliseconds MaxPollInterval{std::chrono::seconds(5)};
  // How often a request is sent again after a stale-nonce answer.
  int BadNonceRetries = 3;
};

class Client {
 public:
  // `transport` must outlive the client.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Create(Transport& transport, std::string directoryURL,
                                                              ECKey accountKey, ClientOptions options = {});

  // Reads the directory and registers the account, once: later calls
  // return at once. Registering a key again finds the account it already
  // has. Safe from several threads (they wait for the one registration).
  [[nodiscard]] Status Register(std::stop_token stop);

  [[nodiscard]] Result<Order> NewOrder(std::string_view dnsName, std::stop_token stop);
  [[nodiscard]] Result<Authorization> GetAuthorization(const std::string& url, std::stop_token stop);
  // Tells the authority the challenge is ready to be validated.
  [[nodiscard]] Status Accept(const Challenge& challenge, std::stop_token stop);
  // Polls the authorization until it is valid; its failure, a final state
  // or the wait running out are errors.
  [[nodiscard]] Result<Authorization> WaitAuthorization(const std::string& url, std::stop_token stop);
  // Sends the certificate request (DER) and polls the order until the
  // certificate is issued.
  [[nodiscard]] Result<Order> Finalize(const Order& order, std::string_view csrDER, std::stop_token stop);
  // The issued chain, PEM.
  [[nodiscard]] Result<std::string> FetchCertificate(const std::string& url, std::stop_token stop);

  // "<token>.<account key thumbprint>".
  [[nodiscard]] std::string KeyAuthorization(std::string_view token) const;
  // The account URL, empty before Register.
  [[nodiscard]] std::string AccountURL() const;

 private:
  struct Directory {
    std::string NewNonce;
    std::string NewAccount;
    std::string NewOrder;
  };

  Client(Transport& transport, std::string directoryURL, ECKey accountKey, std::string thumbprint,
         ClientOptions options);

  [[nodiscard]] Result<Directory> directory(std::stop_token stop);
  [[nodiscard]] Result<std::string> takeNonce(std::stop_token stop);
  void keepNonce(const HTTPResponse& response);
  // A signed POST; `payload` absent for POST-as-GET. `withJWK` signs with
  // the public key instead of the account URL (registration).
  [[nodiscard]] Result<HTTPResponse> post(const std::string& url, std::optional<std::string_view> payload, bool withJWK,
                                          std::string_view accept, std::stop_token stop);
  [[nodiscard]] Result<std::string> signedBody(const std::string& url, std::string_view nonce,
                                               std::optional<std::string_view> payload, bool withJWK);
  // The time to wait before the next poll, none once `deadline` passed;
  // `interval` grows while the authority gives no Retry-After.
  [[nodiscard]] std::optional<std::chrono::milliseconds> pollPause(
      const HTTPResponse& response, std::chrono::milliseconds& interval,
      std::chrono::steady_clock::time_point deadline) const;

  Transport& transport_;
  const std::string directoryURL_;
  const ECKey key_;
  const std::string thumbprint_;
  const ClientOptions options_;

  std::mutex registerMu_;  // held through a registration
  mutable std::mutex mu_;
  std::optional<Directory> directory_;  // guarded by mu_
  std::string accountURL_;              // guarded by mu_
  std::vector<std::string> nonces_;     // guarded by mu_; the freshest last
};

// Waits `duration` unless `stop` is requested first; false when it was.
[[nodiscard]] bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace qs::apis::autocert
