/*
 * Forwards model calls to a wrapped record, so that a concrete type has to supply only a
 * collection name and an error text. The record may be missing: reads then give empty values,
 * writes do nothing, and exports and pre-validation fail with that text. PreValidate also holds
 * the record to the named collection, which is how a failed lookup in newAuthSystemRecord comes to
 * light.
 */
#include "framework/core/auth_system_record.h"

#include "framework/core/app.h"

namespace qs::core {

namespace {

// Never the name of a system collection, so pre-validation refuses records
// made over it.
constexpr const char* kPlaceholderCollectionName = "_missingAuthSystemCollection";

}  // namespace

AuthSystemRecord::AuthSystemRecord(RecordPtr record, std::string_view collectionName,
                                   std::string_view invalidProxyText)
    : record_(std::move(record)), collectionName_(collectionName), invalidProxyText_(invalidProxyText) {}

// A missing record counts as new, in line with its empty LastSavedPK.
bool AuthSystemRecord::IsNew() const { return !record_ || record_->IsNew(); }

std::string AuthSystemRecord::LastSavedPK() const { return record_ ? record_->LastSavedPK() : std::string(); }

void AuthSystemRecord::MarkAsNew() {
  if (record_) record_->MarkAsNew();
}

void AuthSystemRecord::MarkAsNotNew() {
  if (record_) record_->MarkAsNotNew();
}

std::string AuthSystemRecord::PK() const { return record_ ? record_->PK() : std::string(); }

std::string AuthSystemRecord::TableName() const { return record_ ? record_->TableName() : std::string(); }

// A missing record is an error here, since an empty map would look like a row without values.
Result<Any::Map> AuthSystemRecord::DBExport(App& app) {
  if (!record_) return fail(std::string(invalidProxyText_));
  return record_->DBExport(app);
}

Result<Any::Map> AuthSystemRecord::DBExportChanges(App& app) {
  if (!record_) return fail(std::string(invalidProxyText_));
  return record_->DBExportChanges(app);
}

std::vector<std::string> AuthSystemRecord::HookTags() const {
  return record_ ? record_->HookTags() : std::vector<std::string>{};
}

Status AuthSystemRecord::PreValidate(const Context&, App&) {
  // The order matters: the record and its collection are tested for null before the name is read
  // through them.
  if (!record_ || !record_->Collection() || record_->Collection()->Name != collectionName_) {
    return fail(std::string(invalidProxyText_));
  }
  return ok();
}

std::string AuthSystemRecord::Id() const { return record_ ? record_->Id : std::string(); }

void AuthSystemRecord::SetId(std::string_view id) {
  if (record_) record_->Id = std::string(id);
}

Any AuthSystemRecord::Get(std::string_view key) const { return record_ ? record_->Get(key) : Any(); }

void AuthSystemRecord::Set(std::string_view key, const Any& value) {
  if (record_) record_->Set(key, value);
}

std::string AuthSystemRecord::GetString(std::string_view key) const {
  return record_ ? record_->GetString(key) : std::string();
}

types::DateTime AuthSystemRecord::GetDateTime(std::string_view key) const {
  return record_ ? record_->GetDateTime(key) : types::DateTime();
}

// The comparison is strict: with a limit of 5 minutes, a record exactly 5 minutes old gives false
// and one a second older gives true.
bool AuthSystemRecord::createdLongerAgoThan(std::chrono::nanoseconds maxElapsed) const {
  return types::NowDateTime().Sub(Created()) > maxElapsed;
}

RecordPtr newAuthSystemRecord(App& app, std::string_view collectionName) {
  // A lookup error is not passed on; the caller gets a record either way and learns of the problem
  // only at pre-validation.
  if (auto collection = app.FindCachedCollectionByNameOrId(collectionName)) return NewRecord(*collection);
  return NewRecord(NewBaseCollection(kPlaceholderCollectionName));
}

}  // namespace qs::core
