#include "framework/apis/serve.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/admin_ui.h"
#include "framework/apis/autocert/manager.h"
#include "framework/apis/body_limit.h"
#include "framework/apis/cors.h"
#include "framework/apis/installer.h"
#include "framework/apis/record_crud.h"
#include "framework/apis/router.h"
#include "framework/apis/server/server.h"
#include "framework/apis/www_redirect.h"
#include "framework/core/request_info.h"
#include "framework/core/restore_swap.h"
#include "framework/core/settings.h"
#include "framework/core/serve_event.h"
#include "framework/tools/color/color.h"
#include "framework/tools/logger/attr.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/routine/wait_group.h"
#include "framework/tools/router/buffer_with_file.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace {

constexpr std::string_view kGracefulShutdownId = "qsGracefulShutdown";
constexpr int64_t kGracefulShutdownPriority = -9999;
constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr auto kRestartDelay = std::chrono::seconds(3);
// The plain listener beside HTTPS (challenges and redirects only).
constexpr auto kRedirectHeaderTimeout = std::chrono::milliseconds(5000);
constexpr auto kRedirectRequestTimeout = std::chrono::milliseconds(30000);
constexpr size_t kRedirectMaxConnections = 256;
constexpr size_t kRedirectMaxHeaderBytes = 64 * 1024;

// What the terminate handler and Serve share: a terminate may come at
// any moment, before the servers exist too.
struct ServeState {
  std::mutex mu;
  bool terminated = false;                          // guarded by mu
  std::shared_ptr<server::Server> server;           // guarded by mu
  std::shared_ptr<server::Server> redirectServer;   // guarded by mu
  routine::WaitGroup shutdowns;

  bool isTerminated() {
    std::lock_guard lock(mu);
    return terminated;
  }
};

