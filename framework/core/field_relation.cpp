/*
 * Keeps a relation's ids in the form its column needs and checks that they name existing records.
 * Values are read as a list of distinct ids and then brought to one id or a list, depending on
 * IsMultiple. Validation looks at the number of ids first and only then asks the related
 * collection's table. The settings checks decide which collection may be named, and keep a stored
 * field from being pointed at another one.
 */
#include "framework/core/field_relation.h"

#include "framework/core/app.h"
#include "framework/core/field_list_value.h"
#include "framework/core/field_rules.h"
#include "framework/core/record.h"

namespace qs::core {

std::string RelationField::ColumnType(App&) const {
  // MaxSelect 0 and 1 both mean a single id in a text column; from 2 on the column holds a JSON
  // list.
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

Result<Any> RelationField::PrepareValue(const Record&, const Any& raw) const {
  // A single id as stored in a row: nothing to split, sort out or dedupe.
  if (!IsMultiple() && raw.isString() && raw.asString().find('[') == std::string::npos) return raw;
  return normalizeTextList(uniqueTextList(raw), IsMultiple());
}

Result<Any> RelationField::DriverValue(const Record& record) const {
  // Normalised again because a raw value may not fit the field: a single relation holding x and y
  // writes only y.
  return normalizeTextList(uniqueTextList(record.GetRaw(Name)), IsMultiple());
}

SetterFunc RelationField::FindSetter(std::string_view key) const {
  return findTextListSetter(Name, key, IsMultiple());
}

Status RelationField::ValidateValue(const Context& ctx, App& app, const Record& record) const {
  // Repeats must be gone before the count, since it is compared below with the number of rows
  // found.
  const std::vector<std::string> ids = uniqueTextList(record.GetRaw(Name));
  // An empty list passes even with MinSelect 2; only Required refuses it.
  if (ids.empty()) {
    if (Required) return fail(requiredError());
    return ok();
  }
  const auto count = static_cast<int64_t>(ids.size());
  if (MinSelect > 0 && count < MinSelect) {
    return fail(validation::newError("validation_not_enough_values", "Select at least {{.minSelect}}",
                                     {{"minSelect", Any(MinSelect)}}));
  }
  // A MaxSelect of 0 allows one id, and the error message then names 1 as the limit.
  const int64_t limit = MaxSelect > 0 ? MaxSelect : 1;
  if (count > limit) {
    return fail(validation::newError("validation_too_many_values", "Select no more than {{.maxSelect}}",
                                     {{"maxSelect", Any(limit)}}));
  }

  // Finds the collection by name too, although checkCollectionId accepts only an id in the
  // settings.
  auto related = app.FindCachedCollectionByNameOrId(CollectionId);
  if (!related || !*related) {
    return fail(validation::newError("validation_missing_rel_collection",
                                     "Relation connection is missing or cannot be accessed"));
  }
  // Built only when it is the answer: most saves name existing records.
  auto missing = [] {
    return fail(validation::newError("validation_missing_rel_records",
                                     "Failed to find all relation records with the provided ids"));
  };
  auto db = app.ConcurrentDB();
  if (!db) return missing();
  std::vector<sqldb::Value> values(ids.begin(), ids.end());
  // One row per distinct id is expected, so a count of 1 for p1 and an unknown id tells that one
  // is missing, though not which.
  auto query = (*db)->Select({"count(*)"}).From((*related)->Name).Where(sqldb::In("id", std::move(values))).Build();
  if (ctx.deadline) query.WithDeadline(*ctx.deadline);
  if (ctx.stop.stop_possible()) query.WithStopToken(ctx.stop);
  auto found = query.Scalar();
  // A query that fails, for example by passing the deadline, is reported like a missing record.
  if (!found || found->toInt() != count) return missing();
  return ok();
}

std::optional<Error> RelationField::checkCollectionId(App& app, const Collection& collection) const {
  // Left to the required check in ValidateSettings, so that an empty id gives one clear error.
  if (CollectionId.empty()) return std::nullopt;

  if (!collection.IsNew()) {
    auto stored = app.FindCachedCollectionByNameOrId(collection.Id);
    if (!stored) return stored.error();
    if (*stored) {
      // The stored field is found by its id, so renaming it does not hide a change of collection.
      if (auto f = (*stored)->Fields.GetById(Id)) {
        // Null when the stored field with this id has another type; then there is no earlier
        // relation to compare with.
        const auto* old = dynamic_cast<const RelationField*>(f.get());
        if (old && old->CollectionId != CollectionId) {
          return validation::newError("validation_field_relation_change", "The relation collection cannot be changed.");
        }
      }
    }
  }

  auto related = app.FindCachedCollectionByNameOrId(CollectionId);
  // The lookup also accepts a name, so the id is compared as well: "posts" finds the collection
  // but is refused.
  if (!related || !*related || (*related)->Id != CollectionId) {
    return validation::newError("validation_field_relation_missing_collection",
                                "The relation collection doesn't exist.");
  }
  if ((*related)->IsView() && !collection.IsView()) {
    return validation::newError("validation_relation_field_non_view_base_collection",
                                "Only view collections are allowed to have relations to other views.");
  }
  return std::nullopt;
}

Status RelationField::ValidateSettings(const Context&, App& app, const Collection& collection) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  errs.check("collectionId", {[&]() -> std::optional<Error> {
                                if (CollectionId.empty()) return requiredError();
                                return std::nullopt;
                              },
                              [&] { return checkCollectionId(app, collection); }});
  errs.check("minSelect", {[&]() -> std::optional<Error> {
               if (MinSelect < 0) return minThresholdError(Any(int64_t{0}));
               return std::nullopt;
             }});
  errs.check("maxSelect", {[&]() -> std::optional<Error> {
                             // A lower bound needs an explicit upper one: MinSelect 2 with
                             // MaxSelect 0 is reported as required.
                             if (MinSelect > 0 && MaxSelect == 0) return requiredError();
                             return std::nullopt;
                           },
                           [&]() -> std::optional<Error> {
                             // Zero is left to the check above. MinSelect 2 with MaxSelect 1 fails
                             // here, and so does a negative MaxSelect when MinSelect is 0.
                             if (MaxSelect != 0 && MaxSelect < MinSelect) return minThresholdError(Any(MinSelect));
                             return std::nullopt;
                           }});
  return errs.result();
}

// The keys must match those read in LoadSettings, or a setting does not survive being written and
// read back.
Any::Map RelationField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("collectionId", Any(CollectionId));
  out.insert_or_assign("cascadeDelete", Any(CascadeDelete));
  out.insert_or_assign("minSelect", Any(MinSelect));
  out.insert_or_assign("maxSelect", Any(MaxSelect));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status RelationField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("collectionId", CollectionId));
  QS_TRY(in.read("cascadeDelete", CascadeDelete));
  QS_TRY(in.read("minSelect", MinSelect));
  QS_TRY(in.read("maxSelect", MaxSelect));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr RelationField::Clone() const { return std::make_shared<RelationField>(*this); }

}  // namespace qs::core
