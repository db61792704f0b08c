#pragma once

// The "password" field: the column keeps only a bcrypt hash; the record in
// memory also carries the plain password last set, checked against the
// field's length and pattern rules before the write and forgotten after a
// successful save.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypePassword = "password";

// The record value of a password field: one mutable object shared by the
// record and everyone who read it.
struct PasswordFieldValue {
  static constexpr std::string_view kTypeName = "PasswordFieldValue";

  std::optional<Error> LastError;  // the last hashing failure
  std::string Hash;                // bcrypt "$2a$..." text, or empty
  std::string Plain;               // the plain password set last, or empty

  // Whether the candidate matches the hash (false without a hash or after
  // a hashing failure).
  [[nodiscard]] bool Validate(std::string_view candidate) const;
};
using PasswordFieldValuePtr = std::shared_ptr<PasswordFieldValue>;

// A dynamic value carrying the (shared, mutable) password value, and back;
// null when the value carries none.
[[nodiscard]] Any passwordValueToAny(PasswordFieldValuePtr value);
[[nodiscard]] PasswordFieldValuePtr passwordValueFromAny(const Any& value);

// While one is alive on a thread, the password fields reuse there the
// bcrypt work already done on it for the same input: the hash of a plain
// password (for the same cost) and the outcome of comparing a candidate
// with a hash. A write that sets or checks a password while it holds the
// database does that slow work before it begins and finds it done. Not
// shared between threads; the plain passwords are forgotten with it.
class PasswordWorkReuse {
 public:
  PasswordWorkReuse();
  ~PasswordWorkReuse();
  PasswordWorkReuse(const PasswordWorkReuse&) = delete;
  PasswordWorkReuse& operator=(const PasswordWorkReuse&) = delete;

  struct Work;  // what was done (field_password.cpp)

 private:
  std::unique_ptr<Work> work_;
  bool active_ = false;  // the thread's outermost scope, whose work is shared
};

class PasswordField final : public FieldBase,
                            public DriverValuer,
                            public GetterFinder,
                            public SetterFinder,
                            public RecordInterceptor {
 public:
  std::string Help;
  std::string Pattern;
  int64_t Min = 0;   // characters
  int64_t Max = 0;   // characters; 0 or less = 71
  int64_t Cost = 0;  // bcrypt cost; 0 or less = 10
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypePassword; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  [[nodiscard]] const DriverValuer* AsDriverValuer() const override { return this; }
  [[nodiscard]] const GetterFinder* AsGetterFinder() const override { return this; }
  [[nodiscard]] const SetterFinder* AsSetterFinder() const override { return this; }
  [[nodiscard]] const RecordInterceptor* AsRecordInterceptor() const override { return this; }

  [[nodiscard]] Result<Any> DriverValue(const Record& record) const override;
  [[nodiscard]] GetterFunc FindGetter(std::string_view key) const override;
  [[nodiscard]] SetterFunc FindSetter(std::string_view key) const override;
  [[nodiscard]] Status Intercept(const Context& ctx, App& app, Record& record, std::string_view actionName,
                                 const InterceptAction& action) const override;
};

}  // namespace qs::core
