/*
 * Validates a submitted collection against its stored state and returns errors keyed by property.
 * onCollectionValidate loads the stored row by the last saved key, and run() then checks id, type,
 * name, fields, rules, indexes and the options of auth and view collections. new_ holds the
 * submitted state and original_ the stored one; change guards compare the two, and most of them
 * pass when original_ is new. Within one property the first failing check gives the error, while
 * run() gathers the errors of separate properties so that they are reported together.
 */
#include "framework/core/collection_validator.h"

#include <functional>
#include <set>

#include "framework/core/app.h"
#include "framework/core/field_rules.h"
#include "framework/core/record_field_resolver.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_email.h"
#include "framework/core/field_password.h"
#include "framework/core/field_text.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

using validation::Errors;
using validation::newError;

// Limits only the database text, not the prefix put before it: a 600 byte error yields a message
// of 16 + 500 bytes.
constexpr size_t kMaxViewQueryErrorBytes = 500;
constexpr int kViewSampleSize = 10;

using validation::errorOf;
using validation::firstFailure;
using validation::setIf;

// {key: err} as an error.
Error keyed(std::string key, Error err) {
  // Nesting calls builds a dotted path: keyed("mfa", keyed("enabled", e)) is reported under
  // mfa.enabled. The dereference below relies on the entry set here, since an empty Errors gives
  // no error.
  Errors errs;
  errs.set(std::move(key), std::move(err));
  return *errs.toError();
}


// Only a missing value passes. An empty string is a set value and is refused, which matters for
// rules, where null and "" are different states.
std::optional<Error> absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return newError("validation_nil", "must be blank");
}

// A value that is not a string reads as "", so the change guards see it as different from any
// stored non-empty text.
std::string anyText(const Any& value) { return value.isString() ? value.asString() : std::string(); }

// The index with every column's collation and sort order cleared.
dbutils::Index withoutColumnOptions(dbutils::Index idx) {
  // The index was taken by value, so the caller's copy keeps its options.
  for (auto& col : idx.Columns) {
    col.Collate.clear();
    col.Sort.clear();
  }
  return idx;
}

// One required field of auth collections, as listed in checkMinFields. The missing code and
// message serve both for an absent field and for one of the wrong type.
struct AuthFieldRule {
  std::string_view name;
  std::string_view missingCode;
  std::string_view missingMessage;
  // True asks for both the System and the Hidden flag, false for System alone.
  bool mustBeHidden;
  std::function<bool(const FieldPtr&)> hasType;
};

// Tests the dynamic type, so a class derived from T is accepted as well. A null pointer gives
// false.
template <class T>
bool isFieldOf(const FieldPtr& f) {
  return dynamic_cast<const T*>(f.get()) != nullptr;
}

// Reads the row again from the database because the collection being validated already carries the
// submitted values. An id without a row is an error, not an empty result.
Result<CollectionPtr> loadStoredCollection(App& app, const std::string& id) {
  auto c = std::make_shared<Collection>();
  QS_ASSIGN_OR_RETURN(auto query, app.ModelQuery(*c));
  query.AndWhere(sqldb::HashExp({{"id", id}})).Limit(1);
  QS_ASSIGN_OR_RETURN(auto row, query.One());
  QS_TRY(c->ScanRow(row));
  return c;
}

}  // namespace

// Without a stored state, a fresh collection of the submitted type takes its place. original_ is
// therefore never null and the checks can dereference it without testing.
collectionValidator::collectionValidator(Context ctx, App& app, Collection& collection, CollectionPtr original)
    : ctx_(std::move(ctx)), app_(app), new_(collection), original_(std::move(original)) {
  if (!original_) original_ = NewCollection(collection.Type, "");
}

collectionValidator newCollectionValidator(Context ctx, App& app, Collection& collection, CollectionPtr original) {
  return collectionValidator(std::move(ctx), app, collection, std::move(original));
}

// Entry point that pairs the submitted collection with its stored row. If that row can't be
// loaded, validation fails as a whole with a plain error rather than one keyed to a property.
Status onCollectionValidate(const Context& ctx, App& app, Collection& collection) {
  CollectionPtr original;
  // The last saved key is used rather than Id: if the caller changed Id, the stored row is still
  // found and checkId can refuse the change. An empty key means the collection was never saved,
  // and original stays null.
  if (const std::string pk = collection.LastSavedPK(); !pk.empty()) {
    auto loaded = loadStoredCollection(app, pk);
    if (!loaded) return fail(Error::wrap("failed to fetch old collection state", loaded.error()));
    original = std::move(*loaded);
  }
  return newCollectionValidator(ctx, app, collection, std::move(original)).run();
}

