/*
 * Turns settings into the behaviour of a text column: its SQL type, the cleaning of values, the
 * checks and the generated defaults. A write passes through a setter from FindSetter, then
 * Intercept may fill an empty value, and ValidateValue checks what the record holds. ValidateValue
 * adds the primary-key rules that need a record or the database and leaves the rest to
 * ValidatePlainValue, which ValidateSettings also uses to try out the autogenerate pattern.
 * SettingsMap and LoadSettings carry the configuration to and from JSON. The field itself stays
 * const while values are handled; only the record changes.
 */
#include "framework/core/field_text.h"

#include <array>

#include <re2/re2.h>

#include "framework/core/app.h"
#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/security/regex_cache.h"
#include "framework/tools/security/regex_random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// Stands in for a Max of 0, and is counted in characters, not bytes.
constexpr int64_t kDefaultMaxTextChars = 5000;
constexpr int kAutogenerateSamples = 10;

// Characters that cannot appear in a primary key: record files live in
// folders named after the id.
constexpr std::array<std::string_view, 19> kForbiddenPKChars = {
    ".", "/", "\\", "|", "\"", "'", "`", "<", ">", ":", "?", "*", "%", "$", std::string_view("\0", 1),
    "\t", "\n", "\r", " "};

// Device names some file systems refuse as file names.
constexpr std::array<std::string_view, 22> kReservedPKs = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Looks for the pattern anywhere in the value, so a pattern must bring its own ^ and $ to cover
// the whole text. A pattern that does not compile matches nothing, which makes the caller refuse
// the value instead of skipping the check.
bool matchesPattern(std::string_view value, const std::string& pattern) {
  const auto re = security::compiledRegex(pattern);
  return re->ok() && RE2::PartialMatch(value, *re);
}

}  // namespace

// The key default is 'r' followed by 7 random bytes in lower-case hex, 1 + 14 = 15 characters. It
// therefore fits kDefaultIdPattern even when a row is inserted by plain SQL without an id.
std::string TextField::ColumnType(App&) const {
  if (PrimaryKey) return "TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
  return "TEXT DEFAULT '' NOT NULL";
}

// Uses the same conversion as the plain setter in FindSetter, so a value takes the same form by
// either path.
Result<Any> TextField::PrepareValue(const Record&, const Any& raw) const { return textFieldValue(raw); }

// Rejects a raw value that is not a string, applies the key rules, then hands the text to
// ValidatePlainValue.
Status TextField::ValidateValue(const Context& ctx, App& app, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  const std::string* v = raw.ifString();
  if (!v) return fail(unsupportedValueError());

  if (PrimaryKey) {
    if (!record.IsNew()) {
      // A saved record may only keep its key. The unchanged key returns early, without the pattern
      // and character checks, so records stay editable after the pattern is tightened.
      if (*v != record.LastSavedPK()) {
        return fail(validation::newError("validation_pk_change", "The record primary key cannot be changed."));
      }
      return ok();
    }
    // Any other pattern may admit keys that differ only in letter case, which the column's own
    // uniqueness treats as distinct, so these are looked up first. The default pattern admits
    // lower-case letters and digits only and goes without the query.
    if (Pattern != kDefaultIdPattern) {
      const Error invalid =
          validation::newError("validation_pk_invalid", "The record primary key is invalid or already exists.");
      auto db = app.ConcurrentDB();
      if (!db) return fail(invalid);
      auto query = (*db)->Select({"1"})
                       .From(record.Collection()->Name)
                       .Where(sqldb::NewExp("[[id]] = {:id} COLLATE NOCASE", {{"id", *v}}))
                       .Limit(1)
                       .Build();
      if (ctx.deadline) query.WithDeadline(*ctx.deadline);
      if (ctx.stop.stop_possible()) query.WithStopToken(ctx.stop);
      auto row = query.One();
      // Only a clear "no rows" answer lets the key through. A found row and any other query error,
      // such as a missing table or a passed deadline, both give the same invalid-key error.
      if (row || !is(row.error(), sqldb::ErrNoRows)) return fail(invalid);
    }
  }
  return ValidatePlainValue(*v);
}

