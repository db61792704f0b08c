#pragma once

// qsBodyLimit: request bodies above a size are refused, from the declared
// length before any byte is read and from a counter while the body is
// read.

#include <cstdint>
#include <memory>

#include "framework/apis/middleware_ids.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::apis {

// The router's default limit: 32 MiB.
inline constexpr int64_t kDefaultMaxBodySize = 33554432;

// The one shared error: 413 "Request entity too large.".
[[nodiscard]] const Error& ErrRequestEntityTooLarge();

// The middleware with the limit in bytes; 0 or less: no limit.
[[nodiscard]] Middleware BodyLimit(int64_t limitBytes);

// A declared length above the limit fails at once; otherwise the body is
// replaced by a limitedReader. A limit of 0 or less does nothing.
[[nodiscard]] Status applyBodyLimit(core::RequestEvent& e, int64_t limitBytes);

// A body that fails with ErrRequestEntityTooLarge once more than `limit`
// bytes came through it (a body of exactly the limit passes). Bytes read
// again after Reread come from the body's own copy and are not counted a
// second time.
class limitedReader final : public router::ReadCloser, public router::Rereader {
 public:
  limitedReader(std::shared_ptr<router::ReadCloser> inner, int64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}

  [[nodiscard]] Result<size_t> Read(char* buf, size_t len) override;
  // Starts the wrapped body again when it can; otherwise does nothing.
  void Reread() override;
  [[nodiscard]] Status Close() override;

  [[nodiscard]] int64_t totalRead() const { return totalRead_; }

 private:
  std::shared_ptr<router::ReadCloser> inner_;
  int64_t limit_;
  int64_t position_ = 0;   // offset of this pass
  int64_t totalRead_ = 0;  // distinct bytes delivered, the furthest position reached
};

}  // namespace qs::apis
