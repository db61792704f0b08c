#pragma once

// Proves that the S3 settings of the file storage or of the backups
// storage work, by writing a small object under a fresh prefix and
// deleting everything under that prefix again.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/router/request_data.h"

namespace qs::core {
class App;
struct S3Config;
}  // namespace qs::core

namespace qs::forms {

// The values of "filesystem".
inline constexpr std::string_view kTestS3FilesystemStorage = "storage";
inline constexpr std::string_view kTestS3FilesystemBackups = "backups";
// Every test object lies under this prefix plus five random letters and
// digits.
inline constexpr std::string_view kTestS3FilesystemPrefix = "qs_settings_test_";

class TestS3Filesystem final : public router::BindDestination {
 public:
  // Opens an S3 storage over one configuration.
  using StorageOpener = std::function<Result<filesystem::SystemPtr>(const core::S3Config&)>;

  explicit TestS3Filesystem(std::shared_ptr<core::App> app);

  // "storage" or "backups".
  std::string Filesystem;

  // How the storage is opened; tests point it at another storage.
  StorageOpener OpenStorage;

  // "filesystem".
  void DescribeFields(router::FormFields& fields) override;

  // The field errors (key "filesystem"), or none.
  [[nodiscard]] Status Validate() const;
  // Validates (returning the field errors unchanged), then, with the S3
  // configuration the form names: "S3 storage filesystem is not enabled"
  // when it is off; "failed to initialize the S3 filesystem: <cause>" when
  // it cannot be opened; "failed to upload a test file: <cause>"; "failed
  // to delete a test file: <first cause>". An opened storage is closed on
  // every way out.
  [[nodiscard]] Status Submit() const;

 private:
  std::shared_ptr<core::App> app_;
};

[[nodiscard]] inline TestS3Filesystem NewTestS3Filesystem(std::shared_ptr<core::App> app) {
  return TestS3Filesystem(std::move(app));
}

}  // namespace qs::forms