// --- run ---------------------------------------------------------------------------

Status collectionValidator::run() {
  // Has to come before checkId, which tests the id left by this step.
  if (original_->IsNew()) new_.updateGeneratedIdIfExists(app_);
  // A view's fields are always those its query gives; a query that cannot
  // be analysed leaves them empty, which the fields check then reports.
  if (new_.IsView()) new_.Fields = app_.CreateViewFields(new_.ViewQuery).fields;

  // Each key holds one error at most. The order inside firstFailure decides which one, so the
  // basic checks stand first and the comparisons with the stored state last.
  Errors errs;
  setIf(errs, "id", checkId());
  setIf(errs, "system", ensureNoSystemFlagChange(Any(new_.System)));
  setIf(errs, "type", firstFailure({
                          [&] { return validation::required(Any(new_.Type)); },
                          [&] {
                            return validation::inStrings(
                                Any(new_.Type), {kCollectionTypeBase, kCollectionTypeAuth, kCollectionTypeView});
                          },
                          [&] { return ensureNoTypeChange(Any(new_.Type)); },
                      }));
  setIf(errs, "name", checkName());
  setIf(errs, "fields", checkFields());
  setIf(errs, "listRule", firstFailure({
                              [&] { return checkRule(new_.ListRule); },
                              [&] { return ensureNoSystemRuleChange(original_->ListRule, new_.ListRule); },
                          }));
  setIf(errs, "viewRule", firstFailure({
                              [&] { return checkRule(new_.ViewRule); },
                              [&] { return ensureNoSystemRuleChange(original_->ViewRule, new_.ViewRule); },
                          }));
  // Views can't be written to, so their create, update and delete rules must be null. Even "",
  // which checkRule accepts, gives validation_nil here. For other types the first step passes and
  // the rule is checked like listRule and viewRule.
  const bool view = new_.IsView();
  const auto writeRule = [&](const std::optional<std::string>& stored, const std::optional<std::string>& rule) {
    return firstFailure({
        [&]() -> std::optional<Error> { return view ? absent(rule) : std::nullopt; },
        [&] { return checkRule(rule); },
        [&] { return ensureNoSystemRuleChange(stored, rule); },
    });
  };
  setIf(errs, "createRule", writeRule(original_->CreateRule, new_.CreateRule));
  setIf(errs, "updateRule", writeRule(original_->UpdateRule, new_.UpdateRule));
  setIf(errs, "deleteRule", writeRule(original_->DeleteRule, new_.DeleteRule));
  setIf(errs, "indexes", checkIndexes(new_.Indexes));

  // Runs even when errs already has entries, so a bad name and a bad token option come back in one
  // answer.
  const std::optional<Error> options = validateOptions();
  if (auto joined = validators::JoinValidationErrors(errs.toError(), options)) return fail(*joined);
  return ok();
}

// A new collection needs an id of 1 to 100 word characters that is not yet taken. A stored one
// must keep its id, so format and uniqueness are not tested again.
std::optional<Error> collectionValidator::checkId() const {
  const Any id(new_.Id);
  if (original_->IsNew()) {
    return firstFailure({
        [&] { return validation::required(id); },
        [&] { return validation::length(id, 1, 100); },
        [&] { return validation::match(id, "^\\w+$"); },
        [&]() -> std::optional<Error> {
          // When no connection can be had, uniqueness can't be proved and the id is refused, with
          // the code that also covers an existing id.
          auto db = app_.ConcurrentDB();
          if (!db) return newError("validation_invalid_or_existing_id", "The model id is invalid or already exists.");
          return validators::UniqueId(*db, std::string(kCollectionsTableName))(id);
        },
    });
  }
  return firstFailure({
      [&] { return validation::required(id); },
      [&] { return validators::Equal(Any(original_->Id))(id); },
  });
}

