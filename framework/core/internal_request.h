#pragma once

// One request of a batch: what a client asks the server to run as a
// sub-request.

#include <map>
#include <string>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

// The longest URL a batch item may carry, in bytes.
inline constexpr size_t kInternalRequestMaxURLLength = 2000;

struct InternalRequest {
  Any::Map Body;                               // "body"
  std::map<std::string, std::string> Headers;  // "headers"
  std::string Method;                          // "method"
  std::string URL;                             // "url"

  // A validation error map keyed "method" and "url" (the first failing
  // rule of each): both required, the method one of GET, POST, PUT, PATCH,
  // DELETE exactly as written, the URL at most 2000 bytes. Body and
  // headers are not checked.
  [[nodiscard]] Status Validate() const;
};

}  // namespace qs::core
