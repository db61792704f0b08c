#pragma once

// The validation rules every field type shares: the field id, name and
// help rules, and the small helpers that settings and value checks are
// built from.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

class FieldBase;

// A field id: a text of 1 to 100 bytes.
[[nodiscard]] std::optional<Error> DefaultFieldIdValidationRule(const Any& value);
// A field name: a text of 1 to 100 bytes of ASCII letters, digits and "_",
// none of the reserved record keys, without "_via_" in any letter case.
[[nodiscard]] std::optional<Error> DefaultFieldNameValidationRule(const Any& value);
// A help text of at most 300 bytes.
[[nodiscard]] std::optional<Error> DefaultFieldHelpValidationRule(const Any& value);
// "validation_found_via" for a text holding "_via_" in any letter case.
[[nodiscard]] std::optional<Error> checkForVia(const Any& value);

// The errors of one settings check, filed by JSON key.
class SettingsErrors {
 public:
  using Rule = validation::Check;

  // Runs the rules of one setting in order; the first failure is filed
  // under the key and the rest are skipped.
  void check(std::string_view key, std::initializer_list<Rule> rules);
  void set(std::string key, Error err) { errs_.set(std::move(key), std::move(err)); }
  // The id, name and (when given) help rules.
  void checkCommon(const FieldBase& field, const std::string* help);
  [[nodiscard]] bool empty() const { return errs_.empty(); }
  // No error, or the Errors map.
  [[nodiscard]] Status result() const;

 private:
  validation::Errors errs_;
};

// The "exceptDomains" / "onlyDomains" settings of the e-mail and URL
// fields: only one list may be set ("validation_empty") and each item must
// be a domain name ("validation_is_domain", filed under its position). The
// last label of a domain is letters only, or, with `allowPunycode`, also
// an "xn--" label.
void checkDomainLists(SettingsErrors& errs, const std::vector<std::string>& exceptDomains,
                      const std::vector<std::string>& onlyDomains, bool allowPunycode);
[[nodiscard]] bool isDomainName(std::string_view text, bool allowPunycode);
// Whether a value's domain passes those settings: with `onlyDomains` set it
// must be one of them, and it must be none of `exceptDomains` (exact
// comparison, letter case counts).
[[nodiscard]] bool isDomainAllowed(std::string_view domain, const std::vector<std::string>& exceptDomains,
                                   const std::vector<std::string>& onlyDomains);

// Whether a submitted value has no scalar form: a list or a map (a JSON
// array or object, or a form value sent more than once). The scalar fields
// (text, e-mail, URL, editor, number, bool, date, password) keep such a
// value as it is, so that their validation refuses it as an unsupported
// value type, instead of storing their zero value in its place.
[[nodiscard]] inline bool hasNoScalarForm(const Any& raw) { return raw.isList() || raw.isMap(); }
// A submitted value as a text field value: its loose text form, or the
// value itself when it has no scalar form.
[[nodiscard]] Any textFieldValue(const Any& raw);

// Shared errors.
[[nodiscard]] Error requiredError();
[[nodiscard]] Error unsupportedValueError();
// "must be no less than {{.threshold}}" / "must be no greater than
// {{.threshold}}".
[[nodiscard]] Error minThresholdError(Any threshold);
[[nodiscard]] Error maxThresholdError(Any threshold);
// Zero passes (a blank setting is not checked); otherwise the value must
// lie in [min, max].
[[nodiscard]] std::optional<Error> intInRange(int64_t value, int64_t min, int64_t max);

// The largest integer a double holds exactly: the upper bound of size
// settings.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

}  // namespace qs::core
