#pragma once

// The request-target of a request line or an HTTP/2 ":path": split into
// the decoded path and the raw query, with the host of an absolute target.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::apis::server {

struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without "?"
  std::string host;      // of an absolute or authority target; "" otherwise
};

// Origin form ("/a%20b?x=1"), absolute form ("http://host/a?x"), "*", and
// the authority form ("host:443") when `isConnect`. An error for anything
// else and for a malformed percent escape in the path.
[[nodiscard]] Result<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect);

// Whether a Host header value holds only the bytes a host (with port) may.
[[nodiscard]] bool validHostHeader(std::string_view host);

}  // namespace qs::apis::server
