#pragma once

// A working directory of one process inside the data directory's
// temporary-deletion directory: a backup's archive or an uploaded archive
// is made there. Every start empties the temporary-deletion directory, but
// leaves such a directory alone while the process that made it lives (it
// holds a lock on a file beside it, which the kernel drops when the
// process ends or replaces its image), and removes it once that process is
// gone.

#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::core {

class OwnedWorkDir {
 public:
  // Makes one under dataDir/.qs_temp_to_delete (made too when missing),
  // readable by the owner only.
  [[nodiscard]] static Result<std::unique_ptr<OwnedWorkDir>> make(const std::string& dataDir);
  OwnedWorkDir(const OwnedWorkDir&) = delete;
  OwnedWorkDir& operator=(const OwnedWorkDir&) = delete;
  // Removes the directory with what it holds, then lets go of it.
  ~OwnedWorkDir();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  OwnedWorkDir(std::string path, int lockFD) : path_(std::move(path)), lockFD_(lockFD) {}
  std::string path_;
  int lockFD_;
};

namespace restore_detail {

// Whether `name` (an entry of the temporary-deletion directory) belongs to
// an OwnedWorkDir: the directory or its lock file.
[[nodiscard]] bool isOwnedWorkEntry(std::string_view name);
// Removes the OwnedWorkDir that the entry belongs to, with its lock file,
// unless its owner still lives.
void removeOwnedWorkEntryIfAbandoned(const std::string& tempDir, std::string_view name);

}  // namespace restore_detail

}  // namespace qs::core
