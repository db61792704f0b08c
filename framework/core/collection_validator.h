#pragma once

// The checks that every validating save of a collection passes before
// anything is written. The validator compares the submitted collection
// with its stored state and gives one validation error map keyed by the
// collection's JSON keys ("id", "name", "fields", "indexes", the rules and
// the option keys of its type), or no error. It changes nothing in the
// database; on the submitted collection it may refresh a generated id and,
// for a view, replace the fields by those its query derives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/collection.h"
#include "framework/core/context.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

class collectionValidator {
 public:
  // `original` is the stored state; none for a collection never saved, which
  // is then compared with a fresh collection of its type with an empty name.
  collectionValidator(Context ctx, App& app, Collection& collection, CollectionPtr original);

  // The whole validation: the merged error map, or ok.
  [[nodiscard]] Status run();

  [[nodiscard]] const Collection& original() const { return *original_; }
  [[nodiscard]] const Collection& submitted() const { return new_; }

  // Change guards: a stored collection keeps its system flag (a value that
  // is not a bool reads as false) and its type (a non-text reads as ""); a
  // stored system collection keeps its exact name.
  [[nodiscard]] std::optional<Error> ensureNoSystemFlagChange(const Any& value) const;
  [[nodiscard]] std::optional<Error> ensureNoTypeChange(const Any& value) const;
  [[nodiscard]] std::optional<Error> ensureNoSystemNameChange(const Any& value) const;

  [[nodiscard]] std::optional<Error> checkUniqueName(std::string_view name) const;
  [[nodiscard]] std::optional<Error> checkFieldDuplicates(const FieldsList& fields) const;
  [[nodiscard]] std::optional<Error> checkMinFields(const FieldsList& fields) const;
  [[nodiscard]] std::optional<Error> ensureNoSystemFieldsChange(const FieldsList& fields) const;
  [[nodiscard]] std::optional<Error> ensureNoFieldsTypeChange(const FieldsList& fields) const;
  [[nodiscard]] std::optional<Error> checkReservedAuthKeys(const FieldsList& fields) const;
  [[nodiscard]] std::optional<Error> checkFieldValidators(const FieldsList& fields) const;
  // Absent and empty rules pass; others must compile against the submitted
  // fields.
  [[nodiscard]] std::optional<Error> checkRule(const std::optional<std::string>& rule) const;
  // A stored system collection keeps the rule exactly (absent stays absent).
  [[nodiscard]] std::optional<Error> ensureNoSystemRuleChange(const std::optional<std::string>& stored,
                                                              const std::optional<std::string>& submitted) const;
  [[nodiscard]] std::optional<Error> checkIndexes(const std::vector<std::string>& indexes) const;
  [[nodiscard]] std::optional<Error> checkViewQuery(std::string_view query) const;
  // Each name must be a submitted field with a unique single-column index.
  [[nodiscard]] std::optional<Error> checkFieldsForUniqueIndex(const std::vector<std::string>& names) const;

  // The auth options as a whole (the option keys, then MFA and the password
  // identity fields).
  [[nodiscard]] std::optional<Error> validateAuthOptions() const;

 private:
  [[nodiscard]] std::optional<Error> checkId() const;
  [[nodiscard]] std::optional<Error> checkName() const;
  [[nodiscard]] std::optional<Error> checkFields() const;
  [[nodiscard]] std::optional<Error> checkSystemUniqueIndexes(const std::vector<std::string>& indexes) const;
  [[nodiscard]] std::optional<Error> validateOptions() const;

  Context ctx_;
  App& app_;
  Collection& new_;
  CollectionPtr original_;
};

[[nodiscard]] collectionValidator newCollectionValidator(Context ctx, App& app, Collection& collection,
                                                         CollectionPtr original = nullptr);

// The collection check of a validating save: loads the stored state of a
// collection that was saved before ("failed to fetch old collection state:
// ..." when that fails) and runs the validator. Ok means the save may go
// on.
[[nodiscard]] Status onCollectionValidate(const Context& ctx, App& app, Collection& collection);

}  // namespace qs::core
