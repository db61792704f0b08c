#pragma once

// The rules a box record must satisfy: its name, capacity and status, the
// three ways to reach it (a fleet API URL, a public address, an origin
// host under the box origin domain) and its access token.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace tavix::boxmeta {

struct Box {
  std::string name, apiURL, publicIP, originHost, token;
  int64_t capacityUnits = 0;
  std::string status;
};

// The box origin domain when TAVIX_BOX_ORIGIN_DOMAIN is not set.
inline constexpr std::string_view kDefaultOriginDomain = "box.tavix.dev";

class Validator {
 public:
  // `originDomain`: the lower-case DNS domain under which every box's
  // origin host is named.
  explicit Validator(std::string originDomain);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // The error of the first rule that fails.
  [[nodiscard]] qs::Status Validate(const Box& box) const;
  [[nodiscard]] qs::Status ValidateOriginHost(std::string_view name, std::string_view host) const;
  [[nodiscard]] const std::string& originDomain() const { return domain_; }

 private:
  std::string domain_;
  std::unique_ptr<struct OriginPattern> origin_;
};

// The process's validator, over TAVIX_BOX_ORIGIN_DOMAIN (read once).
[[nodiscard]] const Validator& defaultValidator();

[[nodiscard]] qs::Status ValidateToken(std::string_view token, bool active);
[[nodiscard]] qs::Status ValidateAPIURL(std::string_view url);
[[nodiscard]] qs::Status ValidatePublicIP(std::string_view ip);
[[nodiscard]] bool validDNSName(std::string_view host);

}  // namespace tavix::boxmeta
