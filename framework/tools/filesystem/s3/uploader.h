#pragma once

// Writes one object of any length, read once from a byte stream, through
// the S3 client. A stream shorter than one part goes up in a single PUT; a
// longer one as a multipart upload whose parts go up from several tasks at
// once, then completed, or aborted on any failure (the abort is sent even
// when the context has ended). Memory stays at most MaxConcurrency parts
// whatever the object's size: each part is read into its own buffer and
// held only while it is uploaded (an object smaller than 64 KiB never
// takes a whole part's buffer).
//
// One Uploader serves one upload; once a multipart upload has been
// completed or aborted it refuses further use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/context.h"
#include "framework/tools/filesystem/s3/client.h"

namespace qs::filesystem::s3 {

inline constexpr int kDefaultMaxConcurrency = 5;
inline constexpr int64_t kDefaultMinPartSize = 6291456;  // 6 MiB

// One entry of the completion document.
struct mpPart {
  std::string ETag;  // as the part upload's answer sent it, quotes included
  int PartNumber = 0;
};

class Uploader {
 public:
  std::shared_ptr<const s3::S3> S3;  // required
  ByteReader* Payload = nullptr;     // required; read from start to end
  std::string Key;                   // required; given to the client's URL() as it is
  std::map<std::string, std::string> Metadata;  // one "x-amz-meta-" header each
  int MaxConcurrency = 0;   // 0 or below: kDefaultMaxConcurrency
  int64_t MinPartSize = 0;  // 0 or below: kDefaultMinPartSize
  // The raw MD5 of the whole object, sent as "Content-MD5" when the object
  // goes up in a single PUT; never on parts, whose content differs.
  std::string ContentMD5;

  // The request options apply to every request of the upload, after the
  // uploader's own headers.
  [[nodiscard]] Status Upload(const blob::Context& ctx, const RequestOptions& opts = {});

 private:
  struct Part {
    std::string Bytes;
    int Number = 0;
    bool End = false;  // the payload ended before any byte of this part
  };

  [[nodiscard]] Status validateAndNormalize();
  [[nodiscard]] Result<Part> nextPart();
  [[nodiscard]] Status singleUpload(const blob::Context& ctx, std::string bytes, const RequestOptions& opts);
  [[nodiscard]] Status multipartInit(const blob::Context& ctx, const RequestOptions& opts);
  [[nodiscard]] Status multipartUpload(const blob::Context& ctx, Part first, const RequestOptions& opts);
  [[nodiscard]] Result<mpPart> uploadPart(const blob::Context& ctx, int number, std::string bytes,
                                          const RequestOptions& opts);
  [[nodiscard]] Status multipartComplete(const blob::Context& ctx, const RequestOptions& opts);
  [[nodiscard]] Status multipartAbort(const blob::Context& ctx, const RequestOptions& opts);
  [[nodiscard]] Error failAfterStart(const blob::Context& ctx, const RequestOptions& opts, std::string_view what,
                                     const Error& cause);
  [[nodiscard]] std::string subresource(std::string_view query) const;
  void addMetadata(Request& req) const;

  std::string uploadId_;
  std::mutex mu_;                     // guards the four below and reads of Payload
  std::vector<mpPart> uploadedParts_;  // in the order their uploads finished
  int lastPartNumber_ = 0;
  bool used_ = false;
};

}  // namespace qs::filesystem::s3