// The uniqueness check queries the database and comes last, so it only sees names that have passed
// the length and character checks.
std::optional<Error> collectionValidator::checkName() const {
  const Any name(new_.Name);
  return firstFailure({
      [&] { return validation::required(name); },
      [&] { return validation::length(name, 1, 255); },
      [&] { return checkForVia(Any(new_.Name)); },
      [&] { return validation::match(name, "^\\w+$"); },
      [&] { return ensureNoSystemNameChange(name); },
      [&] { return checkUniqueName(new_.Name); },
  });
}

// Duplicates are ruled out first because the later steps look fields up by id or name and expect
// one match. Views skip both change guards: run() has replaced their fields with those of the
// query, so a changed query may drop or retype them. The settings of single fields are checked
// only once the list as a whole is sound.
std::optional<Error> collectionValidator::checkFields() const {
  const FieldsList& fields = new_.Fields;
  return firstFailure({
      [&] { return checkFieldDuplicates(fields); },
      [&] { return checkMinFields(fields); },
      [&]() -> std::optional<Error> { return new_.IsView() ? std::nullopt : ensureNoSystemFieldsChange(fields); },
      [&]() -> std::optional<Error> { return new_.IsView() ? std::nullopt : ensureNoFieldsTypeChange(fields); },
      [&]() -> std::optional<Error> { return new_.IsAuth() ? checkReservedAuthKeys(fields) : std::nullopt; },
      [&] { return checkFieldValidators(fields); },
  });
}

// Base collections have no options of their own and pass. For a view, an empty query is reported
// as required before any dry run is tried.
std::optional<Error> collectionValidator::validateOptions() const {
  if (new_.IsAuth()) return validateAuthOptions();
  if (new_.IsView()) {
    Errors errs;
    setIf(errs, "viewQuery", firstFailure({
                                 [&] { return validation::required(Any(new_.ViewQuery)); },
                                 [&] { return checkViewQuery(new_.ViewQuery); },
                             }));
    return errs.toError();
  }
  return std::nullopt;
}

// --- change guards ---------------------------------------------------------------------

std::optional<Error> collectionValidator::ensureNoSystemFlagChange(const Any& value) const {
  // A value that is not a bool counts as false.
  const bool system = value.isBool() && value.asBool();
  if (original_->IsNew() || original_->System == system) return std::nullopt;
  return newError("validation_collection_system_flag_change", "System collection state cannot be changed.");
}

std::optional<Error> collectionValidator::ensureNoTypeChange(const Any& value) const {
  if (original_->IsNew() || original_->Type == anyText(value)) return std::nullopt;
  return newError("validation_collection_type_change", "Collection type cannot be changed.");
}

// Binds stored system collections only. The comparison is exact, so a change of letter case is
// refused too.
std::optional<Error> collectionValidator::ensureNoSystemNameChange(const Any& value) const {
  if (original_->IsNew() || !original_->System || original_->Name == anyText(value)) return std::nullopt;
  return newError("validation_collection_system_name_change", "System collection name cannot be changed.");
}

// --- name ----------------------------------------------------------------------------

std::optional<Error> collectionValidator::checkUniqueName(std::string_view name) const {
  // The collection's own id is excluded, otherwise saving it with its name unchanged would clash
  // with itself.
  if (!app_.IsCollectionNameUnique(name, {original_->Id})) {
    return newError("validation_collection_name_exists", "Collection name must be unique (case insensitive).");
  }

  // No other stored collection may have the name as its id. The stored
  // state of this very collection is left out, so a collection whose id
  // equals its name can still be saved again.
  {
    // Only gives ModelQuery a model to build the query from; nothing is loaded into it.
    Collection probe;
    auto query = app_.ModelQuery(probe);
    if (query) {
      query->Select({"(1)"}).AndWhere(sqldb::HashExp({{"id", std::string(name)}})).Limit(1);
      // For a collection never saved there is no row of its own to leave out, so the condition is
      // not added.
      if (const std::string self = original_->LastSavedPK(); !self.empty()) {
        query->AndWhere(sqldb::NewExp("[[id]] != {:selfId}", {{"selfId", self}}));
      }
      // A successful One() means a row was found, which is the failing case here.
      if (query->One()) {
        return newError("validation_collection_name_id_duplicate",
                        "The name must not match an existing collection id.");
      }
    }
  }

  // A new collection that adopts the table of its name is checked against
  // the table's columns when its record table is synced.
  const bool adopts = new_.IsNew() && new_.adoptsExistingTable();
  // Catches tables that exist without a collection. The second uniqueness call excludes no id on
  // purpose: when "posts" is renamed to "Posts", it still finds the collection itself, names being
  // compared without case, so its own table isn't mistaken for an internal one. An unchanged name
  // skips the test for the same reason.
  if (!adopts && name != original_->Name && app_.IsCollectionNameUnique(name) && app_.HasTable(std::string(name))) {
    return newError("validation_collection_name_invalid", "The name shouldn't match with an existing internal table.");
  }
  return std::nullopt;
}

