/*
 * Stores an e-mail address as text and checks it in order: type, emptiness, form, then domain. The
 * domain lists are consulted only once the address is known to be well formed. The settings check
 * covers the two domain lists together, as they depend on each other.
 */
#include "framework/core/field_email.h"

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/validation/rules.h"

namespace qs::core {

std::string EmailField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Any> EmailField::PrepareValue(const Record&, const Any& raw) const { return textFieldValue(raw); }

Status EmailField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  const std::string* v = raw.ifString();
  if (!v) return fail(unsupportedValueError());
  // An empty optional address must return here, because the form check below would refuse it.
  if (v->empty()) {
    if (Required) return fail(requiredError());
    return ok();
  }
  if (!validation::isValidEmail(*v)) {
    return fail(validation::newError("validation_is_email", "must be a valid email address"));
  }
  // The last '@' starts the domain, since a quoted local part may contain one itself:
  // "a@b"@example.com gives example.com. The view points into the string held by raw, so no copy
  // is made.
  const std::string_view domain = std::string_view(*v).substr(v->rfind('@') + 1);
  if (!isDomainAllowed(domain, ExceptDomains, OnlyDomains)) {
    return fail(validation::newError("validation_email_domain_not_allowed", "Email domain is not allowed"));
  }
  return ok();
}

Status EmailField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  checkDomainLists(errs, ExceptDomains, OnlyDomains, true);
  return errs.result();
}

Any::Map EmailField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("exceptDomains", stringListToAny(ExceptDomains));
  out.insert_or_assign("onlyDomains", stringListToAny(OnlyDomains));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status EmailField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("exceptDomains", ExceptDomains));
  QS_TRY(in.read("onlyDomains", OnlyDomains));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr EmailField::Clone() const { return std::make_shared<EmailField>(*this); }

}  // namespace qs::core
