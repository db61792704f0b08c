#pragma once

// A one-time code that was issued for an auth record. The code is kept as
// a password hash; the plain code never stays in the record.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/auth_system_record.h"

namespace qs::core {

inline constexpr std::string_view kOTPsCollectionName = "_otps";

class OTP final : public AuthSystemRecord {
 public:
  explicit OTP(RecordPtr record);

  // The address the code was mailed to ("" until the mail went out).
  [[nodiscard]] std::string SentTo() const { return GetString("sentTo"); }
  void SetSentTo(std::string_view address) { Set("sentTo", Any(std::string(address))); }

  // The code, hashed when set and checked against the stored hash.
  void SetPassword(std::string_view code);
  [[nodiscard]] bool ValidatePassword(std::string_view code) const;

  // Whether more than `maxElapsed` has passed since the record was created.
  [[nodiscard]] bool HasExpired(std::chrono::nanoseconds maxElapsed) const {
    return createdLongerAgoThan(maxElapsed);
  }
};

// A new, unsaved OTP record.
[[nodiscard]] std::shared_ptr<OTP> NewOTP(App& app);

// Takes the stored OTP `id` for one sign-in. In one write transaction (the
// app's own when it is bound to one) it reads the OTP again on the writer,
// deletes it through the delete chain and runs `alsoInTx` with that copy;
// when `alsoInTx` fails, nothing of it is kept. Null when the OTP was no
// longer stored: another sign-in took it first, and only one can.
[[nodiscard]] Result<std::shared_ptr<OTP>> ClaimOTP(
    App& app, std::string_view id, const std::function<Status(App& txApp, const OTP& claimed)>& alsoInTx = {});

}  // namespace qs::core
