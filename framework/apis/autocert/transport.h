#pragma once

// Internal to the package: the HTTP exchanges of the protocol client behind
// a small interface, so the client's logic (nonces, retries, problem
// documents) can be driven by a scripted transport in tests and by libcurl
// in the server.

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::apis::autocert {

struct HTTPRequest {
  std::string Method;  // "GET", "HEAD" or "POST"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct HTTPResponse {
  int Status = 0;
  // Header names in lower case; the last value of a repeated header.
  std::map<std::string, std::string, std::less<>> Headers;
  std::string Body;

  // The header's value, "" when absent (`name` in lower case).
  [[nodiscard]] std::string Header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange; an error when no response came (connection, TLS,
  // timeout, or `stop` requested), whatever the status of a response.
  [[nodiscard]] virtual Result<HTTPResponse> Do(const HTTPRequest& request, std::stop_token stop) = 0;
};

struct CurlTransportOptions {
  // PEM file trusted instead of the system's store; empty for the latter.
  std::string CABundle;
  // Of each exchange as a whole.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
};

[[nodiscard]] std::unique_ptr<Transport> NewCurlTransport(CurlTransportOptions options);

}  // namespace qs::apis::autocert
