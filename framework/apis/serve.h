#pragma once

// Turns the application into a running web server: the pending migrations,
// the API router with its default middlewares, CORS, the www redirect and
// the admin UI route, automatic certificates when HTTPS is served, the
// serve hooks through which every other part adds its routes, and the
// graceful shutdown on terminate.

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

struct ServeConfig {
  bool ShowStartBanner = false;
  // Plain HTTP; may be empty.
  std::string HttpAddr;
  // HTTPS; empty means no TLS.
  std::string HttpsAddr;
  std::vector<std::string> CertificateDomains;
  // CORS allowed origins; empty means "*".
  std::vector<std::string> AllowedOrigins;
};

// Read at start: an alternative certificate authority directory and the
// PEM bundle that its HTTPS is trusted with (test authorities).
inline constexpr std::string_view kACMEDirectoryEnv = "QS_ACME_DIRECTORY";
inline constexpr std::string_view kACMECABundleEnv = "QS_ACME_CA_BUNDLE";

// Returns when the server stopped; a graceful shutdown is success.
[[nodiscard]] Status Serve(const core::AppPtr& app, const ServeConfig& config);

// The names certificates may be issued for (the domains, or the host of the
// main address) with the "www." form of each added, and the "www." hosts
// that were added, which are redirected to their bare form.
struct ServeHosts {
  std::vector<std::string> hosts;
  std::vector<std::string> wwwRedirects;
};
[[nodiscard]] ServeHosts serveHosts(const ServeConfig& config);

// "https://<first domain or address>" with TLS, else "http://<address>";
// an address that is empty or ends with ":http" or ":https" is shown as
// 127.0.0.1.
[[nodiscard]] std::string serveBaseURL(const ServeConfig& config, std::string_view serverAddr);

}  // namespace qs::apis
