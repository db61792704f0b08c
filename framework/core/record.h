#pragma once

// A record is one row of a collection's table held in memory: the values
// as loaded (original data), the values set since (data, which also holds
// custom keys and the field types' "@qsInternal" scratch keys), expanded
// relations and the export flags. Every value set or read by key passes
// through the collection's fields, which may answer modified keys ("+name",
// "name+", "name-", "name:autogenerate", ...).

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/collection.h"
#include "framework/core/field.h"
#include "framework/core/model.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/store/store.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/types/geo_point.h"

namespace qs::sqldb {
class Row;
}

namespace qs::json {
class Writer;
}

namespace qs::core {

class Record;
using RecordPtr = std::shared_ptr<Record>;

// The prefix of the field types' internal record keys, never exported.
inline constexpr std::string_view kInternalKeyPrefix = "@qsInternal";

// Typed wrappers around a record (the auth system records); the record
// hooks treat a proxy as its record.
class RecordProxy {
 public:
  virtual ~RecordProxy() = default;
  [[nodiscard]] virtual RecordPtr ProxyRecord() const = 0;
  virtual void SetProxyRecord(RecordPtr record) = 0;
};

class Record final : public BaseModel, public DBExporter, public HookTagger {
 public:
  // Use NewRecord; public for make_shared.
  explicit Record(std::shared_ptr<const core::Collection> collection);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  [[nodiscard]] const std::shared_ptr<const core::Collection>& Collection() const { return collection_; }

  // Model and hooks.
  [[nodiscard]] std::string TableName() const override;
  // The collection's name, then its id.
  [[nodiscard]] std::vector<std::string> HookTags() const override;
  // The collection id, "/", and the last saved key (the current id when
  // never saved).
  [[nodiscard]] std::string BaseFilesPath() const;
  // After a row was scanned into the record: "missing record primary key"
  // for an empty id; else not new, and the original data become the
  // current field values.
  [[nodiscard]] Status PostScan();

  // Key access.
  void SetRaw(std::string_view key, Any value);
  [[nodiscard]] Any GetRaw(std::string_view key) const;
  // The field that took the key (by its setter, or by its exact name
  // through PrepareValue), or null.
  const Field* SetIfFieldExists(std::string_view key, const Any& value);
  // "expand" replaces the expansions; a key no field takes is custom data.
  void Set(std::string_view key, const Any& value);
  // "expand" gives a copy of the expansions; else the first field getter
  // for the key, else GetRaw.
  [[nodiscard]] Any Get(std::string_view key) const;
  void Load(const Any::Map& data);

  [[nodiscard]] bool GetBool(std::string_view key) const;
  [[nodiscard]] std::string GetString(std::string_view key) const;
  [[nodiscard]] int64_t GetInt(std::string_view key) const;
  [[nodiscard]] double GetFloat(std::string_view key) const;
  [[nodiscard]] types::DateTime GetDateTime(std::string_view key) const;
  [[nodiscard]] types::GeoPoint GetGeoPoint(std::string_view key) const;
  // Distinct non-empty texts in first-seen order.
  [[nodiscard]] std::vector<std::string> GetStringSlice(std::string_view key) const;
  // GetString of the key decoded as JSON.
  [[nodiscard]] Result<Any> UnmarshalJSONField(std::string_view key) const;
  // Every field name to Get of it.
  [[nodiscard]] Any::Map FieldsData() const;
  // Set keys that are no field name and not internal.
  [[nodiscard]] Any::Map CustomData() const;

  // Expansions: each entry one record or a list of records (see
  // recordToAny).
  [[nodiscard]] Any::Map Expand() const;
  [[nodiscard]] bool hasExpandStore() const { return expand_ != nullptr; }
  void SetExpand(const Any::Map& expand);
  void MergeExpand(const Any::Map& expand);
  [[nodiscard]] RecordPtr ExpandedOne(std::string_view key) const;
  [[nodiscard]] std::vector<RecordPtr> ExpandedAll(std::string_view key) const;

  // Copies: the loaded state only; the loaded state with the current field
  // values; everything (expanded records shared).
  [[nodiscard]] RecordPtr Original() const;
  [[nodiscard]] RecordPtr Fresh() const;
  [[nodiscard]] RecordPtr Clone() const;

  // Files.
  [[nodiscard]] std::vector<filesystem::FilePtr> GetUnsavedFiles(std::string_view key) const;
  [[nodiscard]] std::vector<filesystem::FilePtr> GetUploadedFiles(std::string_view key) const;
  [[nodiscard]] FieldPtr FindFileFieldByFile(std::string_view filename) const;

  // Submitted data with every key a field takes (plain or modified)
  // replaced by that field's resulting value under its plain name.
  [[nodiscard]] Any::Map ReplaceModifiers(const Any::Map& data) const;

