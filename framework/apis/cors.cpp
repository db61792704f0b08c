/*
 * Turns a CORSConfig into a middleware that adds cross-origin headers and answers preflight
 * requests. CORS() does the configuration work once: it fills in defaults, compiles the origin
 * patterns and joins the header lists into one CorsState. The returned closure shares that state
 * as const, so requests only read it. For a request with an Origin, handle() asks allowedOrigin()
 * for the header value, and an empty value means refused. OPTIONS requests then end here with 204,
 * while others go on through e.Next().
 */
#include "framework/apis/cors.h"

#include <memory>
#include <utility>

#include <re2/re2.h>

#include "framework/tools/routine/plain_log.h"

namespace qs::apis {

namespace {

// Bounds the whole origin, scheme included, for compiled patterns only; exact and subdomain
// entries are compared before this limit is checked.
constexpr size_t kOriginPatternMaxBytes = 261;
constexpr size_t kSubdomainMaxBytes = 253;

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // Testing the output rather than the index means leading empty items leave no comma: {"", "A"}
    // gives "A".
    if (!out.empty()) out.push_back(',');
    out += item;
  }
  return out;
}

// "*" matches any run of characters and "?" one character; everything
// else literally, the whole origin.
std::unique_ptr<RE2> compileOriginPattern(const std::string& origin) {
  const std::string quoted = RE2::QuoteMeta(origin);
  std::string pattern = "^";
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && (quoted[i + 1] == '*' || quoted[i + 1] == '?')) {
      pattern += quoted[i + 1] == '*' ? ".*" : ".";
      ++i;
    } else {
      pattern.push_back(quoted[i]);
    }
  }
  pattern += "$";
  RE2::Options options;
  // RE2's own logging is off because the failure is reported below.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    routine::plainLog("invalid AllowOrigins pattern " + pattern);
    // A null result makes CORS() leave the pattern out; the entry stays in AllowOrigins and can
    // still match as plain text.
    return nullptr;
  }
  return re;
}

struct CorsState {
  CORSConfig config;
  // Holds no null entries and may be shorter than AllowOrigins, so indexes of the two do not
  // correspond.
  std::vector<std::unique_ptr<RE2>> patterns;
  std::string allowMethods;
  std::string allowHeaders;
  std::string exposeHeaders;
  std::string maxAge;

  // The Access-Control-Allow-Origin value for `origin`, "" when it is not
  // allowed.
  [[nodiscard]] Result<std::string> allowedOrigin(std::string_view origin) const {
    if (config.AllowOriginFunc) {
      QS_ASSIGN_OR_RETURN(bool allowed, config.AllowOriginFunc(origin));
      return allowed ? std::string(origin) : std::string();
    }
    for (const auto& entry : config.AllowOrigins) {
      if (entry == "*") {
        // Browsers refuse "*" for requests with credentials, so such requests work only when the
        // origin itself is echoed.
        if (config.AllowCredentials && config.UnsafeWildcardOriginWithAllowCredentials) return std::string(origin);
        return std::string("*");
      }
      if (entry == origin || matchSubdomain(origin, entry)) return std::string(origin);
    }
    // An origin such as "null" has no "://" and therefore cannot match a compiled pattern.
    if (origin.size() <= kOriginPatternMaxBytes && origin.find("://") != std::string_view::npos) {
      for (const auto& re : patterns) {
        if (RE2::FullMatch(origin, *re)) return std::string(origin);
      }
    }
    return std::string();
  }