// --- fields --------------------------------------------------------------------------

std::optional<Error> collectionValidator::checkFieldDuplicates(const FieldsList& fields) const {
  // Ids are compared exactly, names in lower case: "title" and "Title" collide. The error goes to
  // the later field, so if these are the first two fields it is reported under 1.name. Checking
  // stops at the first duplicate.
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldPtr& f = fields[i];
    const std::string id = f->GetId();
    if (!ids.insert(id).second) {
      return keyed(std::to_string(i),
                   keyed("id", newError("validation_duplicated_field_id",
                                        "Duplicated or invalid field id " + textfmt::quote(id))));
    }
    const std::string name = f->GetName();
    if (!names.insert(textfmt::toLowerAscii(name)).second) {
      return keyed(std::to_string(i),
                   keyed("name", newError("validation_duplicated_field_name",
                                          "Duplicated or invalid field name {{.fieldName}}",
                                          {{"fieldName", Any(name)}})));
    }
  }
  return std::nullopt;
}

// Ensures the fields a collection can't work without: a text primary key named "id" and, for auth
// collections, the five fields in the table below with their types and flags.
std::optional<Error> collectionValidator::checkMinFields(const FieldsList& fields) const {
  if (fields.empty()) return newError("validation_required", "cannot be blank");

  auto id = std::dynamic_pointer_cast<TextField>(fields.GetByName("id"));
  // The cast gives null both when "id" is missing and when it is not a text field, so both cases
  // share this error with an unset PrimaryKey.
  if (!id || !id->PrimaryKey) return newError("validation_missing_primary_key", "Missing or invalid \"id\" PK field.");

  if (!new_.IsAuth()) return std::nullopt;

  static const AuthFieldRule rules[] = {
      {"password", "validation_missing_password_field", "System \"password\" field is required.", true,
       isFieldOf<PasswordField>},
      {"tokenKey", "validation_missing_tokenKey_field", "System \"tokenKey\" field is required.", true,
       isFieldOf<TextField>},
      {"email", "validation_missing_email_field", "System \"email\" field is required.", false, isFieldOf<EmailField>},
      {"emailVisibility", "validation_missing_emailVisibility_field",
       "System \"emailVisibility\" field is required.", false, isFieldOf<BoolField>},
      {"verified", "validation_missing_verified_field", "System \"verified\" field is required.", false,
       isFieldOf<BoolField>},
  };
  for (const auto& rule : rules) {
    const FieldPtr f = fields.GetByName(rule.name);
    // A missing field has no position in the list, so this error belongs to the list as a whole.
    // The flag errors below are keyed by field name, not by index as in the other field checks.
    if (!f || !rule.hasType(f)) return newError(std::string(rule.missingCode), std::string(rule.missingMessage));
    if (rule.mustBeHidden && (!f->GetSystem() || !f->GetHidden())) {
      return keyed(std::string(rule.name), newError("validation_must_be_system_and_hidden",
                                                    "The field must be marked as \"System\" and \"Hidden\"."));
    }
    if (!rule.mustBeHidden && !f->GetSystem()) {
      return keyed(std::string(rule.name),
                   newError("validation_must_be_system", "The field must be marked as \"System\"."));
    }
  }
  return std::nullopt;
}

// Fields are matched by id, so a field with the same id and another name counts as renamed, and
// one submitted under a new id counts as deleted even if the name is the same.
std::optional<Error> collectionValidator::ensureNoSystemFieldsChange(const FieldsList& fields) const {
  if (original_->IsNew()) return std::nullopt;
  for (const auto& old : original_->Fields) {
    if (!old->GetSystem()) continue;
    const FieldPtr current = fields.GetById(old->GetId());
    if (!current || current->GetName() != old->GetName()) {
      return newError("validation_system_field_change", "System fields cannot be deleted or renamed.");
    }
  }
  return std::nullopt;
}

