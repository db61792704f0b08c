#pragma once

// The "file" field: names of files kept in the app's file storage under the
// record's directory. The record value lists stored names (texts) and new
// uploads (filesystem::File values). The field's interceptor writes the
// uploads just before the row and deletes replaced files once the save has
// succeeded (one it cannot delete is logged as left in the storage, the
// save still succeeds); a failed write takes its uploads away again.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeFile = "file";
inline constexpr int64_t kDefaultFileFieldMaxSize = 5 << 20;
// Followed by the field name: the files the last row write uploaded, and
// the stored names to delete once the save has succeeded.
inline constexpr std::string_view kUploadedFilesKeyPrefix = "@qsInternal_uploadedFilesPrefix_";
inline constexpr std::string_view kDeletedFilesKeyPrefix = "@qsInternal_deletedFilesPrefix_";

class FileField final : public FieldBase,
                        public DriverValuer,
                        public GetterFinder,
                        public SetterFinder,
                        public MultiValuer,
                        public RecordInterceptor,
                        public MaxBodySizeCalculator {
 public:
  std::string Help;
  int64_t MaxSize = 0;    // bytes per upload; 0 or less = 5 MiB
  int64_t MaxSelect = 0;  // 0 and 1: one file
  std::vector<std::string> MimeTypes;  // accepted types of new uploads; empty: any
  std::vector<std::string> Thumbs;     // offered thumbnail sizes ("100x100", "0x50t", ...)
  bool Protected = false;
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeFile; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  [[nodiscard]] const DriverValuer* AsDriverValuer() const override { return this; }
  [[nodiscard]] const GetterFinder* AsGetterFinder() const override { return this; }
  [[nodiscard]] const SetterFinder* AsSetterFinder() const override { return this; }
  [[nodiscard]] const MultiValuer* AsMultiValuer() const override { return this; }
  [[nodiscard]] const RecordInterceptor* AsRecordInterceptor() const override { return this; }
  [[nodiscard]] const MaxBodySizeCalculator* AsMaxBodySizeCalculator() const override { return this; }

  [[nodiscard]] bool IsMultiple() const override { return MaxSelect > 1; }
  [[nodiscard]] Result<Any> DriverValue(const Record& record) const override;
  [[nodiscard]] GetterFunc FindGetter(std::string_view key) const override;
  [[nodiscard]] SetterFunc FindSetter(std::string_view key) const override;
  [[nodiscard]] Status Intercept(const Context& ctx, App& app, Record& record, std::string_view actionName,
                                 const InterceptAction& action) const override;
  // maxSize (5 MiB when 0 or less) times maxSelect (1 when below 2).
  [[nodiscard]] int64_t CalculateMaxBodySize() const override;

 private:
  [[nodiscard]] Any normalize(const Any& raw) const;
  [[nodiscard]] int64_t sizeLimit() const { return MaxSize > 0 ? MaxSize : kDefaultFileFieldMaxSize; }
  [[nodiscard]] int64_t selectLimit() const { return MaxSelect > 1 ? MaxSelect : 1; }
  [[nodiscard]] std::vector<std::string> latestStoredNames(App& app, const Record& record) const;
  [[nodiscard]] Status uploadNewFiles(App& app, Record& record) const;
  // Deletes the named files and their thumbnails; returns the names whose
  // deletion failed beside the error.
  [[nodiscard]] std::pair<std::vector<std::string>, std::optional<Error>> deleteFilesByNames(
      App& app, const Record& record, std::vector<std::string> names) const;
  [[nodiscard]] Status interceptExecute(App& app, Record& record, const InterceptAction& action) const;
  [[nodiscard]] Status interceptAfterSuccess(App& app, Record& record, const InterceptAction& action) const;
  [[nodiscard]] Status interceptAfterFailure(App& app, Record& record, const InterceptAction& action) const;
};

}  // namespace qs::core
