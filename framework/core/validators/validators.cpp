/*
 * Implements value rules that return nothing on success or a validation error, along with helpers
 * that compare dynamic values and reshape errors. The rule factories capture their settings in the
 * returned function, so a rule can be built once and applied to many values. Equality goes through
 * dereferencing, so a typed wrapper matches its plain form. The upload rules turn the value into a
 * file first and shorten long names in their messages. The error helpers work on finished results:
 * one maps a database failure to named fields, the other merges two outcomes.
 */
#include "framework/core/validators/validators.h"

#include <re2/re2.h>

#include <array>

#include "framework/tools/filesystem/file.h"
#include "framework/tools/filesystem/mime.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::validators {

namespace {

// Applies to the name alone: a 400-byte file name is shown as its first 300 bytes plus "...", 303
// bytes in all.
constexpr size_t kMaxShownNameBytes = 300;
// Typed values may wrap one another; a chain this long is a cycle.
constexpr int kMaxDereferences = 32;


// The kind is compared first, so the integer 1 and the double 1.0 differ even though their numbers
// are equal.
bool sameKindAndValue(const Any& a, const Any& b) { return a.kind() == b.kind() && a == b; }

// The regular-expression error texts, phrased by error kind.
std::string_view regexErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    // An empty text tells IsRegex to fall back to the engine's own message.
    default: return {};
  }
}

}  // namespace

// An object value can hold a null pointer, so being an object does not yet mean there is something
// behind it.
bool checkIsNil(const Any& value) { return value.isNull() || (value.isObject() && !value.asObject()); }

std::optional<Any> dereference(const Any& value) {
  Any current = value;
  // Unwraps one layer per round, at most 32. A value wrapped 32 times still comes out plain; with
  // 33 layers it is still an object after the loop, and the result is none.
  for (int i = 0; i < kMaxDereferences && current.isObject(); ++i) {
    if (!current.asObject()) return std::nullopt;
    current = current.asObject()->toAny();
  }
  if (current.isObject()) return std::nullopt;
  // A plain null ends up here too and is returned as a value, which differs from the none given
  // for an empty wrapper.
  return current;
}

bool compareValues(const Any& a, const Any& b) {
  if (sameKindAndValue(a, b)) return true;
  if (checkIsNil(a) && checkIsNil(b)) return true;
  auto da = dereference(a);
  auto db = dereference(b);
  // None on either side means unequal. Two absent values have already been accepted above, so they
  // do not reach this test.
  if (!da || !db) return false;
  return sameKindAndValue(*da, *db);
}

Rule Equal(Any expected) {
  return [expected = std::move(expected)](const Any& value) -> std::optional<Error> {
    if (compareValues(value, expected)) return std::nullopt;
    return validation::newError("validation_values_mismatch", "Values don't match.");
  };
}

Rule UniqueId(std::shared_ptr<sqldb::Builder> db, std::string table) {
  return [db = std::move(db), table = std::move(table)](const Any& value) -> std::optional<Error> {
    const std::string* id = value.ifString();
    if (!id || id->empty()) return std::nullopt;
    auto invalid = [] {
      return validation::newError("validation_invalid_or_existing_id", "The model id is invalid or already exists.");
    };
    // Without a database no id can be shown to be free, so every non-empty text is refused.
    if (!db) return invalid();
    auto row = db->Select({"id"}).From(table).Where(sqldb::HashExp({{"id", *id}})).Limit(1).One();
    // Only the no-rows outcome passes. A found row and a failed lookup, such as one on a table
    // that does not exist, both end in the same error.
    if (!row && is(row.error(), sqldb::ErrNoRows)) return std::nullopt;
    return invalid();
  };
}

std::optional<Error> IsRegex(const Any& value) {
  const std::string* text = value.ifString();
  if (!text) return validation::unsupportedValueType();
  if (text->empty()) return std::nullopt;
  RE2::Options options;
  // The pattern comes from the value being checked, so a bad one is reported through the returned
  // error instead of the engine's log.
  options.set_log_errors(false);
  const RE2 re(*text, options);
  if (re.ok()) return std::nullopt;
  const std::string_view kind = regexErrorText(re.error_code());
  // For the pattern "(" this gives "error parsing regexp: missing closing ):" followed by the
  // offending part in backquotes.
  std::string message = kind.empty() ? re.error()
                                     : "error parsing regexp: " + std::string(kind) + ": `" + re.error_arg() + "`";
  return validation::newError("validation_invalid_regex", std::move(message));
}

std::optional<Error> IPOrSubnet(const Any& value) { return validation::ipOrSubnet(value); }

Rule UploadedFileSize(int64_t maxBytes) {
  return [maxBytes](const Any& value) -> std::optional<Error> {
    const filesystem::FilePtr file = filesystem::fileFromAny(value);
    // The limit is inclusive, and a value that holds no file passes, so this rule does not make a
    // file required.
    if (!file || file->Size <= maxBytes) return std::nullopt;
    return validation::newError(
        "validation_file_size_limit",
        "Failed to upload {{.file}} - the maximum allowed file size is {{.maxSize}} bytes.",
        {{"file", Any(cutStr(file->OriginalName, kMaxShownNameBytes))}, {"maxSize", Any(maxBytes)}});
  };
}

