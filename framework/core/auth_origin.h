#pragma once

// A device an auth record has signed in from.

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/auth_system_record.h"

namespace qs::core {

inline constexpr std::string_view kAuthOriginsCollectionName = "_authOrigins";

class AuthOrigin final : public AuthSystemRecord {
 public:
  explicit AuthOrigin(RecordPtr record);

  [[nodiscard]] std::string Fingerprint() const { return GetString("fingerprint"); }
  void SetFingerprint(std::string_view fingerprint) { Set("fingerprint", Any(std::string(fingerprint))); }
};

// A new, unsaved auth origin.
[[nodiscard]] std::shared_ptr<AuthOrigin> NewAuthOrigin(App& app);

}  // namespace qs::core