// Submitted fields whose id has no match in original_ are additions and pass. To change a type,
// the field must be replaced by one with another id. All offending positions are collected.
std::optional<Error> collectionValidator::ensureNoFieldsTypeChange(const FieldsList& fields) const {
  Errors errs;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldPtr old = original_->Fields.GetById(fields[i]->GetId());
    if (old && old->Type() != fields[i]->Type()) {
      errs.set(std::to_string(i), newError("validation_field_type_change", "Field type cannot be changed."));
    }
  }
  return errs.toError();
}

// These names are refused in auth collections only. The whole list is searched, so each use is
// reported at its own index.
std::optional<Error> collectionValidator::checkReservedAuthKeys(const FieldsList& fields) const {
  if (!new_.IsAuth()) return std::nullopt;
  Errors errs;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string name = fields[i]->GetName();
    if (name == "passwordConfirm" || name == "oldPassword") {
      errs.set(std::to_string(i), keyed("name", newError("validation_reserved_field_name",
                                                         "The field name is reserved and cannot be used.")));
    }
  }
  return errs.toError();
}

// Passes the submitted collection along, so a field can judge its settings against the new state,
// not the stored one. Errors from all fields are collected by index.
std::optional<Error> collectionValidator::checkFieldValidators(const FieldsList& fields) const {
  Errors errs;
  for (size_t i = 0; i < fields.size(); ++i) {
    setIf(errs, std::to_string(i), errorOf(fields[i]->ValidateSettings(ctx_, app_, new_)));
  }
  return errs.toError();
}

// --- rules ---------------------------------------------------------------------------

std::optional<Error> collectionValidator::checkRule(const std::optional<std::string>& rule) const {
  if (!rule || rule->empty()) return std::nullopt;
  auto st = compileRuleForCollection(app_, new_, *rule);
  if (st) return std::nullopt;
  return newError("validation_invalid_rule", "Invalid rule. Raw error: " + st.error().message());
}

// Rules of stored system collections are frozen. The optionals are compared as a whole, so going
// from null to "" counts as a change although both pass checkRule.
std::optional<Error> collectionValidator::ensureNoSystemRuleChange(const std::optional<std::string>& stored,
                                                                   const std::optional<std::string>& submitted) const {
  if (original_->IsNew() || !original_->System) return std::nullopt;
  if (stored == submitted) return std::nullopt;
  return newError("validation_collection_system_rule_change", "System collection API rule cannot be changed.");
}

// --- indexes -------------------------------------------------------------------------

std::optional<Error> collectionValidator::checkIndexes(const std::vector<std::string>& indexes) const {
  // Checks each index on its own, then the set. The loop returns at the first bad index, keyed by
  // its position; the later checks on required indexes report without a position.
  if (new_.IsView() && !indexes.empty()) {
    return newError("validation_indexes_not_supported", "View collections don't support indexes.");
  }

  std::vector<std::string> seenNames;
  std::vector<std::string> seenDefinitions;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const std::string pos = std::to_string(i);
    dbutils::Index parsed = dbutils::ParseIndex(indexes[i]);
    // The table written in the statement plays no part in the checks.
    parsed.TableName = "validator";

    // An empty name or column list is how a statement that could not be parsed shows up here.
    if (parsed.IndexName.empty() || parsed.Columns.empty()) {
      return keyed(pos, newError("validation_invalid_index_expression", "Invalid CREATE INDEX expression."));
    }

    // Names are folded to lower case, so idx_a and IDX_A count as the same index.
    const std::string lowerName = textfmt::toLowerAscii(parsed.IndexName);
    for (const auto& seen : seenNames) {
      if (seen == lowerName) {
        return keyed(pos, newError("validation_duplicated_index_name", "The index name already exists."));
      }
    }
    seenNames.push_back(lowerName);

    // An index of that name on another table would make the CREATE fail.
    if (auto db = app_.ConcurrentDB()) {
      // Looks for the name on tables other than this collection's. Both old and new table names
      // are left out: on a rename the existing indexes still sit on the old table, and they must
      // not count as clashes.
      auto usedBy = (*db)->NewQuery(
                             "SELECT [[tbl_name]] FROM sqlite_schema WHERE [[type]] = 'index'"
                             " AND LOWER([[tbl_name]]) != LOWER({:oldName}) AND LOWER([[tbl_name]]) != LOWER({:newName})"
                             " AND LOWER([[name]]) = LOWER({:indexName}) LIMIT 1")
                        .Bind({{"oldName", original_->Name}, {"newName", new_.Name}, {"indexName", parsed.IndexName}})
                        .Scalar();
      if (usedBy) {
        return keyed(pos, newError("validation_existing_index_name",
                                   "The index name is already used in {{.usedTableName}} collection.",
                                   {{"usedTableName", Any(usedBy->toText())}}));
      }
    }

    // Placeholders for schema and name join the one set for the table, so only what the index does
    // is compared: index a on (x) and index b on (x) build the same text, and the second is
    // refused. This must follow the name checks above, which need the real name.
    parsed.SchemaName = "validator";
    parsed.IndexName = "validator";
    std::string definition = parsed.Build();
    for (const auto& seen : seenDefinitions) {
      if (seen == definition) {
        return keyed(pos, newError("validation_duplicated_index_definition", "The index definition already exists."));
      }
    }
    seenDefinitions.push_back(std::move(definition));
  }

  // Runs before the auth check below, so a dropped index of a system field is reported as such and
  // not as a missing required one.
  if (auto err = checkSystemUniqueIndexes(indexes)) return err;

  if (new_.IsAuth()) {
    // A shared index such as (email, name) does not count: each of the two fields needs a unique
    // index of its own.
    for (std::string_view field : {"tokenKey", "email"}) {
      if (!dbutils::FindSingleColumnUniqueIndex(indexes, field)) {
        return newError("validation_missing_required_unique_index",
                        "Missing required unique index for field \"{{.fieldName}}\".", {{"fieldName", Any(field)}});
      }
    }
  }
  return std::nullopt;
}

