/*
 * Keeps a JSON value as text and checks its size, syntax and blankness. PrepareValue turns text
 * input into JSON text through normalizeJSONText and hands other values to JSONRaw's Scan;
 * ValidateValue then expects a JSONRaw in the record. Preparation lets through text that
 * validation refuses, such as 1e400, so a prepared value is not yet a valid one.
 */
#include "framework/core/field_json.h"

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::core {

namespace {

// The first character decides whether text may be JSON, with no trimming: [1,2] is kept, but with
// a leading space it becomes a JSON string. 12abc starts like a number, fails the syntax check and
// is quoted too.
std::string normalizeJSONText(const std::string& s) {
  if (s.empty()) return "\"\"";
  if (s == "null" || s == "true" || s == "false") return s;
  const char c = s.front();
  const bool mayBeJSON = c == '"' || c == '-' || (c >= '0' && c <= '9') || c == '[' || c == '{';
  // JSON text is kept as written, even one beyond the reader's limits (a
  // number out of range, nesting too deep): validation refuses it rather
  // than store it as a string.
  if (mayBeJSON && json::syntaxValid(s)) return s;
  return json::quoteString(s, false);
}

}  // namespace

std::string JSONField::ColumnType(App&) const { return "JSON DEFAULT NULL"; }

Result<Any> JSONField::PrepareValue(const Record&, const Any& raw) const {
  types::JSONRaw value;
  if (const std::string* s = raw.ifString()) {
    QS_TRY(value.Scan(normalizeJSONText(*s)));
  } else {
    QS_TRY(value.Scan(raw));
  }
  return types::toAny(value);
}

int64_t JSONField::CalculateMaxBodySize() const { return MaxSize > 0 ? MaxSize : kDefaultJSONFieldMaxSize; }

Status JSONField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  const types::JSONRaw* v = types::objectValue<types::JSONRaw>(raw);
  if (!v) return fail(unsupportedValueError());
  const int64_t limit = CalculateMaxBodySize();
  // The limit applies to the stored text, added quotes included: with a limit of 5, the input abcd
  // is stored as 6 bytes and refused. Testing size first avoids parsing oversized text.
  if (static_cast<int64_t>(v->bytes().size()) > limit) {
    return fail(validation::newError("validation_json_size_limit",
                                     "The maximum allowed JSON size is {{.maxSize}} bytes",
                                     {{"maxSize", Any(limit)}}));
  }
  // An empty value is not JSON text but passes here; the Required check below refuses it.
  if (!v->empty() && !json::valid(v->bytes())) {
    return fail(validation::newError("validation_invalid_json", "Must be a valid json value"));
  }
  if (Required) {
    // Only outer blanks are ignored, so "[ ]" counts as a value, as do 0 and false. The string
    // must outlive text, which is a view.
    const std::string whole = v->String();
    const std::string_view text = textfmt::trimSpace(whole);
    if (text == "null" || text == "[]" || text == "{}" || text.empty() || text == "\"\"") {
      return fail(requiredError());
    }
  }
  return ok();
}

Status JSONField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  errs.check("maxSize", {[&] { return intInRange(MaxSize, 0, kMaxSafeInteger); }});
  return errs.result();
}

Any::Map JSONField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("maxSize", Any(MaxSize));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status JSONField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("maxSize", MaxSize));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr JSONField::Clone() const { return std::make_shared<JSONField>(*this); }

}  // namespace qs::core
