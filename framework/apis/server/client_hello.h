#pragma once

// Reading the TLS ClientHello off the first records of a connection, before
// any TLS library sees them, to learn the server name and the application
// protocols the client asks for: the certificate is chosen from them.

#include <cstddef>
#include <string_view>

#include "framework/apis/server/server.h"

namespace qs::apis::server {

enum class HelloStatus { Complete, NeedMore, Malformed };

struct HelloParse {
  HelloStatus status = HelloStatus::NeedMore;
  ClientHello hello;
};

// The largest hello accepted (all its records together).
inline constexpr size_t kMaxClientHelloBytes = 64 * 1024;

// Parses the records at the start of `data` (a prefix of the connection).
[[nodiscard]] HelloParse parseClientHello(std::string_view data);

}  // namespace qs::apis::server
