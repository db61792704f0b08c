#pragma once

// Errors of failed system calls, written "op path: reason" with the reason
// in lower case ("rename a b: directory not empty").

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

// The errno value of a failed system call, carried by the errors sysError
// makes, so that a caller can tell a full disk or a failing device from
// the client's own mistakes.
class SysErrno final : public ErrorDetail {
 public:
  explicit SysErrno(int code) : code_(code) {}
  [[nodiscard]] int Code() const { return code_; }

 private:
  int code_;
};

}  // namespace qs::osutils

namespace qs::osutils::detail {

// The reason text of an errno value, first letter in lower case.
[[nodiscard]] std::string errnoText(int err);

// "op target: reason", carrying SysErrno.
[[nodiscard]] Error sysError(std::string_view op, std::string_view target, int err);

}  // namespace qs::osutils::detail
