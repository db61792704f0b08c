#pragma once

// The mails sent to the users of auth collections: verification, password
// reset, e-mail change confirmation, one-time password and new-device alert.
// Each is built from its collection's template and the settings, then passes
// the app's tagged mailer hook of its kind, whose last step sends it with a
// fresh mail client. The caller's thread blocks until the client answered.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class App;
class Record;
using RecordPtr = std::shared_ptr<Record>;

// To the record's e-mail, with a new verification token as {TOKEN}.
[[nodiscard]] Status SendRecordVerification(App& app, const RecordPtr& authRecord);
// To the record's e-mail, with a new password-reset token as {TOKEN}.
[[nodiscard]] Status SendRecordPasswordReset(App& app, const RecordPtr& authRecord);
// To the new address (not the current one), with a new e-mail-change
// token for it as {TOKEN}.
[[nodiscard]] Status SendRecordChangeEmail(App& app, const RecordPtr& authRecord, std::string_view newEmail);
// To the record's e-mail, with {OTP_ID} and {OTP}. After a successful send
// the OTP record remembers the first recipient; failing to do so is only
// logged.
[[nodiscard]] Status SendRecordOTP(App& app, const RecordPtr& authRecord, std::string_view otpId,
                                   std::string_view pass);
// To the record's e-mail, with the alert text as {ALERT_INFO}.
[[nodiscard]] Status SendRecordAuthAlert(App& app, const RecordPtr& authRecord, std::string_view info);

// The subject and the laid-out HTML of a template for the record. The
// given placeholders win over {APP_NAME}, {APP_URL} and the record's
// {RECORD:<field>} values (every field that is not hidden).
[[nodiscard]] Result<std::pair<std::string, std::string>> resolveEmailTemplate(App& app, const Record& authRecord,
                                                                               std::string_view subject,
                                                                               std::string_view body,
                                                                               Any::Map placeholders = {});

// Sends one of the record mails with dummy data to a chosen address.
struct TestEmailSend {
  std::shared_ptr<App> app;
  std::string Email;
  // "verification", "password-reset", "email-change", "otp" or "login-alert".
  std::string Template;
  // Id or name of an auth collection; the superusers when empty.
  std::string Collection;

  [[nodiscard]] Status Validate() const;
  // Validates, then sends.
  [[nodiscard]] Status Submit() const;
};

}  // namespace qs::core
