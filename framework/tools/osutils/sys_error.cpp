#include "framework/tools/osutils/sys_error.h"

#include <cstring>
#include <memory>

namespace qs::osutils::detail {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, in `buf` or in static storage.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error sysError(std::string_view op, std::string_view target, int err) {
  std::string text(op);
  text += ' ';
  text += target;
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text), std::make_shared<const SysErrno>(err));
}

}  // namespace qs::osutils::detail