Rule UploadedFileMimeType(std::vector<std::string> validTypes) {
  return [validTypes = std::move(validTypes)](const Any& value) -> std::optional<Error> {
    // Null and an empty object pass as "no file given". A plain value such as a text, or an object
    // that is not a file, is a type error instead.
    if (value.isNull()) return std::nullopt;
    if (!value.isObject()) return validation::unsupportedValueType();
    if (!value.asObject()) return std::nullopt;
    const filesystem::FilePtr file = filesystem::fileFromAny(value);
    if (!file) return validation::unsupportedValueType();

    // Shared by the cases where no type can be compared: an empty list of types, no reader,
    // content that does not open, or a type that is not detected.
    const Error unsupported = validation::newError(
        "validation_invalid_mime_type", "Failed to upload " + textfmt::quote(cutStr(file->OriginalName, kMaxShownNameBytes)) +
                                            " due to unsupported file type.");
    if (validTypes.empty() || !file->Reader) return unsupported;
    auto in = file->Reader->Open();
    // Opening can fail, or succeed with a null stream; both are tested before the stream is
    // dereferenced.
    if (!in || !*in) return unsupported;
    auto detected = filesystem::DetectMimeTypeOfStream(**in);
    in->reset();  // close the content before returning
    if (!detected) return unsupported;

    const std::vector<std::string> names = filesystem::mimeTypeAliases(*detected);
    for (const std::string& valid : validTypes) {
      // The allowed entry is reduced to its media type, so "image/png; q=1" matches image/png. The
      // error text below lists the entries as they were given.
      const std::string want = filesystem::mediaTypeOf(valid);
      for (const std::string& name : names) {
        if (name == want) return std::nullopt;
      }
    }
    std::string joined;
    for (size_t i = 0; i < validTypes.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += validTypes[i];
    }
    return validation::newError("validation_invalid_mime_type",
                                textfmt::quote(file->Name) + " mime type must be one of: " + joined + ".");
  };
}

Error NormalizeUniqueIndexError(const Error& err, std::string_view tableOrAlias,
                                const std::vector<std::string>& fieldNames) {
  // Must come before the text search, since an error map may itself contain the words looked for
  // below.
  if (validation::asErrors(err)) return err;
  std::string msg = textfmt::toLowerAscii(err.message());
  if (msg.find("unique constraint failed") == std::string::npos) return err;
  msg = std::string(textfmt::trimSpace(msg));
  // Turns the column list into words between spaces: "posts.title, posts.slug" becomes
  // "posts.title  posts.slug ", with the added space closing the last name.
  for (char& c : msg) {
    if (c == ',') c = ' ';
  }
  msg += ' ';
  validation::Errors errs;
  for (const std::string& name : fieldNames) {
    // The spaces on both sides force a whole-name match: " posts.slug " is not found in "
    // posts.slug2 " or " blogposts.slug ".
    std::string qualified = " ";
    qualified += tableOrAlias;
    qualified += ".";
    qualified += name;
    qualified += " ";
    const std::string needle = textfmt::toLowerAscii(qualified);
    if (msg.find(needle) != std::string::npos) {
      // Stored under the caller's spelling of the name; only the search text is lowercased.
      errs.set(name, validation::newError("validation_not_unique", "Value must be unique"));
    }
  }
  // If none of the fields is named, for instance because the failure is on another table, the
  // error is returned as it came.
  if (auto joined = errs.toError()) return *joined;
  return err;
}

std::optional<Error> JoinValidationErrors(const std::optional<Error>& a, const std::optional<Error>& b) {
  const validation::Errors* ea = a ? validation::asErrors(*a) : nullptr;
  const validation::Errors* eb = b ? validation::asErrors(*b) : nullptr;
  if (ea && eb) {
    validation::Errors merged(ea->items());
    // Set after a's entries, so b wins on a shared key: {name, type} and {type, id} give three
    // entries, with type taken from b.
    for (const auto& [key, e] : eb->items()) merged.set(key, e);
    if (!merged.empty()) return merged.toError();
  }
  // Reached when at least one side is not an error map, or both maps are empty. A non-empty map
  // then wins, and a plain error on the other side is dropped.
  if (ea && !ea->empty()) return a;
  if (eb && !eb->empty()) return b;
  std::vector<Error> both;
  if (a) both.push_back(*a);
  if (b) both.push_back(*b);
  return Error::join(both);
}

// The limit n counts bytes without the dots, so the result can be n + 3 bytes long.
std::string cutStr(std::string_view text, size_t n) {
  return text.size() <= n ? std::string(text) : std::string(text.substr(0, n)) + "...";
}

}  // namespace qs::validators
