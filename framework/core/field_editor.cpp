/*
 * Keeps rich text as a string and limits its size in bytes. Validation takes its limit from
 * CalculateMaxBodySize, the same number the field reports through the MaxBodySizeCalculator
 * interface, so the two cannot drift apart.
 */
#include "framework/core/field_editor.h"

#include "framework/core/field_rules.h"
#include "framework/core/record.h"

namespace qs::core {

std::string EditorField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Any> EditorField::PrepareValue(const Record&, const Any& raw) const { return textFieldValue(raw); }

// Zero and negative sizes both fall back to the default, so -1 gives 5242880.
int64_t EditorField::CalculateMaxBodySize() const { return MaxSize > 0 ? MaxSize : kDefaultEditorMaxSize; }

Status EditorField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  const std::string* v = raw.ifString();
  if (!v) return fail(unsupportedValueError());
  // The required rule looks at the raw text, so markup without visible content still counts as a
  // value.
  if (Required && v->empty()) return fail(requiredError());
  const int64_t limit = CalculateMaxBodySize();
  // size() counts bytes, not characters: an "é" in UTF-8 takes two. The limit itself is allowed,
  // so 10 bytes pass a limit of 10 and 11 do not.
  if (static_cast<int64_t>(v->size()) > limit) {
    return fail(validation::newError("validation_content_size_limit",
                                     "The maximum allowed content size is {{.maxSize}} bytes",
                                     {{"maxSize", Any(limit)}}));
  }
  return ok();
}

Status EditorField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  // A negative size is an error in the settings, even though CalculateMaxBodySize copes with one.
  errs.check("maxSize", {[&] { return intInRange(MaxSize, 0, kMaxSafeInteger); }});
  return errs.result();
}

Any::Map EditorField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("maxSize", Any(MaxSize));
  out.insert_or_assign("convertURLs", Any(ConvertURLs));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status EditorField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("maxSize", MaxSize));
  QS_TRY(in.read("convertURLs", ConvertURLs));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr EditorField::Clone() const { return std::make_shared<EditorField>(*this); }

}  // namespace qs::core