  [[nodiscard]] Status handle(core::RequestEvent& e) const {
    auto& header = e.Response->ResponseHeader();
    // Added before any decision, so that caches also keep answers without CORS headers apart by
    // origin.
    header.Add("Vary", "Origin");
    const bool preflight = e.Request->Method == "OPTIONS";
    const std::string origin = e.Request->Headers.Get("Origin");
    if (origin.empty()) {
      if (preflight) return e.NoContent(204);
      return e.Next();
    }

    QS_ASSIGN_OR_RETURN(std::string allowOrigin, allowedOrigin(origin));
    if (allowOrigin.empty()) {
      if (preflight) return e.NoContent(204);
      // A refused origin is no error: the route still runs, and the missing headers make the
      // browser withhold the answer from the calling page.
      return e.Next();
    }

    // Headers must be set before e.Next(), because a later handler may already send the response.
    header.Set("Access-Control-Allow-Origin", allowOrigin);
    if (config.AllowCredentials) header.Set("Access-Control-Allow-Credentials", "true");

    if (!preflight) {
      if (!exposeHeaders.empty()) header.Set("Access-Control-Expose-Headers", exposeHeaders);
      return e.Next();
    }

    header.Add("Vary", "Access-Control-Request-Method");
    header.Add("Vary", "Access-Control-Request-Headers");
    header.Set("Access-Control-Allow-Methods", allowMethods);
    if (!allowHeaders.empty()) {
      header.Set("Access-Control-Allow-Headers", allowHeaders);
    } else if (std::string requested = e.Request->Headers.Get("Access-Control-Request-Headers");
               !requested.empty()) {
      header.Set("Access-Control-Allow-Headers", std::move(requested));
    }
    // A negative MaxAge passes this test and is sent as "0", the text CORS() prepared; zero sends
    // no header.
    if (config.MaxAge != 0) header.Set("Access-Control-Max-Age", maxAge);
    return e.NoContent(204);
  }
};

}  // namespace

bool matchScheme(std::string_view origin, std::string_view pattern) {
  // Without a ":" find() gives npos and substr() keeps the whole text, so "a.d" and "*.d" compare
  // as different schemes.
  return origin.substr(0, origin.find(':')) == pattern.substr(0, pattern.find(':'));
}

bool matchSubdomain(std::string_view origin, std::string_view pattern) {
  if (!matchScheme(origin, pattern)) return false;
  const size_t originSep = origin.find("://");
  const size_t patternSep = pattern.find("://");
  if (originSep == std::string_view::npos || patternSep == std::string_view::npos) return false;
  std::string_view originHost = origin.substr(originSep + 3);
  std::string_view patternHost = pattern.substr(patternSep + 3);
  if (originHost.size() > kSubdomainMaxBytes) return false;

  // Labels from the last one back.
  while (true) {
    // Both sides can be used up together, as with ".d" against ".d"; without a "*" reached, that
    // is no match.
    if (originHost.empty() && patternHost.empty()) return false;
    const size_t pDot = patternHost.rfind('.');
    const size_t oDot = originHost.rfind('.');
    const std::string_view pLabel = pDot == std::string_view::npos ? patternHost : patternHost.substr(pDot + 1);
    const std::string_view oLabel = oDot == std::string_view::npos ? originHost : originHost.substr(oDot + 1);
    if (pLabel == "*") return true;
    if (pLabel != oLabel) return false;
    // Running out of labels on either side is no match.
    if (pDot == std::string_view::npos || oDot == std::string_view::npos) return false;
    patternHost = patternHost.substr(0, pDot);
    originHost = originHost.substr(0, oDot);
  }
}

Middleware CORS(CORSConfig config) {
  if (config.AllowOrigins.empty()) config.AllowOrigins = {"*"};
  if (config.AllowMethods.empty()) config.AllowMethods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  auto state = std::make_shared<CorsState>();
  for (const auto& origin : config.AllowOrigins) {
    // allowedOrigin() answers "*" itself, so it needs no regex.
    if (origin == "*") continue;
    if (auto re = compileOriginPattern(origin)) state->patterns.push_back(std::move(re));
  }
  state->allowMethods = joinComma(config.AllowMethods);
  state->allowHeaders = joinComma(config.AllowHeaders);
  state->exposeHeaders = joinComma(config.ExposeHeaders);
  state->maxAge = config.MaxAge > 0 ? std::to_string(config.MaxAge) : std::string("0");
  // Moved last, since the lines above still read from config.
  state->config = std::move(config);
  // CorsState holds unique_ptrs and cannot be copied; the shared pointer keeps the closure
  // copyable and the state alive with it.
  return Middleware{[state = std::shared_ptr<const CorsState>(std::move(state))](core::RequestEvent& e) {
                      return state->handle(e);
                    },
                    std::string(kCorsMiddlewareId), kCorsMiddlewarePriority};
}

}  // namespace qs::apis