// The stored UNIQUE indexes over a system field must survive: renamed, with
// another condition, collation or sort order, but with the same columns in
// the same order, still unique.
std::optional<Error> collectionValidator::checkSystemUniqueIndexes(const std::vector<std::string>& indexes) const {
  if (original_->IsNew()) return std::nullopt;
  for (const auto& storedText : original_->Indexes) {
    const dbutils::Index stored = withoutColumnOptions(dbutils::ParseIndex(storedText));
    // Plain indexes protect no constraint and may be dropped or changed freely.
    if (!stored.Unique) continue;
    const std::string storedDefinition = stored.Build();

    for (const auto& column : stored.Columns) {
      FieldPtr systemField;
      // Column names are matched to system fields without regard to case. An index without a
      // system column is not protected.
      for (const auto& f : original_->Fields) {
        if (f->GetSystem() && textfmt::equalFold(f->GetName(), column.Name)) {
          systemField = f;
          break;
        }
      }
      if (!systemField) continue;

      bool kept = false;
      for (const auto& text : indexes) {
        dbutils::Index candidate = withoutColumnOptions(dbutils::ParseIndex(text));
        // Everything that may differ is copied from the stored index; the columns and uniqueness
        // are not. With a stored UNIQUE a (email) WHERE x, a submitted UNIQUE b (email) builds the
        // same text and is kept, while a plain index on email or a UNIQUE one on (email, name)
        // does not match.
        candidate.SchemaName = stored.SchemaName;
        candidate.IndexName = stored.IndexName;
        candidate.TableName = stored.TableName;
        candidate.Where = stored.Where;
        if (candidate.Build() == storedDefinition) {
          kept = true;
          break;
        }
      }
      if (!kept) {
        return newError("validation_invalid_unique_system_field_index",
                        "Unique index definition on system fields ({{.fieldName}}) is invalid or missing.",
                        {{"fieldName", Any(systemField->GetName())}});
      }
      // The comparison covers the whole index, so one system column settles it and the remaining
      // columns need no further look.
      break;
    }
  }
  return std::nullopt;
}

// Each name must be a field of the submitted collection and have a unique index to itself, so that
// a value can lead to one record at most. An empty list passes.
std::optional<Error> collectionValidator::checkFieldsForUniqueIndex(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    if (!new_.Fields.GetByName(name)) {
      return newError("validation_missing_field", "Invalid or missing field {{.fieldName}}", {{"fieldName", Any(name)}});
    }
    if (!dbutils::FindSingleColumnUniqueIndex(new_.Indexes, name)) {
      return newError("validation_missing_unique_constraint", "The field {{.fieldName}} doesn't have a UNIQUE constraint.",
                      {{"fieldName", Any(name)}});
    }
  }
  return std::nullopt;
}

