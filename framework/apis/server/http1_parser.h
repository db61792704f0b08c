#pragma once

// The HTTP/1 request parser: the request line and the header fields go
// straight into a router::Request, body bytes (de-chunked) into a text the
// caller drains, or nowhere while a body is skipped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/router/http.h"

namespace qs::apis::server {

enum class ParseResult { Progress, NeedMore, HeaderTooLarge, Malformed };

class RequestParser {
 public:
  // Fills `target` (which must outlive the header phase) until the header
  // is complete; later fields (chunked trailers) are dropped.
  RequestParser(router::Request& target, size_t headerLimit);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from the start of `data`; `consumed` tells how much was used.
  // The header needs to be whole in `data` (NeedMore until it is).
  [[nodiscard]] ParseResult feed(std::string_view data, size_t& consumed);
  // Where body bytes go; null drops them.
  void setBodyOut(std::string* out);

  [[nodiscard]] bool headerDone() const;
  [[nodiscard]] bool done() const;
  // 10 or 11 (the major version times ten plus the minor).
  [[nodiscard]] int version() const;
  [[nodiscard]] bool keepAlive() const;
  [[nodiscard]] bool chunked() const;
  [[nodiscard]] std::optional<uint64_t> contentLength() const;
  // What was wrong, after Malformed.
  [[nodiscard]] const std::string& errorText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::apis::server
