#pragma once

// An HTTP cookie as a response sets it, and its "Set-Cookie" line.

#include <chrono>
#include <optional>
#include <string>

namespace qs::router {

enum class SameSiteMode {
  Unset,    // no attribute
  Default,  // the browser's default: also no attribute
  Lax,
  Strict,
  None,
};

struct Cookie {
  std::string Name{};
  std::string Value{};
  // Writes the value in double quotes even when it needs none.
  bool Quoted = false;
  std::string Path{};
  std::string Domain{};
  // Written only from the year 1601 on (earlier dates mean "unset").
  std::optional<std::chrono::system_clock::time_point> Expires{};
  // > 0: "Max-Age=N"; < 0: "Max-Age=0" (delete now); 0: no attribute.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = SameSiteMode::Unset;
  bool Partitioned = false;

  // The "Set-Cookie" value; "" for a name that is empty or not a token.
  // Bytes a value or path may not hold are dropped; a domain that is
  // neither a host name nor an IPv4 address is left out.
  [[nodiscard]] std::string String() const;
};

}  // namespace qs::router