// Runs from the cheapest check to the key-only ones and returns the first failure. It reads
// nothing but the settings and the text, which is why generated samples can go through it without
// a record.
Status TextField::ValidatePlainValue(std::string_view value) const {
  if ((Required || PrimaryKey) && value.empty()) return fail(requiredError());
  // An optional empty text skips Min and Pattern too: with Min 3, "" passes while "ab" fails.
  if (value.empty()) return ok();

  const auto n = static_cast<int64_t>(textfmt::runeCount(value));
  if (Min > 0 && n < Min) {
    return fail(validation::newError("validation_min_text_constraint", "Must be at least {{.min}} character(s).",
                                     {{"min", Any(Min)}}));
  }
  // Max has three cases: 0 means 5000, a positive number is the bound itself, and a negative one
  // fails the test below and so sets no bound.
  const int64_t max = Max == 0 ? kDefaultMaxTextChars : Max;
  if (max > 0 && n > max) {
    return fail(validation::newError("validation_max_text_constraint", "Must be no more than {{.max}} character(s).",
                                     {{"max", Any(max)}}));
  }
  if (!Pattern.empty() && !matchesPattern(value, Pattern)) {
    return fail(validation::newError("validation_invalid_format", "Invalid value format."));
  }
  if (PrimaryKey && Pattern != kDefaultIdPattern) {
    // Each entry is searched as a substring. The NUL entry needs its explicit length of 1, since
    // an empty entry would be found in every value and refuse every key.
    for (std::string_view ch : kForbiddenPKChars) {
      if (value.find(ch) != std::string_view::npos) {
        return fail(validation::newError("validation_forbidden_pk_character",
                                         "'{{.ch}}' is not a valid primary key character.", {{"ch", Any(ch)}}));
      }
    }
    // The longest reserved name has four characters, so longer keys skip the list: "CoM1" is
    // compared and refused, "NULLX" is not compared.
    if (n <= 4) {
      for (std::string_view reserved : kReservedPKs) {
        if (textfmt::equalFoldAscii(value, reserved)) {
          return fail(validation::newError("validation_reserved_pk",
                                           "The primary key '{{.reserved}}' is reserved and cannot be used.",
                                           {{"reserved", Any(reserved)}}));
        }
      }
    }
  }
  return ok();
}

// Collects errors under the JSON key of each setting, so one call can report several settings. The
// lambdas capture by reference and read the field as it is now.
Status TextField::ValidateSettings(const Context&, App&, const Collection& collection) const {
  SettingsErrors errs;
  errs.check("id", {[&] { return DefaultFieldIdValidationRule(Any(Id)); }});
  errs.check("name", {[&] { return DefaultFieldNameValidationRule(Any(Name)); },
                      [&]() -> std::optional<Error> {
                        if (!PrimaryKey || Name == "id") return std::nullopt;
                        return validation::newError("validation_in_invalid", "The primary key must be named \"id\".");
                      }});
  errs.check("help", {[&] { return DefaultFieldHelpValidationRule(Any(Help)); }});
  errs.check("primaryKey", {[&]() -> std::optional<Error> {
               if (!PrimaryKey) return std::nullopt;
               // Counts over the whole collection, this field included when it belongs to it, so
               // one key is normal and a second makes the check fail.
               int keys = 0;
               for (const auto& f : collection.Fields) {
                 const auto* t = dynamic_cast<const TextField*>(f.get());
                 if (t && t->PrimaryKey) ++keys;
               }
               if (keys < 2) return std::nullopt;
               return validation::newError("validation_unsupported_composite_pk",
                                           "Composite PKs are not supported and the collection must have only 1 PK.");
             }});
  errs.check("min", {[&] { return intInRange(Min, 0, kMaxSafeInteger); }});
  // The lower bound is Min itself: Min 5 with Max 3 is reported under "max", not "min".
  errs.check("max", {[&] { return intInRange(Max, Min, kMaxSafeInteger); }});
  errs.check("pattern", {[&]() -> std::optional<Error> {
                           if (PrimaryKey && Pattern.empty()) return requiredError();
                           return std::nullopt;
                         },
                         [&] { return validators::IsRegex(Any(Pattern)); }});
  errs.check("hidden", {[&]() -> std::optional<Error> {
               if (PrimaryKey && Hidden) return validation::newError("validation_empty", "must be blank");
               return std::nullopt;
             }});
  errs.check("required", {[&]() -> std::optional<Error> {
               if (PrimaryKey && !Required) return requiredError();
               return std::nullopt;
             }});
  errs.check("autogeneratePattern",
             {[&] { return validators::IsRegex(Any(AutogeneratePattern)); },
              [&]() -> std::optional<Error> {
                if (AutogeneratePattern.empty()) return std::nullopt;
                // Sampling is a trial, not a proof: a pattern that rarely yields a bad value can
                // pass. Samples face the current Min, Max and Pattern, so "[a-z]{3}" with Min 5
                // fails on the first one.
                for (int i = 0; i < kAutogenerateSamples; ++i) {
                  auto sample = security::RandomStringByRegex(AutogeneratePattern);
                  if (!sample) {
                    return validation::newError("validation_invalid_autogenerate_pattern", sample.error().message());
                  }
                  if (!ValidatePlainValue(*sample)) {
                    return validation::newError(
                        "validation_invalid_autogenerate_pattern_value",
                        "The provided autogenerate pattern could produce invalid field values, ex.: " +
                            textfmt::quote(*sample));
                  }
                }
                return std::nullopt;
              }});
  return errs.result();
}

