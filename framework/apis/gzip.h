#pragma once

// qsGzip: compresses response bodies for clients that accept gzip.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/apis/middleware_ids.h"
#include "framework/tools/router/http.h"

namespace qs::apis {

struct GzipConfig {
  // -2 (Huffman coding only) to 9; 0 and -1: the compressor's default.
  int Level = 0;
  // Bodies shorter than this go out uncompressed; below 0 counts as 0.
  int MinLength = 0;
};

// The middleware (qsGzip, priority 0). A level outside -2..9 is a
// programming error: std::invalid_argument("invalid gzip level").
[[nodiscard]] Middleware GzipWithConfig(GzipConfig config);
// Default level, every non-empty body compressed.
[[nodiscard]] Middleware Gzip();

class GzipCompressor;

// The writer the middleware puts in place of the response for one
// request. Statuses are only recorded until the body's first minLength
// bytes decide whether it is compressed; an empty body is never
// compressed. Capabilities other than Flush go to the wrapped writer.
class gzipResponseWriter final : public router::ResponseWriter {
 public:
  gzipResponseWriter(router::ResponseWriter& underlying, GzipCompressor& compressor, std::string& buffer,
                     size_t minLength)
      : underlying_(&underlying), compressor_(&compressor), buffer_(&buffer), minLength_(minLength) {}

  [[nodiscard]] router::Header& ResponseHeader() override { return underlying_->ResponseHeader(); }
  // Records the first status and drops Content-Length, which compression
  // would make wrong.
  void WriteHeader(int status) override;
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;
  // Starts compressing when it has not yet, then flushes the compressor
  // and the wrapped writer.
  [[nodiscard]] Status FlushError() override;
  [[nodiscard]] router::ResponseWriter* Unwrap() override { return underlying_; }
  // Refused: handed-over bytes would pass the compressor by. The caller
  // then copies them through Write.
  [[nodiscard]] Status HandOverBody(std::shared_ptr<router::ReadCloser> /*src*/, int64_t /*length*/) override {
    return fail("gzip: a compressed body goes through the compressor");
  }
  [[nodiscard]] Status Push(std::string_view target, const router::Header& headers) override;
  [[nodiscard]] Result<std::shared_ptr<void>> Hijack() override;

  [[nodiscard]] bool wroteBody() const { return wroteBody_; }
  [[nodiscard]] bool minLengthExceeded() const { return minLengthExceeded_; }
  [[nodiscard]] int recordedStatus() const { return code_; }

 private:
  // Content-Encoding, the recorded status and the buffered bytes go out;
  // later bytes go straight into the compressor.
  [[nodiscard]] Status startCompressing();

  router::ResponseWriter* underlying_;
  GzipCompressor* compressor_;
  std::string* buffer_;
  size_t minLength_;
  int code_ = 0;
  bool wroteBody_ = false;
  bool minLengthExceeded_ = false;
};

}  // namespace qs::apis
