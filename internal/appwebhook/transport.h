#pragma once

// Where outbound webhooks may go and how one is sent. A destination is
// checked when its subscription is loaded and again before each send, and
// the address actually connected to is checked once more after name
// resolution, so a subscriber cannot aim the server at its own network.
// Local development may post plain HTTP, to loopback only; a hosted server
// posts HTTPS only and never to loopback.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/errors/error.h"

struct sockaddr;

namespace tavix::appwebhook {

// The outcome of one send. retryAfter < 0 marks a failure that must not be
// retried; 0 means the destination gave no advice.
struct DeliveryResult {
  int status = 0;
  std::string body;
  std::optional<qs::Error> err;
  std::chrono::nanoseconds retryAfter{0};

  [[nodiscard]] std::string ErrorMessage() const;
};

inline constexpr std::chrono::nanoseconds kNoRetry{-1};
inline constexpr size_t kMaxAnswerBytes = 65536;

[[nodiscard]] qs::Status validateDestinationURL(std::string_view url, bool hosted);
[[nodiscard]] bool isExplicitLoopbackHost(std::string_view host);
// True for invalid and non-global-unicast addresses (every IPv6 address
// outside 2000::/3) and for every address inside a blocked prefix;
// IPv4-mapped IPv6 is judged as its IPv4 address. The one guard of every
// outbound request the server makes for a tenant: webhook deliveries and
// function fetches.
[[nodiscard]] bool blockedDestinationIP(std::string_view address);
// The same judgement of the address a socket is about to connect to; a
// family other than IPv4 and IPv6 is blocked.
[[nodiscard]] bool blockedDestinationSocket(const sockaddr* address);
[[nodiscard]] std::chrono::nanoseconds parseRetryAfter(std::string_view value,
                                                       std::chrono::system_clock::time_point now);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// How one send runs; tests pin host names to addresses instead of asking
// the system resolver ("host:port:address", as the client library reads it).
struct SendOptions {
  bool hosted = false;
  std::vector<std::string> pinnedAddresses;
};

// Sends with the hosted flag read from the environment.
[[nodiscard]] DeliveryResult sendWebhook(std::string_view url, std::string_view body, const HeaderPairs& headers);
[[nodiscard]] DeliveryResult sendWebhookWith(std::string_view url, std::string_view body, const HeaderPairs& headers,
                                             const SendOptions& options);

}  // namespace tavix::appwebhook
