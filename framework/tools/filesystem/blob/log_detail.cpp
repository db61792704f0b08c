#include "framework/tools/filesystem/blob/log_detail.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace qs::filesystem::blob::detail {

void logWarning(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}", stamp, message);
  if (!line.ends_with('\n')) line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string whereText(const std::source_location& where) {
  if (where.file_name() == nullptr || *where.file_name() == '\0' || where.line() == 0) return {};
  return fmt::format(" ({}:{})", where.file_name(), where.line());
}

}  // namespace qs::filesystem::blob::detail
