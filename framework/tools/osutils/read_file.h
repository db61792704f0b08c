#pragma once

// Reading a small file of the data directory whole, telling a file that is
// not there apart from one that cannot be read.

#include <cstddef>
#include <optional>
#include <string>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

// The file's bytes; nullopt when it does not exist (ENOENT, and nothing
// else: a file that exists but cannot be opened or read is the error
// "open|read <path>: reason"). More than `limit` bytes fail with
// "read <path>: file too large".
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(const std::string& path,
                                                                  size_t limit = 1 << 20);

}  // namespace qs::osutils
