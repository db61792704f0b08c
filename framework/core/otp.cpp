/*
 * Wraps a record of the OTP collection and forwards password calls to it; when there is no record,
 * setting does nothing and validating returns false.
 */
#include "framework/core/otp.h"

namespace qs::core {

OTP::OTP(RecordPtr record)
    : AuthSystemRecord(std::move(record), kOTPsCollectionName, "missing or invalid otp ProxyRecord") {}

void OTP::SetPassword(std::string_view code) {
  if (RecordPtr r = ProxyRecord()) r->SetPassword(code);
}

bool OTP::ValidatePassword(std::string_view code) const {
  RecordPtr r = ProxyRecord();
  return r && r->ValidatePassword(code);
}

std::shared_ptr<OTP> NewOTP(App& app) { return std::make_shared<OTP>(newAuthSystemRecord(app, kOTPsCollectionName)); }

}  // namespace qs::core