  // Export controls; each returns the record for chaining.
  Record& WithCustomData(bool state);
  Record& IgnoreEmailVisibility(bool state);
  Record& IgnoreUnchangedFields(bool state);
  Record& Hide(std::initializer_list<std::string_view> keys);
  Record& Hide(const std::vector<std::string>& keys);
  Record& Unhide(std::initializer_list<std::string_view> keys);
  Record& Unhide(const std::vector<std::string>& keys);

  // The export every API answer carries, and its JSON text (keys in
  // ascending byte order).
  [[nodiscard]] Any::Map PublicExport() const;
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The same JSON written straight to `w` (as the value where the writer
  // stands), without making the export map first.
  [[nodiscard]] Status WritePublicJSON(json::Writer& w) const;
  // The column values a save writes.
  [[nodiscard]] Result<Any::Map> DBExport(App& app) override;
  // The columns an update of a loaded record writes: "id" and each column
  // whose value differs from the loaded one, or that an earlier update of
  // this record wrote (its stored value may no longer be the loaded one).
  // A record that was never loaded writes every column.
  [[nodiscard]] Result<Any::Map> DBExportChanges(App& app) override;
  // Decodes a JSON object and Sets every entry.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);

  // Auth records.
  [[nodiscard]] std::string Email() const;
  void SetEmail(std::string_view email);
  [[nodiscard]] bool EmailVisibility() const;
  void SetEmailVisibility(bool visible);
  [[nodiscard]] bool Verified() const;
  void SetVerified(bool verified);
  [[nodiscard]] std::string TokenKey() const;
  void SetTokenKey(std::string_view key);
  void RefreshTokenKey();
  void SetPassword(std::string_view password);
  std::string SetRandomPassword();
  [[nodiscard]] bool ValidatePassword(std::string_view password) const;
  [[nodiscard]] bool IsSuperuser() const;

  // Tokens (auth collections only).
  [[nodiscard]] Result<std::string> NewAuthToken() const;
  [[nodiscard]] Result<std::string> NewStaticAuthToken(std::chrono::seconds duration) const;
  [[nodiscard]] Result<std::string> NewVerificationToken() const;
  [[nodiscard]] Result<std::string> NewPasswordResetToken() const;
  [[nodiscard]] Result<std::string> NewEmailChangeToken(std::string_view newEmail) const;
  [[nodiscard]] Result<std::string> NewFileToken() const;

  [[nodiscard]] bool exportsCustomData() const { return exportCustomData_; }
  [[nodiscard]] bool ignoresEmailVisibility() const { return ignoreEmailVisibility_; }
  [[nodiscard]] bool ignoresUnchangedFields() const { return ignoreUnchangedFields_; }
  // The loaded values.
  [[nodiscard]] const Any::Map& originalData() const { return originalData_; }

 private:
  friend RecordPtr NewRecord(std::shared_ptr<const core::Collection> collection);
  friend Result<RecordPtr> newRecordFromRow(std::shared_ptr<const core::Collection> collection,
                                            const sqldb::Row& row);
  friend class RecordRowReader;

  struct ExportEntry;
  [[nodiscard]] std::vector<ExportEntry> publicExportEntries() const;
  // Writes the export by a plan of the collection's members (see
  // record_export.cpp).
  [[nodiscard]] Status writePlannedJSON(json::Writer& w, const void* plan) const;
  [[nodiscard]] bool isVisible(std::string_view key, bool defaultVisible) const;
  [[nodiscard]] Result<std::string> newToken(std::string_view type, const TokenConfig& config,
                                             std::chrono::seconds duration, Any::Map claims) const;

  std::shared_ptr<const core::Collection> collection_;
  Any::Map originalData_;
  store::Store<bool> customVisibility_;
  store::Store<Any> data_;
  std::unique_ptr<store::Store<Any>> expand_;  // absent until first set or merged
  bool exportCustomData_ = false;
  bool ignoreEmailVisibility_ = false;
  bool ignoreUnchangedFields_ = false;
  // The columns earlier updates of this record wrote since it was loaded.
  std::set<std::string, std::less<>> writtenColumns_;
};

// A new, unsaved record whose loaded data hold every field's empty value
// (the id field excepted).
[[nodiscard]] RecordPtr NewRecord(std::shared_ptr<const Collection> collection);
// A record loaded from a row (each column's text prepared by its field);
// the first preparation error fails the load.
[[nodiscard]] Result<RecordPtr> newRecordFromRow(std::shared_ptr<const Collection> collection,
                                                 const sqldb::Row& row);
[[nodiscard]] Result<std::vector<RecordPtr>> newRecordsFromRows(std::shared_ptr<const Collection> collection,
                                                                const std::vector<sqldb::Row>& rows);

// Expand entries: a dynamic value carrying a record (shared), and back.
[[nodiscard]] Any recordToAny(RecordPtr record);
[[nodiscard]] RecordPtr recordFromAny(const Any& value);

// Whether two column values count as the same (unchanged-field export):
// scalars and listed list types by exact type and value, anything else by
// its JSON text.
[[nodiscard]] bool areValuesEqual(const Any& a, const Any& b);

}  // namespace qs::core
