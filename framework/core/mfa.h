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

// Takes the stored MFA record `id` for the one sign-in it completes: read
// again and deleted in one write transaction, as ClaimOTP does. Null when
// it was no longer stored.
[[nodiscard]] Result<std::shared_ptr<MFA>> ClaimMFA(App& app, std::string_view id);

}  // namespace qs::core
