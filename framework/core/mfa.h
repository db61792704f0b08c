#pragma once

// A first passed sign-in factor that waits for a second one.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/auth_system_record.h"

namespace qs::core {

inline constexpr std::string_view kMFAsCollectionName = "_mfas";

class MFA final : public AuthSystemRecord {
 public:
  explicit MFA(RecordPtr record);

  // The auth method that passed first ("password", "otp" or "oauth2").
  [[nodiscard]] std::string Method() const { return GetString("method"); }
  void SetMethod(std::string_view method) { Set("method", Any(std::string(method))); }

  // Whether more than `maxElapsed` has passed since the record was created.
  [[nodiscard]] bool HasExpired(std::chrono::nanoseconds maxElapsed) const {
    return createdLongerAgoThan(maxElapsed);
  }
};

// A new, unsaved MFA record.
[[nodiscard]] std::shared_ptr<MFA> NewMFA(App& app);

}  // namespace qs::core
