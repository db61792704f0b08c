/*
 * Splits plain-HTTP requests by path: those below the challenge prefix are answered from the
 * pending tokens, the rest are redirected or refused. Tokens are looked up at request time, so one
 * handler sees tokens put or removed after it was built. The handler shares ownership of the
 * challenge store and keeps it alive for as long as it exists.
 */
#include <string>

#include "framework/apis/autocert/challenges.h"
#include "framework/tools/router/url_path.h"

namespace qs::apis::autocert {

namespace {

void writePlainText(router::ResponseWriter& w, int status, std::string_view contentType, std::string_view body,
                    bool withBody) {
  router::Header& h = w.ResponseHeader();
  h.Set("Content-Type", std::string(contentType));
  h.Set("X-Content-Type-Options", "nosniff");
  // Counts the full body even when it is not written, so HEAD reports the length that GET would
  // send.
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (withBody) (void)w.Write(body);
}

// "example.com:80" -> "example.com", "[::1]:80" -> "[::1]"; a host without
// a port stays as it is.
std::string_view withoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const size_t colon = host.find(':');
  // Only a single colon is taken as the start of a port; a bare "::1" has two and is returned
  // whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

void serveHTTPChallenge(const PendingChallenges& challenges, router::ResponseWriter& w, const router::Request& r) {
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  // The caller has already matched the prefix; on a path shorter than the prefix substr would
  // throw.
  const std::string_view token = std::string_view(r.Path).substr(kHTTPChallengePrefix.size());
  if (getOrHead && !token.empty()) {
    if (const auto keyAuthorization = challenges.HTTPKeyAuthorization(token)) {
      return writePlainText(w, 200, "text/plain", *keyAuthorization, r.Method == "GET");
    }
  }
  writePlainText(w, 404, "text/plain; charset=utf-8", "404 page not found\n", r.Method != "HEAD");
}

void redirectToHTTPS(router::ResponseWriter& w, const router::Request& r) {
  const std::string_view host = withoutPort(r.Host);
  // Without a host there is no address to redirect to. A Host of ":80" is caught as well, since
  // withoutPort leaves it empty.
  if ((r.Method != "GET" && r.Method != "HEAD") || host.empty()) {
    return writePlainText(w, 400, "text/plain; charset=utf-8", "Use HTTPS\n", r.Method != "HEAD");
  }
  std::string location = "https://";
  location += host;
  location += router::originFormTarget(r.RequestURI);
  w.ResponseHeader().Set("Location", std::move(location));
  w.ResponseHeader().Set("Content-Length", "0");
  w.WriteHeader(302);
}

}  // namespace

router::HTTPHandler NewHTTPHandler(std::shared_ptr<const PendingChallenges> challenges) {
  return [challenges = std::move(challenges)](router::ResponseWriter& w, router::Request& r) {
    if (r.Path.starts_with(kHTTPChallengePrefix)) return serveHTTPChallenge(*challenges, w, r);
    redirectToHTTPS(w, r);
  };
}

}  // namespace qs::apis::autocert