// The setters capture copies of the name and pattern, so they do not depend on the field staying
// alive, nor do they see later changes to it.
SetterFunc TextField::FindSetter(std::string_view key) const {
  const std::string name = Name;
  if (key == name) {
    return [name](Record& r, const Any& raw) { r.SetRaw(name, textFieldValue(raw)); };
  }
  if (key == name + ":autogenerate") {
    const std::string pattern = AutogeneratePattern;
    return [name, pattern](Record& r, const Any& raw) {
      // The given value becomes a prefix: "pre-" with the pattern "[0-9]{3}" gives something like
      // "pre-042". If generation fails, the prefix alone is stored and no error is raised here.
      std::string v = cast::ToString(raw);
      if (!pattern.empty()) {
        if (auto generated = security::RandomStringByRegex(pattern)) v += *generated;
      }
      r.SetRaw(name, Any(std::move(v)));
    };
  }
  return {};
}

// Fills the value before running the action, so validation and the insert see it. Other action
// names go straight to the action.
Status TextField::Intercept(const Context&, App&, Record& record, std::string_view actionName,
                            const InterceptAction& action) const {
  if ((actionName == "validate" || actionName == "create") && !AutogeneratePattern.empty() && record.IsNew()) {
    const Any raw = record.GetRaw(Name);
    const std::string* v = raw.ifString();
    // A raw value that is not a string counts as missing and is replaced. A value generated during
    // "validate" is no longer empty at "create", so it is kept and not drawn again.
    if (!v || v->empty()) {
      auto generated = security::RandomStringByRegex(AutogeneratePattern);
      if (!generated) {
        // Returning here means the action never runs for this record.
        return fail(Error::wrapWithText(
            "failed to autogenerate " + textfmt::quote(Name) + " value: " + generated.error().message(),
            generated.error()));
      }
      record.SetRaw(Name, Any(std::move(*generated)));
    }
  }
  return action();
}

// The keys must match those in LoadSettings, or a setting would be lost between writing and
// reading.
Any::Map TextField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("min", Any(Min));
  out.insert_or_assign("max", Any(Max));
  out.insert_or_assign("pattern", Any(Pattern));
  out.insert_or_assign("autogeneratePattern", Any(AutogeneratePattern));
  out.insert_or_assign("required", Any(Required));
  out.insert_or_assign("primaryKey", Any(PrimaryKey));
  return out;
}

// Absent keys keep the field's present values, so loading into a new field keeps the defaults.
// Reading ends at the first refused setting, with those before it already assigned.
Status TextField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("min", Min));
  QS_TRY(in.read("max", Max));
  QS_TRY(in.read("pattern", Pattern));
  QS_TRY(in.read("autogeneratePattern", AutogeneratePattern));
  QS_TRY(in.read("required", Required));
  QS_TRY(in.read("primaryKey", PrimaryKey));
  return ok();
}

FieldPtr TextField::Clone() const { return std::make_shared<TextField>(*this); }

}  // namespace qs::core
