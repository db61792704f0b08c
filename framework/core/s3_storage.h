#pragma once

// How the app opens the S3 storage of one settings group (`s3` for record
// files, `backups.s3` for backups). Tests replace the opener to stand a
// local storage in for a bucket.

#include <functional>
#include <memory>

#include "framework/tools/errors/error.h"

namespace qs::filesystem {
class System;
}

namespace qs::core {

struct S3Config;

using S3StorageOpener = std::function<Result<std::shared_ptr<filesystem::System>>(const S3Config&)>;

// The storage over the group's bucket, through the current opener (the S3
// driver unless a test replaced it).
[[nodiscard]] Result<std::shared_ptr<filesystem::System>> openS3Storage(const S3Config& config);

// Replaces the opener (an empty one restores the S3 driver); returns the
// previous one.
S3StorageOpener setS3StorageOpener(S3StorageOpener opener);

}  // namespace qs::core
