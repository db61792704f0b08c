/*
 * Formats a source location as a suffix that carries its own leading space, so callers can append
 * it unconditionally.
 */
#include "framework/tools/filesystem/blob/log_detail.h"

#include <fmt/format.h>

namespace qs::filesystem::blob::detail {

std::string whereText(const std::source_location& where) {
  if (where.file_name() == nullptr || *where.file_name() == '\0' || where.line() == 0) return {};
  return fmt::format(" ({}:{})", where.file_name(), where.line());
}

}  // namespace qs::filesystem::blob::detail
