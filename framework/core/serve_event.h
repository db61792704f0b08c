#pragma once

// What the serve hooks receive: the app, the API router to which handlers
// add routes until the final step builds the request multiplexer, and the
// server's parts.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis::server {
class Server;
}
namespace qs::apis::autocert {
class Manager;
}

namespace qs::core {

// A file tree served under /_/extensions/<Name>/, its main.js joined into
// /_/extensions.js.
struct UIExtension {
  std::string Name;
  std::shared_ptr<router::ReadFS> FS;
};

// Hands a fresh data directory to its first superuser once the server
// listens: the app, the placeholder installer superuser and the base URL.
using InstallerFunc =
    std::function<Status(const AppPtr& app, const RecordPtr& installer, const std::string& baseURL)>;

using ApiRouter = router::Router<RequestEvent>;

struct ServeEvent : hook::Event {
  AppPtr App;
  // Null when the hooks run without an HTTP server (tests, tools).
  ApiRouter* Router = nullptr;
  std::shared_ptr<apis::server::Server> Server;
  std::shared_ptr<apis::autocert::Manager> CertManager;
  // A listening socket a handler opened itself; -1 until the final step
  // opens one.
  int Listener = -1;
  // Cleared by a handler to switch the installer off.
  InstallerFunc Installer;
  std::vector<UIExtension> UIExtensions;
};

}  // namespace qs::core
