#pragma once

// Internal to the package: the cache directory. Entries are files named by
// their key; the directory is created 0700 and every file is written 0600
// through a temporary file in the same directory that is synced and then
// renamed over the entry, so a crash leaves the old entry or the new one,
// never half of one.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::apis::autocert {

class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // The entry's bytes; none when there is no such file.
  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view key) const;
  [[nodiscard]] Status Put(std::string_view key, std::string_view data) const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  // The file of an entry; an error for a key that is not a plain file name.
  [[nodiscard]] Result<std::string> path(std::string_view key) const;
  [[nodiscard]] Status ensureDir() const;

  std::string dir_;
};

}  // namespace qs::apis::autocert
