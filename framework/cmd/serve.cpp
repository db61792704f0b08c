/*
 * Defines the serve command and turns its flags and domain arguments into a server configuration.
 * Parsing fills the shared flag values first; the run function then derives the addresses and
 * calls the server function, apis::Serve unless another was given.
 */
#include "framework/cmd/serve.h"

namespace qs::cmd {

ServeConfig serveConfigFor(const ServeFlags& flags, const std::vector<std::string>& domains, bool showStartBanner) {
  ServeConfig config;
  config.ShowStartBanner = showStartBanner;
  config.HttpAddr = flags.httpAddr;
  config.HttpsAddr = flags.httpsAddr;
  if (!domains.empty()) {
    if (config.HttpAddr.empty()) config.HttpAddr = "0.0.0.0:80";
    if (config.HttpsAddr.empty()) config.HttpsAddr = "0.0.0.0:443";
  } else if (config.HttpAddr.empty()) {
    config.HttpAddr = "127.0.0.1:8090";
  }
  config.CertificateDomains = domains;
  config.AllowedOrigins = flags.origins;
  return config;
}

CommandPtr NewServeCommand(std::shared_ptr<core::App> app, bool showStartBanner, ServeFunc serve) {
  if (!serve) serve = apis::Serve;
  // Shared because the flags hold raw pointers into it; the copy captured by RunE keeps it alive
  // after this function returns.
  auto flags = std::make_shared<ServeFlags>();
  auto c = std::make_shared<Command>();
  c->Use = "serve [domain(s)]";
  c->Short = "Starts the web server (default to 127.0.0.1:8090 if no domain is specified)";
  c->SilenceUsage = true;
  c->Args = ArbitraryArgs();
  c->Flags().StringSliceVar(&flags->origins, "origins", {"*"}, "CORS allowed domain origins list");
  c->Flags().StringVar(&flags->httpAddr, "http", "",
                       "TCP address to listen for the HTTP server\n"
                       "(if domain args are specified - default to 0.0.0.0:80, otherwise - default to 127.0.0.1:8090)");
  c->Flags().StringVar(&flags->httpsAddr, "https", "",
                       "TCP address to listen for the HTTPS server\n"
                       "(if domain args are specified - default to 0.0.0.0:443, otherwise - default to empty string, "
                       "aka. no TLS)\n"
                       "The incoming HTTP traffic also will be auto redirected to the HTTPS version");
  c->RunE = [app = std::move(app), flags, showStartBanner, serve = std::move(serve)](
                Command&, const std::vector<std::string>& domains) -> Status {
    // The configuration is built at run time, since the flags still hold defaults when the command
    // is created.
    Status st = serve(app, serveConfigFor(*flags, domains, showStartBanner));
    // A closed server counts as success, so Execute prints no error for it; other failures pass
    // through.
    if (!st && is(st.error(), ErrServerClosed)) return ok();
    return st;
  };
  return c;
}

}  // namespace qs::cmd
