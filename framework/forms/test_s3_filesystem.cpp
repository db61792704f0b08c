/*
 * Tries out an S3 configuration by using it. Submit validates the form, copies the app settings,
 * picks the section the form names, opens a storage over it, uploads one object and deletes its
 * prefix, and the first step that fails ends the run with its cause. Validate looks at the name
 * alone and touches no storage.
 */
#include "framework/forms/test_s3_filesystem.h"

#include "framework/core/app.h"
#include "framework/core/s3_storage.h"
#include "framework/core/settings.h"
#include "framework/tools/security/random.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::forms {

namespace test_s3_detail {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Closes the storage when the test is done, whichever way it ends.
struct StorageCloser {
  filesystem::SystemPtr storage;
  ~StorageCloser() {
    if (storage) (void)storage->Close();
  }
};

}  // namespace test_s3_detail

TestS3Filesystem::TestS3Filesystem(std::shared_ptr<core::App> app)
    : OpenStorage(core::openS3Storage), app_(std::move(app)) {}

void TestS3Filesystem::DescribeFields(router::FormFields& fields) { fields.Field("filesystem", "", Filesystem); }

Status TestS3Filesystem::Validate() const {
  validation::Errors errs;
  validation::setIf(errs, "filesystem",
                    validation::firstFailure({
                        [&] { return validation::required(Any(Filesystem)); },
                        [&] {
                          return validation::inStrings(Any(Filesystem),
                                                       {kTestS3FilesystemStorage, kTestS3FilesystemBackups});
                        },
                    }));
  return validation::toStatus(errs);
}

Status TestS3Filesystem::Submit() const {
  QS_TRY(Validate());
  if (!app_) return fail("missing app");

  // The config reference below points into this copy, so the copy has to stay a named local.
  const core::SettingsRecord settings = app_->Settings()->snapshot();
  // Validate has let only two names through, so whatever is not "backups" is "storage".
  const core::S3Config& config = Filesystem == kTestS3FilesystemBackups ? settings.Backups.S3 : settings.S3;
  if (!config.Enabled) return fail("S3 storage filesystem is not enabled");

  // Calling an empty std::function would throw, hence the fallback.
  auto opened = OpenStorage ? OpenStorage(config) : core::openS3Storage(config);
  if (!opened) return fail(Error::wrap("failed to initialize the S3 filesystem", opened.error()));
  test_s3_detail::StorageCloser closer{*opened};

  // DeletePrefix removes whatever lies below the prefix, so a fixed one could take away the object
  // of another check running at the same time.
  const std::string prefix =
      std::string(kTestS3FilesystemPrefix) + security::PseudorandomStringWithAlphabet(5, test_s3_detail::kAlphanumeric);
  const std::string key = prefix + "/test.txt";
  if (auto st = closer.storage->Upload("test", key); !st) {
    return fail(Error::wrap("failed to upload a test file", st.error()));
  }
  if (auto errs = closer.storage->DeletePrefix(prefix); !errs.empty()) {
    return fail(Error::wrap("failed to delete a test file", errs.front()));
  }
  return ok();
}

}  // namespace qs::forms