// --- view query ------------------------------------------------------------------------

std::optional<Error> collectionValidator::checkViewQuery(std::string_view query) const {
  // Emptiness is reported by the required check in validateOptions, so it is not reported again
  // here.
  if (query.empty()) return std::nullopt;
  // Runs the query itself: errors that show only on execution are caught before the view is saved.
  auto result = app_.DryRunView(query, kViewSampleSize);
  if (result) return std::nullopt;
  const std::string& text = result.error().message();
  return newError("validation_invalid_view_query", "Invalid query - " + text.substr(0, kMaxViewQueryErrorBytes));
}

// --- auth options ----------------------------------------------------------------------

std::optional<Error> collectionValidator::validateAuthOptions() const {
  const Collection& c = new_;
  const Collection& stored = *original_;

  Errors errs;
  setIf(errs, "authRule", firstFailure({
                              [&] { return checkRule(c.AuthRule); },
                              [&] { return ensureNoSystemRuleChange(stored.AuthRule, c.AuthRule); },
                          }));
  setIf(errs, "manageRule", firstFailure({
                                [&]() -> std::optional<Error> {
                                  // Null is allowed, but "" is refused here because checkRule
                                  // would let it through as a rule without a condition.
                                  if (!c.ManageRule || !c.ManageRule->empty()) return std::nullopt;
                                  return newError("validation_nil_or_not_empty_required", "cannot be blank");
                                },
                                [&] { return checkRule(c.ManageRule); },
                                [&] { return ensureNoSystemRuleChange(stored.ManageRule, c.ManageRule); },
                            }));
  setIf(errs, "authAlert", errorOf(c.AuthAlert.Validate()));
  setIf(errs, "passwordAuth", errorOf(c.PasswordAuth.Validate()));
  setIf(errs, "oauth2", errorOf(c.OAuth2.Validate()));
  setIf(errs, "otp", errorOf(c.OTP.Validate()));
  setIf(errs, "mfa", errorOf(c.MFA.Validate()));
  setIf(errs, "authToken", errorOf(c.AuthToken.Validate()));
  setIf(errs, "passwordResetToken", errorOf(c.PasswordResetToken.Validate()));
  setIf(errs, "emailChangeToken", errorOf(c.EmailChangeToken.Validate()));
  setIf(errs, "verificationToken", errorOf(c.VerificationToken.Validate()));
  setIf(errs, "fileToken", errorOf(c.FileToken.Validate()));
  setIf(errs, "verificationTemplate", errorOf(c.VerificationTemplate.Validate()));
  setIf(errs, "resetPasswordTemplate", errorOf(c.ResetPasswordTemplate.Validate()));
  setIf(errs, "confirmEmailChangeTemplate", errorOf(c.ConfirmEmailChangeTemplate.Validate()));
  // The checks below combine several options, so they wait until each of these is valid by itself.
  if (!errs.empty()) return errs.toError();

  if (c.MFA.Enabled) {
    // Counts the enabled methods: password and OTP give 0 + 1 + 1 = 2 and pass, password alone
    // gives 1 and is refused, since a second factor needs a second method.
    const int methods = int(c.OAuth2.Enabled) + int(c.PasswordAuth.Enabled) + int(c.OTP.Enabled);
    if (methods < 2) {
      return keyed("mfa", keyed("enabled", newError("validation_mfa_not_enough_auths",
                                                    "MFA requires at least 2 auth methods to be enabled.")));
    }
    if (!c.MFA.Rule.empty()) {
      // MFA.Rule is a plain string, unlike the other rules, and is wrapped to fit the helpers that
      // take an optional.
      const std::optional<std::string> rule = c.MFA.Rule;
      if (auto err = firstFailure({
              [&] { return checkRule(rule); },
              [&] { return ensureNoSystemRuleChange(std::optional<std::string>(stored.MFA.Rule), rule); },
          })) {
        return keyed("mfa", keyed("rule", std::move(*err)));
      }
    }
  }

  // Identity fields matter only while password login is enabled, so a disabled setup may list
  // fields without a unique index.
  if (c.PasswordAuth.Enabled) {
    if (auto err = checkFieldsForUniqueIndex(c.PasswordAuth.IdentityFields)) {
      return keyed("passwordAuth", keyed("identityFields", std::move(*err)));
    }
  }
  return std::nullopt;
}

}  // namespace qs::core
