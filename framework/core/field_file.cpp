/*
 * Keeps a record's stored file names and its new uploads in one value, and keeps the storage in
 * step with the row. Setters and PrepareValue reduce input to a list of distinct names and
 * uploads, and DriverValue writes just the names. Intercept then works around the save: files are
 * uploaded before the row is written, replaced ones are deleted only after success, and new ones
 * are removed after a failure. Two prefixed keys on the record carry the names to delete and the
 * finished uploads from one step to the next.
 */
#include "framework/core/field_file.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "framework/core/app.h"
#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/list/list.h"
#include "framework/tools/sqldb/wal_sync.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"

namespace qs::core {

namespace {

// Keeps error messages short when a client sends very long names.
constexpr size_t kMaxShownInvalidNameBytes = 250;
constexpr size_t kMaxUploadNameBytes = 150;

using FileValues = std::vector<Any>;

// An upload and a stored file are both known by name, which makes them comparable. Anything else
// gives an empty name.
std::string itemName(const Any& item) {
  if (auto f = filesystem::fileFromAny(item)) return f->Name;
  if (const std::string* s = item.ifString()) return *s;
  return {};
}

// The first item of a name wins, so an upload that follows a stored file of the same name is
// dropped.
FileValues dedupeByName(FileValues items) {
  FileValues out;
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    if (!seen.insert(itemName(item)).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// Accepts null, an upload, a list or anything that converts to strings. List elements are resolved
// by recursion.
FileValues toItemsRaw(const Any& value) {
  if (value.isNull()) return {};
  if (filesystem::fileFromAny(value)) return {value};
  if (const Any::List* list = value.ifList()) {
    FileValues out;
    for (const Any& element : *list) {
      FileValues sub = toItemsRaw(element);
      // An element counts only if it stands for exactly one file: null gives none and a nested
      // list of two gives two, so both are left out.
      if (sub.size() == 1) out.push_back(std::move(sub.front()));
    }
    return out;
  }
  FileValues out;
  for (auto& name : list::ToUniqueStringSlice(value)) out.emplace_back(std::move(name));
  return out;
}

// The value as a list of stored names and new uploads, each name once.
FileValues toItems(const Any& value) { return dedupeByName(toItemsRaw(value)); }

std::vector<std::string> nameItems(const FileValues& items) {
  std::vector<std::string> out;
  for (const Any& item : items) {
    if (const std::string* s = item.ifString()) out.push_back(*s);
  }
  return out;
}

std::vector<filesystem::FilePtr> uploadItems(const FileValues& items) {
  std::vector<filesystem::FilePtr> out;
  for (const Any& item : items) {
    if (auto f = filesystem::fileFromAny(item)) out.push_back(std::move(f));
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Any filesToAny(const std::vector<filesystem::FilePtr>& files) {
  Any::List out;
  for (const auto& f : files) out.push_back(filesystem::fileToAny(f));
  return Any(std::move(out));
}

std::vector<filesystem::FilePtr> filesFromAny(const Any& value) {
  std::vector<filesystem::FilePtr> out;
  if (const Any::List* list = value.ifList()) {
    for (const Any& item : *list) {
      if (auto f = filesystem::fileFromAny(item)) out.push_back(std::move(f));
    }
  }
  return out;
}

// Distinct non-empty names, in order.
std::vector<std::string> uniqueNames(std::vector<std::string> names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& n : names) {
    // The empty test comes first, so an empty name does not enter the set. insert copies the name,
    // which leaves n intact for the move below.
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

Any namesToAny(const std::vector<std::string>& names) {
  Any::List out;
  for (const auto& n : names) out.emplace_back(n);
  return Any(std::move(out));
}

// Empty only when both are empty, so a caller that passes at least one error may dereference the
// result.
std::optional<Error> joinErrors(const std::optional<Error>& a, const std::optional<Error>& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::join({*a, *b});
}

}  // namespace

// The stored form depends on the field being single or multiple, and DriverValue makes the same
// distinction.
std::string FileField::ColumnType(App&) const {
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

// A single field keeps the last item: ["a.png", "b.png"] becomes "b.png". No items give "" or an
// empty list, not null.
Any FileField::normalize(const Any& raw) const {
  FileValues items = toItems(raw);
  if (IsMultiple()) return Any(Any::List(std::move(items)));
  return items.empty() ? Any("") : std::move(items.back());
}

Result<Any> FileField::PrepareValue(const Record&, const Any& raw) const { return normalize(raw); }

// An upload still in the record is written to the row as its name, since the row write runs before
// interceptExecute swaps uploads for names.
Result<Any> FileField::DriverValue(const Record& record) const {
  const FileValues items = toItems(record.GetRaw(Name));
  if (IsMultiple()) {
    Any::List names;
    for (const Any& item : items) names.emplace_back(itemName(item));
    return Any(std::move(names));
  }
  return items.empty() ? Any("") : Any(itemName(items.back()));
}

int64_t FileField::CalculateMaxBodySize() const {
  const int64_t size = sizeLimit();
  const int64_t count = selectLimit();
  // Dividing first avoids overflow in the product: a size above max / count would not fit, so the
  // largest int64 is returned. The count must not be zero.
  if (size > std::numeric_limits<int64_t>::max() / count) return std::numeric_limits<int64_t>::max();
  return size * count;
}

GetterFunc FileField::FindGetter(std::string_view key) const {
  // The getters capture a copy of the name, so they do not depend on this field object staying
  // alive.
  const std::string name = Name;
  if (key == name) return [name](const Record& r) { return r.GetRaw(name); };
  if (key == name + ":unsaved") {
    return [name](const Record& r) { return filesToAny(uploadItems(toItems(r.GetRaw(name)))); };
  }
  if (key == name + ":uploaded") {
    return [name](const Record& r) {
      routine::plainLog("[file field getter] please replace :uploaded with :unsaved");
      return filesToAny(uploadItems(toItems(r.GetRaw(name))));
    };
  }
  return {};
}

// Handles plain assignment, prepend, append and removal by the shape of the key. All of them end
// in store, which removes duplicates and picks the single or multiple form as it was when the
// setter was made.
SetterFunc FileField::FindSetter(std::string_view key) const {
  const std::string name = Name;
  const bool multiple = IsMultiple();
  auto store = [name, multiple](Record& r, FileValues items) {
    items = dedupeByName(std::move(items));
    if (multiple) {
      r.SetRaw(name, Any(Any::List(std::move(items))));
    } else {
      r.SetRaw(name, items.empty() ? Any("") : std::move(items.back()));
    }
  };
  if (key == name) return [store](Record& r, const Any& raw) { store(r, toItems(raw)); };
  // Prepend: with [a, b] held, adding c gives [c, a, b]. A single field keeps the last item, so a
  // file already held stays.
  if (key == "+" + name) {
    return [name, store](Record& r, const Any& raw) {
      FileValues items = toItems(raw);
      for (auto& item : toItems(r.GetRaw(name))) items.push_back(std::move(item));
      store(r, std::move(items));
    };
  }
  // Append: with [a, b] held, adding c gives [a, b, c]. In a single field the new file replaces
  // the old one.
  if (key == name + "+") {
    return [name, store](Record& r, const Any& raw) {
      FileValues items = toItems(r.GetRaw(name));
      for (auto& item : toItems(raw)) items.push_back(std::move(item));
      store(r, std::move(items));
    };
  }
  // Removal goes by name, so it drops stored files and pending uploads alike; unknown names have
  // no effect.
  if (key == name + "-") {
    return [name, store](Record& r, const Any& raw) {
      std::vector<std::string> drop;
      for (const Any& item : toItems(raw)) drop.push_back(itemName(item));
      FileValues kept;
      for (auto& item : toItems(r.GetRaw(name))) {
        if (!contains(drop, itemName(item))) kept.push_back(std::move(item));
      }
      store(r, std::move(kept));
    };
  }
  return {};
}

// Names the row holds now, looked up by the last saved key because the record's Id may have been
// changed since. If the record is new or the lookup fails, the record's original state is used.
std::vector<std::string> FileField::latestStoredNames(App& app, const Record& record) const {
  RecordPtr latest;
  if (!record.IsNew()) {
    if (auto stored = app.FindRecordById(record.Collection(), record.LastSavedPK())) latest = *stored;
  }
  if (!latest) latest = record.Original();
  std::vector<std::string> names;
  for (const Any& item : toItems(latest->GetRaw(Name))) names.push_back(itemName(item));
  return names;
}

Status FileField::ValidateValue(const Context&, App& app, const Record& record) const {
  const FileValues items = toItems(record.GetRaw(Name));
  if (items.empty()) {
    if (Required) return fail(requiredError());
    return ok();
  }

  // A client may keep or drop stored files, never name one the record
  // does not own.
  const std::vector<std::string> stored = latestStoredNames(app, record);
  Any::List invalid;
  for (const std::string& name : nameItems(items)) {
    // Uploads are not in this list, so only plain names must already be stored.
    if (!contains(stored, name)) invalid.emplace_back(validators::cutStr(name, kMaxShownInvalidNameBytes));
  }
  if (!invalid.empty()) {
    return fail(validation::newError("validation_invalid_file", "Invalid new files: {{.invalidFiles}}.",
                                     {{"invalidFiles", Any(std::move(invalid))}}));
  }

  // Kept files and new uploads count together towards the limit.
  if (static_cast<int64_t>(items.size()) > selectLimit()) {
    return fail(validation::newError("validation_too_many_files", "The maximum allowed files is {{.maxSelect}}",
                                     {{"maxSelect", Any(selectLimit())}}));
  }

  const auto sizeRule = validators::UploadedFileSize(sizeLimit());
  const auto mimeRule = validators::UploadedFileMimeType(MimeTypes);
  for (const auto& file : uploadItems(items)) {
    const Any name(file->Name);
    // The length is counted in bytes, from 1 to 150.
    if (file->Name.empty() || file->Name.size() > kMaxUploadNameBytes) {
      return fail(validation::newError(
          "validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
          {{"min", Any(int64_t{1})}, {"max", Any(static_cast<int64_t>(kMaxUploadNameBytes))}}));
    }
    // The name may not start with a dot or contain a slash or backslash, and needs two characters
    // or more: "a.png" passes, ".env" and "a" do not.
    if (auto e = validation::match(name, R"(^[^\./\\][^/\\]+$)")) return fail(*e);
    const Any value = filesystem::fileToAny(file);
    if (auto e = sizeRule(value)) return fail(*e);
    if (!MimeTypes.empty()) {
      if (auto e = mimeRule(value)) return fail(*e);
    }
  }
  return ok();
}

Status FileField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  errs.check("maxSelect", {[&] { return intInRange(MaxSelect, 0, kMaxSafeInteger); }});
  errs.check("maxSize", {[&] { return intInRange(MaxSize, 0, kMaxSafeInteger); }});
  errs.check("thumbs", {[&]() -> std::optional<Error> {
               validation::Errors items;
               for (size_t i = 0; i < Thumbs.size(); ++i) {
                 const std::string& t = Thumbs[i];
                 // Zero for both sides is refused, with or without a suffix; one zero is fine, so
                 // "0x100" and "100x0t" pass. Errors are keyed by the position in the list.
                 if (t == "0x0" || t == "0x0t" || t == "0x0b" || t == "0x0f") {
                   items.set(std::to_string(i), validation::newError("validation_not_in_invalid", "must not be in list"));
                 } else if (auto e = validation::match(Any(t), R"(^(\d+)x(\d+)(t|b|f)?$)")) {
                   items.set(std::to_string(i), *e);
                 }
               }
               return items.toError();
             }});
  return errs.result();
}

// Returns the names it could not delete together with the joined error; both are empty on success.
// Every name is tried, so one failure does not stop the others.
std::pair<std::vector<std::string>, std::optional<Error>> FileField::deleteFilesByNames(
    App& app, const Record& record, std::vector<std::string> names) const {
  if (names.empty()) return {{}, std::nullopt};
  // Without an id there is no directory that belongs to the record.
  if (record.Id.empty()) return {std::move(names), Error("the record doesn't have an id")};
  auto storage = app.NewFilesystem();
  if (!storage) return {std::move(names), storage.error()};
  const std::string dir = record.BaseFilesPath();

  std::vector<Error> failures;
  // Runs backwards so that erasing entry i does not shift the entries still to be visited.
  for (size_t i = names.size(); i-- > 0;) {
    const std::string name = names[i];
    // A name with a separator could point outside the record's directory, so it is skipped.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) continue;
    // A file that is already gone counts as deleted, which lets the clean-up be repeated.
    if (auto st = (*storage)->Delete(dir + "/" + name); !st && !is(st.error(), filesystem::ErrNotFound)) {
      failures.push_back(Error::wrapWithText(
          "file " + std::to_string(i) + " (" + textfmt::quote(name) + "): " + st.error().message(), st.error()));
      continue;
    }
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string thumbs = dir + "/thumbs_" + name + "/";
    // Thumbs are derived from the file, so trouble with them is logged and does not make the
    // deletion fail.
    if (auto thumbErrs = (*storage)->DeletePrefix(thumbs); !thumbErrs.empty()) {
      app.Logger().Error("Failed to delete file thumbs", {{"prefix", thumbs}, {"error", Error::join(thumbErrs)}});
    }
  }
  (void)(*storage)->Close();
  if (failures.empty()) return {{}, std::nullopt};
  const Error joined = *Error::join(failures);
  return {std::move(names), Error::wrap("failed to delete all files", joined)};
}

Status FileField::uploadNewFiles(App& app, Record& record) const {
  std::vector<filesystem::FilePtr> uploads = uploadItems(toItems(record.GetRaw(Name)));
  if (uploads.empty()) return ok();
  if (record.Id.empty()) return fail("uploading files requires the record to have a valid nonempty id");
  const std::string dir = record.BaseFilesPath();
  // Uploads the request already wrote to this record's directory.
  std::erase_if(uploads, [&dir](const filesystem::FilePtr& f) { return f->StoredAt == dir + "/" + f->Name; });
  if (uploads.empty()) return ok();
  // Opened only when something is left to upload, so saves without new files need no storage.
  QS_ASSIGN_OR_RETURN(auto storage, app.NewFilesystem());

  std::vector<std::string> done;
  for (const auto& file : uploads) {
    if (auto st = storage->UploadFile(*file, dir + "/" + file->Name); !st) {
      const Error uploadErr =
          Error::wrapWithText(textfmt::quote(file->Name) + ": " + st.error().message(), st.error());
      (void)storage->Close();
      // Takes back the files uploaded so far in this call, leaving no half-finished set. The first
      // storage handle is closed before, as the clean-up opens its own.
      auto [left, cleanupErr] = deleteFilesByNames(app, record, done);
      const Error all = *joinErrors(uploadErr, cleanupErr);
      return fail(Error::wrap("failed to upload all files", all));
    }
    done.push_back(file->Name);
  }
  (void)storage->Close();
  return ok();
}

// The order matters: old names are read while the row still has them, files are uploaded before
// the row names them, and the record is changed only after the write succeeded.
Status FileField::interceptExecute(App& app, Record& record, const InterceptAction& action) const {
  const std::vector<std::string> oldNames = latestStoredNames(app, record);
  QS_TRY(uploadNewFiles(app, record));

  if (auto st = action(); !st) {
    // Committed but not synced: the row may be there, naming the new
    // files, so they stay (the orphan sweep takes them if a recovery
    // drops the row).
    if (is(st.error(), sqldb::ErrNotDurable)) return st;
    std::vector<std::string> uploaded;
    // On failure the record still holds the uploads themselves, so their names can be taken from
    // it.
    for (const auto& f : uploadItems(toItems(record.GetRaw(Name)))) uploaded.push_back(f->Name);
    auto [left, cleanupErr] = deleteFilesByNames(app, record, uploaded);
    if (!left.empty()) {
      app.Logger().Warn("Failed to cleanup the new uploaded file after record db write failure",
                        {{"error", cleanupErr}, {"failedToDelete", namesToAny(left)}});
    }
    if (!cleanupErr) return st;
    return fail(*joinErrors(st.error(), cleanupErr));
  }

  FileValues items = toItems(record.GetRaw(Name));
  const std::vector<std::string> kept = nameItems(items);
  const std::string deletedKey = std::string(kDeletedFilesKeyPrefix) + Name;
  const std::string uploadedKey = std::string(kUploadedFilesKeyPrefix) + Name;

  // Names from an earlier save are kept and extended, so several saves before the final outcome
  // add up. With [a, b] stored and only b kept, a is added.
  std::vector<std::string> toDelete = list::ToUniqueStringSlice(record.GetRaw(deletedKey));
  for (const std::string& name : oldNames) {
    if (!contains(kept, name)) toDelete.push_back(name);
  }
  record.SetRaw(deletedKey, namesToAny(uniqueNames(std::move(toDelete))));

  std::vector<filesystem::FilePtr> uploaded = filesFromAny(record.GetRaw(uploadedKey));
  for (Any& item : items) {
    if (auto f = filesystem::fileFromAny(item)) {
      uploaded.push_back(f);
      // From here on the upload is an ordinary stored name; the file object lives on in the
      // uploaded key in case the save still has to be undone.
      item = Any(f->Name);
    }
  }
  record.SetRaw(uploadedKey, filesToAny(uploaded));
  record.SetRaw(Name, normalize(Any(std::move(items))));
  return ok();
}

Status FileField::interceptAfterSuccess(App& app, Record& record, const InterceptAction& action) const {
  // The new files now belong to the saved record, so the list used to undo them is cleared.
  record.SetRaw(std::string(kUploadedFilesKeyPrefix) + Name, Any());

  const std::string deletedKey = std::string(kDeletedFilesKeyPrefix) + Name;
  const std::vector<std::string> current = nameItems(toItems(record.GetRaw(Name)));
  std::vector<std::string> toDelete;
  for (auto& name : list::ToUniqueStringSlice(record.GetRaw(deletedKey))) {
    // A name marked for deletion may be in use again, through a later save or a new upload of the
    // same name; its file must stay.
    if (!contains(current, name)) toDelete.push_back(std::move(name));
  }
  auto [failed, err] = deleteFilesByNames(app, record, std::move(toDelete));
  // Names that could not be deleted stay on the record, so a later successful save tries them
  // again.
  record.SetRaw(deletedKey, namesToAny(failed));
  if (err) {
    // The row already holds the new value: the save succeeded, and a
    // client told otherwise would repeat it. What failed is only the
    // storage's clean-up, so each object left behind is named for the
    // operator instead.
    const std::string dir = record.BaseFilesPath();
    for (const std::string& name : failed) {
      app.Logger().Error("Failed to delete a replaced or removed file; it stays in the storage",
                         {{"key", dir + "/" + name}, {"error", *err}});
    }
  }
  return action();
}

Status FileField::interceptAfterFailure(App& app, Record& record, const InterceptAction& action) const {
  // Inside a transaction nothing is removed here, and both keys stay on the record.
  if (app.IsTransactional()) return action();

  const std::string uploadedKey = std::string(kUploadedFilesKeyPrefix) + Name;
  std::vector<std::string> uploaded;
  for (const auto& f : filesFromAny(record.GetRaw(uploadedKey))) uploaded.push_back(f->Name);
  auto [left, err] = deleteFilesByNames(app, record, uniqueNames(std::move(uploaded)));
  // After an incomplete clean-up the uploaded key is kept, so the leftovers are still known.
  if (err) {
    app.Logger().Warn("Failed to cleanup all new files after record commit failure",
                      {{"error", err}, {"failedToDelete", namesToAny(left)}});
  } else {
    record.SetRaw(uploadedKey, Any());
  }
  // The save failed, so the old files are still in use and must not be deleted later.
  record.SetRaw(std::string(kDeletedFilesKeyPrefix) + Name, Any());

  if (record.LastSavedPK().empty() && !record.Id.empty()) {
    // A new record's directory that the failed save left empty goes too.
    if (auto storage = app.NewFilesystem()) {
      const std::string dir = record.BaseFilesPath();
      // Only an empty directory is removed; files that could not be deleted above keep it in
      // place.
      if ((*storage)->IsEmptyDir(dir)) {
        if (auto st = (*storage)->Delete(dir); !st && !is(st.error(), filesystem::ErrNotFound)) {
          app.Logger().Warn("Failed to delete empty dir after new record commit failure", {{"error", st.error()}});
        }
      }
      (void)(*storage)->Close();
    } else {
      app.Logger().Warn("Failed to delete empty dir after new record commit failure", {{"error", storage.error()}});
    }
  }
  return action();
}

// Picks the step that belongs to the action name. Other actions run unchanged, and the chosen step
// has to run the action itself.
Status FileField::Intercept(const Context&, App& app, Record& record, std::string_view actionName,
                            const InterceptAction& action) const {
  if (actionName == "createExecute" || actionName == "updateExecute") return interceptExecute(app, record, action);
  if (actionName == "afterCreate" || actionName == "afterUpdate") return interceptAfterSuccess(app, record, action);
  if (actionName == "afterCreateFailure" || actionName == "afterUpdateError") {
    return interceptAfterFailure(app, record, action);
  }
  return action();
}

Any::Map FileField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("maxSize", Any(MaxSize));
  out.insert_or_assign("maxSelect", Any(MaxSelect));
  out.insert_or_assign("mimeTypes", stringListToAny(MimeTypes));
  out.insert_or_assign("thumbs", stringListToAny(Thumbs));
  out.insert_or_assign("protected", Any(Protected));
  out.insert_or_assign("required", Any(Required));
  return out;
}

// Stops at the first setting that cannot be read, so the ones before it may already be changed.
Status FileField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("maxSize", MaxSize));
  QS_TRY(in.read("maxSelect", MaxSelect));
  QS_TRY(in.read("mimeTypes", MimeTypes));
  QS_TRY(in.read("thumbs", Thumbs));
  QS_TRY(in.read("protected", Protected));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr FileField::Clone() const { return std::make_shared<FileField>(*this); }

}  // namespace qs::core
