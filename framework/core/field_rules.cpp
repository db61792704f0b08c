/*
 * Checks field settings and values with small rules that return an empty optional on success and
 * an Error on failure. A settings check gathers these results in a SettingsErrors under their JSON
 * keys, and the gathered errors become one Status at the end. The domain and threshold helpers
 * build on the same error shapes. Nothing here keeps state between calls except the two compiled
 * domain patterns.
 */
#include "framework/core/field_rules.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "framework/core/field_base.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// Compared exactly by the name rule, so "expand" is refused while "Expand" passes.
constexpr std::array<std::string_view, 7> kReservedFieldNames = {"null", "true", "false", "_rowid_",
                                                                 "collectionId", "collectionName", "expand"};


}  // namespace

Error requiredError() { return validation::newError("validation_required", "cannot be blank"); }
Error unsupportedValueError() { return validation::unsupportedValueType(); }

Any textFieldValue(const Any& raw) { return hasNoScalarForm(raw) ? raw : Any(cast::ToString(raw)); }

// The parameter key must stay "threshold", since the message refers to it by that name. Taking an
// Any lets callers pass bounds of different types.
Error minThresholdError(Any threshold) {
  return validation::newError("validation_min_greater_equal_than_required", "must be no less than {{.threshold}}",
                              {{"threshold", std::move(threshold)}});
}

Error maxThresholdError(Any threshold) {
  return validation::newError("validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
                              {{"threshold", std::move(threshold)}});
}

// Zero returns before the bounds are looked at, so it passes even when min is above zero. Both
// bounds are inclusive: with min 0 and max 2, the value 2 passes, 3 gets the max error and -1 the
// min error.
std::optional<Error> intInRange(int64_t value, int64_t min, int64_t max) {
  if (value == 0) return std::nullopt;
  if (value < min) return minThresholdError(Any(min));
  if (value > max) return maxThresholdError(Any(max));
  return std::nullopt;
}

// A value that is not a text passes, so a caller that needs a text must check the type itself. The
// text is lowered before the search, which catches "author_Via_post"; "author_via" passes because
// the closing underscore is missing.
std::optional<Error> checkForVia(const Any& value) {
  const std::string* text = value.ifString();
  if (!text) return std::nullopt;
  if (textfmt::toLowerAscii(*text).find("_via_") == std::string::npos) return std::nullopt;
  return validation::newError("validation_found_via", "The value cannot contain \"_via_\".");
}

std::optional<Error> DefaultFieldIdValidationRule(const Any& value) {
  // The type comes first, so a number is reported as an unsupported type and not as a blank or
  // badly sized text.
  if (!value.isString()) return unsupportedValueError();
  if (auto e = validation::required(value)) return e;
  return validation::length(value, 1, 100);
}

// The order decides which error is reported: an empty name stops at the required rule and never
// reaches the pattern, and the reserved list is searched only for names that already match the
// pattern.
std::optional<Error> DefaultFieldNameValidationRule(const Any& value) {
  if (!value.isString()) return unsupportedValueError();
  if (auto e = validation::required(value)) return e;
  if (auto e = validation::length(value, 1, 100)) return e;
  if (auto e = validation::match(value, R"(^\w+$)")) return e;
  for (std::string_view reserved : kReservedFieldNames) {
    if (value.asString() == reserved) return validation::newError("validation_not_in_invalid", "must not be in list");
  }
  return checkForVia(value);
}

std::optional<Error> DefaultFieldHelpValidationRule(const Any& value) {
  if (!value.isString()) return unsupportedValueError();
  // There is no required rule here, and the length rule lets an empty text through, so a blank
  // help passes although the minimum is 1.
  return validation::length(value, 1, 300);
}

void SettingsErrors::check(std::string_view key, std::initializer_list<Rule> rules) {
  validation::setIf(errs_, std::string(key), validation::firstFailure(rules));
}

// The rules capture by reference and run before check returns, so the field and the help text need
// to live only for this call. A null help skips that key.
void SettingsErrors::checkCommon(const FieldBase& field, const std::string* help) {
  check("id", {[&] { return DefaultFieldIdValidationRule(Any(field.Id)); }});
  check("name", {[&] { return DefaultFieldNameValidationRule(Any(field.Name)); }});
  if (help) check("help", {[&] { return DefaultFieldHelpValidationRule(Any(*help)); }});
}

// A label before a dot has at most 63 bytes (one, up to 61, one) and neither starts nor ends with
// a hyphen. At least one dot is required, so "localhost" fails.
bool isDomainName(std::string_view text, bool allowPunycode) {
  if (text.empty() || text.size() > 255) return false;
  // Static, so each pattern is compiled once and then reused by later calls.
  static const RE2 punycode(R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-zA-Z]{1,63}|xn--[a-z0-9]{1,59})$)");
  static const RE2 plain(R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-z0-9])?\.)+[a-zA-Z]{1,63}$)");
  return RE2::FullMatch(text, allowPunycode ? punycode : plain);
}

namespace {

std::optional<Error> eachDomain(const std::vector<std::string>& items, bool allowPunycode) {
  validation::Errors errs;
  for (size_t i = 0; i < items.size(); ++i) {
    // Empty items are skipped but still counted: for {"", "bad"} the error is filed under "1".
    if (items[i].empty() || isDomainName(items[i], allowPunycode)) continue;
    errs.set(std::to_string(i), validation::newError("validation_is_domain", "must be a valid domain"));
  }
  return errs.toError();
}

Error mustBeBlank() { return validation::newError("validation_empty", "must be blank"); }

}  // namespace

// When both lists are filled, both keys get the blank error and no item is checked.
void checkDomainLists(SettingsErrors& errs, const std::vector<std::string>& exceptDomains,
                      const std::vector<std::string>& onlyDomains, bool allowPunycode) {
  errs.check("exceptDomains", {[&]() -> std::optional<Error> {
               if (!onlyDomains.empty() && !exceptDomains.empty()) return mustBeBlank();
               return eachDomain(exceptDomains, allowPunycode);
             }});
  errs.check("onlyDomains", {[&]() -> std::optional<Error> {
               if (!exceptDomains.empty() && !onlyDomains.empty()) return mustBeBlank();
               return eachDomain(onlyDomains, allowPunycode);
             }});
}

bool isDomainAllowed(std::string_view domain, const std::vector<std::string>& exceptDomains,
                     const std::vector<std::string>& onlyDomains) {
  const auto listed = [domain](const std::vector<std::string>& items) {
    return std::find(items.begin(), items.end(), domain) != items.end();
  };
  // An empty onlyDomains sets no limit. A domain found in both lists passes this line and is
  // refused by the next one.
  if (!onlyDomains.empty() && !listed(onlyDomains)) return false;
  return !listed(exceptDomains);
}

Status SettingsErrors::result() const { return validation::toStatus(errs_); }

}  // namespace qs::core
