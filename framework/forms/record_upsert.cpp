#include "framework/forms/record_upsert.h"

#include <optional>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/field_password.h"
#include "framework/core/field_rules.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::forms {

namespace record_upsert_detail {

// A password input as text (numbers in decimal); lists, maps and other
// values that have no text form count as empty.
std::string passwordText(const Any& value) { return cast::ToString(value); }

// The stored (loaded) value of a key, null when the record never had one.
Any storedValue(const core::Record& record, std::string_view key) {
  const Any::Map& original = record.originalData();
  auto it = original.find(key);
  return it == original.end() ? Any() : it->second;
}

}  // namespace record_upsert_detail

RecordUpsert::RecordUpsert(core::AppPtr app, core::RecordPtr record)
    : app_(std::move(app)), record_(std::move(record)) {}

RecordUpsert NewRecordUpsert(core::AppPtr app, core::RecordPtr record) {
  return RecordUpsert(std::move(app), std::move(record));
}

void RecordUpsert::GrantManagerAccess() {
  if (access_ == Access::Default) access_ = Access::Manager;
}

void RecordUpsert::Load(const Any::Map& data) {
  if (!record_) return;
  const bool isAuth = record_->Collection()->IsAuth();

  for (const auto& [key, value] : data) {
    if (key == "expand") continue;
    if (isAuth) {
      if (key == "passwordConfirm") {
        passwordConfirm_ = record_upsert_detail::passwordText(value);
        continue;
      }
      if (key == "oldPassword") {
        oldPassword_ = record_upsert_detail::passwordText(value);
        continue;
      }
      if (key == "password") password_ = record_upsert_detail::passwordText(value);  // and on to the record
    }

    const core::Field* field = record_->SetIfFieldExists(key, value);
    if (!field || access_ == Access::Superuser || !field->GetHidden()) continue;
    const std::string name = field->GetName();
    // The auth password is hidden from every export, yet clients set it.
    if (isAuth && name == "password") continue;
    // Only superusers write hidden fields: put the stored value back.
    record_->SetRaw(name, record_upsert_detail::storedValue(*record_, name));
  }
}

bool RecordUpsert::passwordRulesApply() const {
  const core::PasswordFieldValuePtr value = core::passwordValueFromAny(record_->GetRaw("password"));
  if (!value) return true;
  if (value->Plain.empty()) {
    // A new record that already carries a hash got it from other code.
    return !(record_->IsNew() && !value->Hash.empty());
  }
  // A plain text other than the submitted one was set after Load (for
  // instance by a hook handler).
  return value->Plain == password_;
}

Status RecordUpsert::validateFormFields() const {
  if (!record_->Collection()->IsAuth()) return ok();

  const bool rulesOn = passwordRulesApply();
  const bool isNew = record_->IsNew();
  const bool manager = HasManageAccess();
  const Any password(password_);
  const Any passwordConfirm(passwordConfirm_);
  const Any oldPassword(oldPassword_);
  using Failure = std::optional<Error>;

  validation::Errors errs;
  if (!isNew && !manager) {
    const Any stored = record_upsert_detail::storedValue(*record_, "email");
    validation::setIf(errs, "email", validators::Equal(stored)(record_->Get("email")));
  }
  if (!manager) {
    const Any stored = record_upsert_detail::storedValue(*record_, "verified");
    validation::setIf(errs, "verified", validators::Equal(stored)(record_->Get("verified")));
  }
  if (rulesOn && (isNew || !passwordConfirm_.empty() || !oldPassword_.empty())) {
    // A list or a map the record kept for its field to refuse is no
    // missing password.
    const bool unsupported = core::hasNoScalarForm(record_->GetRaw("password"));
    validation::setIf(errs, "password", unsupported ? core::unsupportedValueError() : validation::required(password));
  }
  if (rulesOn) {
    const bool confirmRequired = isNew || !password_.empty() || !oldPassword_.empty();
    validation::setIf(errs, "passwordConfirm",
                      validation::firstFailure({
                          [&]() -> Failure { return confirmRequired ? validation::required(passwordConfirm) : Failure(); },
                          [&]() -> Failure { return validators::Equal(password)(passwordConfirm); },
                      }));
  }
  if (rulesOn && !isNew && !manager && (!password_.empty() || !passwordConfirm_.empty())) {
    validation::setIf(errs, "oldPassword",
                      validation::firstFailure({
                          [&]() -> Failure { return validation::required(oldPassword); },
                          [&]() -> Failure {
                            // Against the hash stored before this request:
                            // the new password is already in the record.
                            if (record_->Original()->ValidatePassword(oldPassword_)) return Failure();
                            return validation::newError("validation_invalid_old_password",
                                                        "Missing or invalid old password.");
                          },
                      }));
  }
  return validation::toStatus(errs);
}

Status RecordUpsert::Submit() {
  if (!app_) return fail("missing app");
  if (!record_) return fail("missing record");
  QS_TRY(validateFormFields());
  return app_->SaveWithContext(ctx_, record_);
}

}  // namespace qs::forms
