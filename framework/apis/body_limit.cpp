#include "framework/apis/body_limit.h"

#include <algorithm>

#include "framework/tools/router/api_error.h"

namespace qs::apis {

const Error& ErrRequestEntityTooLarge() {
  static const Error err = router::NewApiError(413, "Request entity too large");
  return err;
}

Result<size_t> limitedReader::Read(char* buf, size_t len) {
  if (totalRead_ > limit_) return fail(ErrRequestEntityTooLarge());
  // Asking for one byte past what the limit still allows is enough to see
  // an oversized body without pulling much more of it.
  const int64_t allowed = limit_ - position_ + 1;
  if (allowed > 0) len = std::min<size_t>(len, static_cast<size_t>(allowed));
  QS_ASSIGN_OR_RETURN(size_t n, inner_->Read(buf, len));
  if (n == 0 && len > 0) {
    // A re-readable body rewinds by itself at its end.
    if (router::AsRereader(*inner_) != nullptr) position_ = 0;
    return n;
  }
  position_ += static_cast<int64_t>(n);
  totalRead_ = std::max(totalRead_, position_);
  if (totalRead_ > limit_) return fail(ErrRequestEntityTooLarge());
  return n;
}

void limitedReader::Reread() {
  if (auto* rereader = router::AsRereader(*inner_)) {
    rereader->Reread();
    position_ = 0;
  }
}

Status limitedReader::Close() { return inner_->Close(); }

Status applyBodyLimit(core::RequestEvent& e, int64_t limitBytes) {
  if (limitBytes <= 0) return ok();
  if (e.Request->ContentLength > limitBytes) return fail(ErrRequestEntityTooLarge());
  e.Request->Body = std::make_shared<limitedReader>(e.Request->Body, limitBytes);
  return ok();
}

Middleware BodyLimit(int64_t limitBytes) {
  return Middleware{[limitBytes](core::RequestEvent& e) -> Status {
                      QS_TRY(applyBodyLimit(e, limitBytes));
                      return e.Next();
                    },
                    std::string(kBodyLimitMiddlewareId), kBodyLimitMiddlewarePriority};
}

}  // namespace qs::apis
