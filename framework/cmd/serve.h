#pragma once

// The serve command: resolves the listen addresses and hands the app to the
// server.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/apis/serve.h"
#include "framework/cmd/command.h"
#include "framework/core/app.h"

namespace qs::cmd {

// What a server function may return after a graceful shutdown; the
// command then succeeds.
inline constexpr Sentinel ErrServerClosed{"server closed"};

using ServeConfig = apis::ServeConfig;

// The flag values of one serve run.
struct ServeFlags {
  std::vector<std::string> origins;
  std::string httpAddr;
  std::string httpsAddr;
};

// The addresses in force: with domains an empty --http is "0.0.0.0:80" and
// an empty --https "0.0.0.0:443"; without, an empty --http is
// "127.0.0.1:8090" and --https stays as given.
[[nodiscard]] ServeConfig serveConfigFor(const ServeFlags& flags, const std::vector<std::string>& domains,
                                         bool showStartBanner);

using ServeFunc = std::function<Status(const std::shared_ptr<core::App>& app, const ServeConfig& config)>;

// The "serve [domain(s)]" command; `serve` defaults to the HTTP server
// (apis::Serve).
[[nodiscard]] CommandPtr NewServeCommand(std::shared_ptr<core::App> app, bool showStartBanner,
                                         ServeFunc serve = {});

}  // namespace qs::cmd
