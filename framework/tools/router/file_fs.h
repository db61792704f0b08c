#pragma once

// A read-only file system for serving files: names are slash-separated and
// relative ("assets/app.js"), and a directory-backed one refuses every name
// that could leave its root.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::router {

// The error of a name that is absent, or not a valid name.
inline constexpr Sentinel ErrFSNotExist{"file does not exist"};
inline constexpr Sentinel ErrFSInvalidName{"invalid argument"};

struct FSFileInfo {
  std::string Name;  // the last element of the opened name
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
  bool IsDir = false;
};

// An opened file; closed when destroyed.
class FSFile {
 public:
  virtual ~FSFile() = default;
  [[nodiscard]] virtual Result<FSFileInfo> Stat() const = 0;
  // Whether ReadAt may be used at any offset (a stream could not).
  [[nodiscard]] virtual bool CanSeek() const { return true; }
  // Reads up to `len` bytes at `offset`; 0 for a non-zero `len` means the
  // end.
  [[nodiscard]] virtual Result<size_t> ReadAt(char* buf, size_t len, int64_t offset) = 0;
};

class ReadFS {
 public:
  virtual ~ReadFS() = default;
  // Fails with an error wrapping ErrFSInvalidName or ErrFSNotExist, or the
  // system's reason.
  [[nodiscard]] virtual Result<std::unique_ptr<FSFile>> Open(std::string_view name) const = 0;
};

// Whether `name` is a file system name: "." or slash-separated elements,
// none empty, "." or "..", and no backslash or NUL byte anywhere.
[[nodiscard]] bool ValidFSName(std::string_view name);

// The files below `root` (symbolic links are followed as the operator set
// them up). Names failing ValidFSName are refused before the disk is asked.
[[nodiscard]] std::shared_ptr<ReadFS> NewDirFS(std::string root);

}  // namespace qs::router