// The host part of "host:port" ("[v6]:port" keeps no brackets).
std::string hostOf(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string mainAddress(const ServeConfig& config) {
  return config.HttpsAddr.empty() ? config.HttpAddr : config.HttpsAddr;
}

// Lines of the HTTP server's own log (failed connections and handshakes)
// go to the app log at debug level.
std::function<void(std::string_view)> serverErrorLogWriter(const core::AppPtr& app) {
  return [weak = std::weak_ptr<core::App>(app)](std::string_view line) {
    auto app = weak.lock();
    if (!app) return;
    const std::string_view trimmed = textfmt::trimSpace(line);
    if (!trimmed.empty()) app->Logger().Debug(trimmed);
  };
}

void printBanner(const std::string& baseURL, bool withDashboard) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string out = color::wrap(fmt::format("{} Server started at ", stamp), {color::Bold, color::FgGreen});
  out += color::wrap(baseURL, {color::Bold, color::FgCyan});
  out += '\n';
  if (withDashboard) {
    out += fmt::format("├─ REST API:  {}\n", color::cyan(baseURL + "/api/"));
    out += fmt::format("└─ Dashboard: {}\n", color::cyan(baseURL + "/_/"));
  } else {
    out += fmt::format("└─ REST API:  {}\n", color::cyan(baseURL + "/api/"));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The body limit of a record create ("POST /api/collections/{c}/records")
// or update ("PATCH .../records/{id}") from its collection, before the
// body is read; 0 (not known here) for other routes and unknown
// collections. The cached collections are read only: it runs on the
// server's I/O threads.
int64_t recordRouteBodyLimit(const std::weak_ptr<core::App>& weak, const router::Request& r) {
  const bool create = r.Method == "POST";
  if (!create && r.Method != "PATCH") return 0;
  constexpr std::string_view kPrefix = "/api/collections/";
  std::string_view path = r.Path;
  if (!path.starts_with(kPrefix)) return 0;
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return 0;
  const std::string_view collection = path.substr(0, slash);
  std::string_view rest = path.substr(slash);
  if (create ? rest != "/records" : (!rest.starts_with("/records/") || rest.size() == 9 ||
                                     rest.find('/', 9) != std::string_view::npos)) {
    return 0;
  }
  auto app = weak.lock();
  if (!app) return 0;
  auto found = app->FindCachedCollectionByNameOrId(collection);
  if (!found || !*found) return 0;
  return collectionBodyLimit(**found);
}

// Whether a socket peer is a proxy whose requests name their client, by
// the app's settings of now (they may change while the server runs).
bool isTrustedProxyPeer(const std::weak_ptr<core::App>& weak, std::string_view peer) {
  auto app = weak.lock();
  if (!app) return false;
  auto settings = app->Settings();
  return settings && core::IsTrustedProxyPeer(peer, settings->trustedProxy());
}

// The client a trusted proxy's request names, resolved as the rate
// limiter resolves it; empty when the settings no longer name headers.
// Only the configured headers are looked at: it runs on the server's I/O
// threads for every request through a proxy.
std::string forwardedClientAddress(const std::weak_ptr<core::App>& weak, const router::Request& r) {
  auto app = weak.lock();
  if (!app) return {};
  auto settings = app->Settings();
  if (!settings) return {};
  const core::TrustedProxyConfig config = settings->trustedProxy();
  if (config.Headers.empty()) return {};
  core::RequestDescription d;
  d.RemoteAddr = r.RemoteAddr;
  for (const auto& name : config.Headers) {
    if (const auto* values = r.Headers.Values(name)) {
      for (const auto& v : *values) d.Headers.emplace_back(name, v);
    }
  }
  core::ClientAddress client = core::ResolveClientAddress(d, config);
  return client.IP == "invalid IP" ? std::string{} : std::move(client.IP);
}

autocert::Config certManagerConfig(const core::App& app, const std::vector<std::string>& hosts) {
  autocert::Config config;
  config.CacheDir = app.DataDir() + "/.autocert_cache";
  config.Hosts = hosts;
  return autocert::ConfigFromEnv(std::move(config));
}

}  // namespace

ServeHosts serveHosts(const ServeConfig& config) {
  ServeHosts out;
  out.hosts = config.CertificateDomains;
  if (out.hosts.empty()) out.hosts.push_back(hostOf(mainAddress(config)));
  const std::vector<std::string> given = out.hosts;
  for (const std::string& host : given) {
    if (host.starts_with("www.")) continue;
    std::string www = "www." + host;
    if (std::find(out.hosts.begin(), out.hosts.end(), www) != out.hosts.end()) continue;
    out.hosts.push_back(www);
    out.wwwRedirects.push_back(std::move(www));
  }
  return out;
}

std::string serveBaseURL(const ServeConfig& config, std::string_view serverAddr) {
  std::string addr(serverAddr);
  if (addr.empty() || addr.ends_with(":http") || addr.ends_with(":https")) addr = "127.0.0.1";
  if (!config.HttpsAddr.empty()) {
    return "https://" + (config.CertificateDomains.empty() ? addr : config.CertificateDomains.front());
  }
  return "http://" + addr;
}

namespace {

Status serveUntilClosed(const core::AppPtr& app, const ServeConfig& config) {
  auto state = std::make_shared<ServeState>();

  // Bound before anything starts, so a terminate at any point stops what
  // runs by then; a terminate that came first already reset the app.
  app->OnTerminate().Bind(hook::Handler<core::TerminateEvent>{
      [state](core::TerminateEvent& e) -> Status {
        std::shared_ptr<server::Server> main, redirect;
        {
          std::lock_guard lock(state->mu);
          state->terminated = true;
          main = state->server;
          redirect = state->redirectServer;
        }
        if (main) {
          // Every request and stream watches the base context: streams end
          // at once, other requests get the grace period.
          main->CancelBase();
          state->shutdowns.Add(1);
          main->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace));
          if (redirect) redirect->Close();
          if (e.IsRestart) {
            routine::FireAndForget([state] {
              std::this_thread::sleep_for(kRestartDelay);
              state->shutdowns.Done();
            });
          } else {
            state->shutdowns.Done();
          }
        }
        return e.Next();
      },
      std::string(kGracefulShutdownId), kGracefulShutdownPriority});
  // The handler holds the servers, whose handlers hold the app: unbinding
  // on the way out breaks that cycle.
  struct Unbind {
    const core::AppPtr& app;
    ~Unbind() { app->OnTerminate().Unbind({kGracefulShutdownId}); }
  } unbind{app};

  if (!app->IsBootstrapped()) return fail(server::ErrServerClosed);
  // A terminate during start-up closes the databases under these steps;
  // their failure then is the shutdown, not an error to report.
  auto startStep = [&](const Status& st) -> Status {
    if (st) return ok();
    return state->isTerminated() ? fail(server::ErrServerClosed) : st;
  };

  QS_TRY(startStep(app->RunAllMigrations()));
  // Uploads past a small size go to files beside the data, in the folder
  // every start empties.
  router::SetBodyTempDir(osutils::JoinPath(app->DataDir(), ".qs_temp_to_delete"));
  auto built = NewRouter(app);
  if (!built) return startStep(fail(built.error()));
  std::unique_ptr<core::ApiRouter> router = std::move(*built);

  // CORS() itself falls back to any origin and the usual methods.
  CORSConfig cors;
  cors.AllowOrigins = config.AllowedOrigins;
  router->Bind(CORS(std::move(cors)));
  const bool withAdminUI = bindAdminUIRoute(*router);

  const ServeHosts hosts = serveHosts(config);
  if (!hosts.wwwRedirects.empty()) router->Bind(WWWRedirect(hosts.wwwRedirects));

  const bool withTLS = !config.HttpsAddr.empty();
  std::shared_ptr<autocert::Manager> certManager;
  if (withTLS) certManager = std::make_shared<autocert::Manager>(certManagerConfig(*app, hosts.hosts));

  // The multiplexer exists only after the serve hooks added their routes;
  // until then nothing listens, so nothing reads the slot before it is set.
  auto handlerSlot = std::make_shared<router::HTTPHandler>();
  server::Config serverConfig;
  serverConfig.Addr = mainAddress(config);
  if (serverConfig.Addr.empty()) serverConfig.Addr = withTLS ? ":https" : ":http";
  serverConfig.Handler = [handlerSlot](router::ResponseWriter& w, router::Request& r) { (*handlerSlot)(w, r); };
  serverConfig.ReadTimeout = std::chrono::minutes(5);
  serverConfig.ReadHeaderTimeout = std::chrono::seconds(20);
  serverConfig.WriteTimeout = std::chrono::minutes(5);
  // Bodies up to the default body limit are read whole before their route
  // runs; a longer declared one goes to its route as it comes, which
  // refuses it from its length alone unless its own limit is larger.
  serverConfig.MaxBodyReadAhead = static_cast<uint64_t>(kDefaultMaxBodySize);
  // A record create or update, whose collection may allow more, is read
  // ahead up to its own limit, so that long uploads never wait for one of
  // the few turns of bodies that stream.
  serverConfig.BodyLimitOf = [weak = std::weak_ptr<core::App>(app)](const router::Request& r) {
    return recordRouteBodyLimit(weak, r);
  };
  // Behind the trusted proxies the settings name, each request counts for
  // the client the proxy names, as the rate limiter counts it: the
  // proxy's connections carry every client and are not one client's share.
  serverConfig.IsTrustedProxy = [weak = std::weak_ptr<core::App>(app)](std::string_view peer) {
    return isTrustedProxyPeer(weak, peer);
  };
  serverConfig.ClientAddressOf = [weak = std::weak_ptr<core::App>(app)](const router::Request& r) {
    return forwardedClientAddress(weak, r);
  };
  serverConfig.ErrorLog = serverErrorLogWriter(app);
  if (withTLS) serverConfig.TLS = certManager->TLSConfig();
  auto srv = std::make_shared<server::Server>(std::move(serverConfig));
  {
    std::lock_guard lock(state->mu);
    if (state->terminated) return fail(server::ErrServerClosed);
    state->server = srv;
  }

  core::ServeEvent event;
  event.App = app;
  event.Router = router.get();
  event.Server = srv;
  event.CertManager = certManager;
  event.Installer = DefaultInstallerFunc;
  bool listening = false;
  std::string baseURL;
  Status hooked = app->OnServe().Trigger(event, [&](core::ServeEvent& e) -> Status {
    QS_ASSIGN_OR_RETURN(router::HTTPHandler mux, router->BuildMux());
    *handlerSlot = std::move(mux);
    if (e.Listener >= 0) {
      QS_TRY(srv->UseListener(e.Listener));
    } else {
      QS_TRY(srv->Listen());
    }
    listening = true;
    baseURL = serveBaseURL(config, mainAddress(config));
    if (e.Installer) {
      routine::FireAndForget([app = e.App, baseURL, installer = e.Installer] {
        Status st = loadInstaller(app, baseURL, installer);
        if (!st) app->Logger().Warn("Failed to initialize installer", {logger::Attr("error", st.error().message())});
      });
    }
    return e.Next();
  });
  QS_TRY(startStep(hooked));
  if (!listening) {
    return fail("The OnServe listener was not initialized. Did you forget to call the ServeEvent.Next() method?");
  }
  // Only now, with the migrations run, the serve hooks through and the
  // listener up, has a start on restored content succeeded.
  QS_TRY(startStep(core::CommitRestoredStart(*app)));

  if (config.ShowStartBanner) printBanner(baseURL, withAdminUI);

  std::optional<std::thread> redirectThread;
  if (withTLS && !config.HttpAddr.empty()) {
    // Answers the certificate authority's HTTP challenges and sends every
    // other plain request to HTTPS; its end is not an error of the main
    // server. Its requests are tiny, so short timeouts and a small cap
    // keep idle connections to it from taking the descriptors the main
    // listener and the databases need.
    server::Config plain;
    plain.Addr = config.HttpAddr;
    plain.Handler = certManager->HTTPHandler();
    plain.ReadHeaderTimeout = kRedirectHeaderTimeout;
    plain.IdleTimeout = kRedirectHeaderTimeout;
    plain.ReadTimeout = plain.WriteTimeout = kRedirectRequestTimeout;
    plain.MaxConnections = kRedirectMaxConnections;
    plain.MaxHeaderBytes = kRedirectMaxHeaderBytes;
    plain.H2C = false;
    plain.ErrorLog = serverErrorLogWriter(app);
    auto redirect = std::make_shared<server::Server>(std::move(plain));
    bool started = false;
    {
      std::lock_guard lock(state->mu);
      if (!state->terminated) {
        state->redirectServer = redirect;
        started = true;
      }
    }
    if (started) {
      redirectThread.emplace([redirect, app] {
        Status st = redirect->Serve();
        if (!st && !is(st.error(), server::ErrServerClosed)) {
          app->Logger().Debug("The HTTP redirect server stopped", {logger::Attr("error", st.error().message())});
        }
      });
    }
  }

  Status served = srv->Serve();
  // The terminate handler may still be inside the grace period (and, on a
  // restart, its delay): Serve ends after it.
  state->shutdowns.Wait();
  {
    std::lock_guard lock(state->mu);
    if (state->redirectServer) state->redirectServer->Close();
  }
  if (redirectThread) redirectThread->join();
  {
    std::lock_guard lock(state->mu);
    state->server.reset();
    state->redirectServer.reset();
  }
  return served;
}

}  // namespace

Status Serve(const core::AppPtr& app, const ServeConfig& config) {
  if (!app) return fail("missing app");
  Status st = serveUntilClosed(app, config);
  if (!st && !is(st.error(), server::ErrServerClosed) && core::RestoredStartPending(*app)) {
    // Restored content that could not serve: the previous content goes
    // back, and is served instead, as after a failed bootstrap.
    QS_TRY(core::RevertRestoredStart(*app, st.error()));
    st = serveUntilClosed(app, config);
  }
  if (!st && is(st.error(), server::ErrServerClosed)) return ok();
  return st;
}

}  // namespace qs::apis
