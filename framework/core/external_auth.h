#pragma once

// A link between an auth record and its account at an OAuth2 provider.

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/auth_system_record.h"

namespace qs::core {

inline constexpr std::string_view kExternalAuthsCollectionName = "_externalAuths";

class ExternalAuth final : public AuthSystemRecord {
 public:
  explicit ExternalAuth(RecordPtr record);

  [[nodiscard]] std::string Provider() const { return GetString("provider"); }
  void SetProvider(std::string_view provider) { Set("provider", Any(std::string(provider))); }
  [[nodiscard]] std::string ProviderId() const { return GetString("providerId"); }
  void SetProviderId(std::string_view providerId) { Set("providerId", Any(std::string(providerId))); }
};

// A new, unsaved external auth.
[[nodiscard]] std::shared_ptr<ExternalAuth> NewExternalAuth(App& app);

}  // namespace qs::core
