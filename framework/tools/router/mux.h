#pragma once

// The request multiplexer: patterns registered with their handlers, and
// the dispatch of each request to the most specific matching one.
//
// A pattern is "[METHOD ][HOST]/PATH":
// - the method, when given, matches only that exact method text (GET
//   also serves HEAD); a pattern with a method beats the same path
//   without one;
// - a host, when given, matches only requests for it and beats the same
//   pattern without a host;
// - "{name}" matches one path segment, "{name...}" as the last segment
//   the rest of the path, "{$}" as the last segment only the trailing
//   slash; a path ending in "/" matches every path below it ("/" alone
//   matches every request);
// - the values matched by named wildcards are put into the request's
//   PathValues.
// Among matching patterns the most specific wins: at each segment a
// literal beats "{name}", which beats "{name...}". Two patterns that can
// match the same request with neither more specific (or that are the
// same) conflict, and the later registration fails; so does a malformed
// pattern.
//
// Requests are served on their cleaned path: a path with "." or ".."
// elements or repeated slashes is redirected (301) to its clean form, and
// a path that only a subtree pattern would match with a trailing slash
// added ("/docs" for "/docs/") is redirected to it. A path that no
// pattern matches gets 405 (with "Allow") when patterns for other methods
// match it, else 404, both as short plain texts.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace qs::router {

// What serves a request.
using HTTPHandler = std::function<void(ResponseWriter&, Request&)>;

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a handler; fails for a malformed pattern, a pattern that
  // conflicts with one registered before, or an empty handler. Not safe
  // to call while requests are served.
  [[nodiscard]] Status Handle(std::string_view pattern, HTTPHandler handler);

  // Dispatches one request. Safe to call from many threads at once.
  void ServeHTTP(ResponseWriter& writer, Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::router
