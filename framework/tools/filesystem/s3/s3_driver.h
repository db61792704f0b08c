#pragma once

// The blob driver over S3-compatible object storage, and its opener for
// the storage facade. Keys are escaped on their way out (control
// characters, and the "/" of every "../", become "__0x..__" sequences) and
// unescaped in listings; metadata keys and values are percent-encoded into
// "x-amz-meta-" headers. Writes stream into the multipart uploader: an
// object appears only once its upload has completed, and a writer whose
// context ends before Close, or whose upload fails, stores nothing (a
// started multipart upload is aborted). Missing objects and buckets
// normalise to blob::ErrObjectNotFound.

#include <memory>
#include <string>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/driver.h"

namespace qs::filesystem::s3 {

class HTTPClient;
struct S3;

// The settings of one bucket, as the app's S3 settings hold them.
struct S3Config {
  std::string Bucket;
  std::string Region;
  // "host[:port]", with or without "https://" or "http://" (https when
  // none).
  std::string Endpoint;
  std::string AccessKey;
  std::string Secret;
  // The bucket as the first path segment instead of the first host label.
  bool ForcePathStyle = false;
  // The transport; the shared libcurl client when empty.
  std::shared_ptr<HTTPClient> Client;
};

// The driver over an S3 client. Fails with "s3blob.New: missing bucket
// name", "... missing endpoint" or "... missing region", tested in that
// order.
[[nodiscard]] Result<blob::DriverPtr> New(std::shared_ptr<const S3> client);

// The client for the settings, then New. An "http://" endpoint that is not
// on the loopback interface works, with a warning in the log: its requests
// and their unsigned bodies travel unprotected.
[[nodiscard]] Result<blob::DriverPtr> OpenS3Driver(const S3Config& config);

}  // namespace qs::filesystem::s3
