#pragma once

// The validation library's error values. A failed rule is a RuleError: a
// code ("validation_..."), a message template with "{{.name}}" placeholders
// and the parameters that fill them. A structure is checked key by key into
// an Errors map whose values are rule errors, nested maps (members, list
// items keyed by their decimal index) or any other error. Both travel as
// qs::Error details, so they pass through every layer like other errors and
// are found again with qs::as<>.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::validation {

class RuleError final : public ErrorDetail {
 public:
  RuleError(std::string code, std::string message, Any::Map params = {})
      : code_(std::move(code)), message_(std::move(message)), params_(std::move(params)) {}

  [[nodiscard]] const std::string& code() const { return code_; }
  // The message template, placeholders unfilled.
  [[nodiscard]] const std::string& messageTemplate() const { return message_; }
  [[nodiscard]] const Any::Map& params() const { return params_; }
  // The message with its placeholders filled from the parameters.
  [[nodiscard]] std::string text() const;

 private:
  std::string code_;
  std::string message_;
  Any::Map params_;
};

// A rule error as an Error; its text is the filled message.
[[nodiscard]] Error newError(std::string code, std::string message, Any::Map params = {});

// Fills "{{.name}}" placeholders with the default text form of the named
// parameter (lists as "[a b]"); a placeholder without parameter prints
// "<no value>".
[[nodiscard]] std::string fillTemplate(std::string_view tmpl, const Any::Map& params);

// A key-to-error map.
class Errors final : public ErrorDetail {
 public:
  using Map = std::map<std::string, Error, std::less<>>;

  Errors() = default;
  explicit Errors(Map items) : items_(std::move(items)) {}

  void set(std::string key, Error err) { items_.insert_or_assign(std::move(key), std::move(err)); }
  [[nodiscard]] const Error* find(std::string_view key) const;
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] const Map& items() const { return items_; }

  // "key: message; other: (nested: message.)." with sorted keys; empty
  // for an empty map.
  [[nodiscard]] std::string text() const;

  // The map as an Error (text as above), or none when it is empty.
  [[nodiscard]] std::optional<Error> toError() const;

 private:
  Map items_;
};

// Building an error map: checks run lazily, each field's first failure
// filed under its key.
using Check = std::function<std::optional<Error>()>;
// The error of the first failing check; the checks after it are not run.
[[nodiscard]] std::optional<Error> firstFailure(std::initializer_list<Check> checks);
// The error of a failed status; none for success.
[[nodiscard]] std::optional<Error> errorOf(const Status& st);
// Files `err`, when there is one, under `key`.
void setIf(Errors& errs, std::string key, std::optional<Error> err);
// Success for an empty map, else the map as the error.
[[nodiscard]] Status toStatus(const Errors& errs);

// The rule error carried by `err` itself or by what it wraps.
[[nodiscard]] inline const RuleError* asRuleError(const Error& err) { return as<RuleError>(err); }
// The error map carried by `err` or by what it wraps.
[[nodiscard]] inline const Errors* asErrors(const Error& err) { return as<Errors>(err); }

// The serialised form of an error: a rule error as its filled text, an
// error map as a map of the serialised members, any other error as its text.
[[nodiscard]] Any toAny(const Error& err);

}  // namespace qs::validation
