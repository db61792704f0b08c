#pragma once

// The HTTP client of the providers (over libcurl): one request, one whole
// answer, under a call context. Every request is bounded in time: by the
// context's deadline when it has one, and never longer than
// kDefaultRequestTimeout; connecting is bounded by kConnectTimeout. Only
// http and https are spoken, redirects are followed (at most 10, never to
// another scheme), compressed answers are decoded, and an answer body
// larger than the request's limit fails instead of being cut.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::auth {

// The deadline and cancellation of a provider's calls. The background
// context has neither (the per-request time limit still applies).
struct CallContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;

  [[nodiscard]] static CallContext background() { return {}; }
  [[nodiscard]] static CallContext withTimeout(std::chrono::milliseconds timeout) {
    return CallContext{std::chrono::steady_clock::now() + timeout, {}};
  }
  // ErrCanceled once stopped, ErrDeadlineExceeded once past the deadline.
  [[nodiscard]] Status check() const;
};

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr size_t kDefaultMaxBodyBytes = 8u << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final answer, names as sent
  std::string body;

  // The first value of the header (names compared without letter case), or "".
  [[nodiscard]] std::string header(std::string_view name) const;
};

// Sends the request and reads the whole answer. Transport failures, an
// over-long body, cancellation (ErrCanceled) and the deadline
// (ErrDeadlineExceeded) are errors; any HTTP status is an answer.
[[nodiscard]] Result<HttpResponse> sendHttp(const CallContext& ctx, const HttpRequest& req);

}  // namespace qs::auth
