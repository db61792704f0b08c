#pragma once

// The blob driver over one local directory. Each object is a file at the
// root joined with its escaped key; its attributes live in a JSON sidecar
// "<file>.attrs" beside it. Writes go to a temporary file that is renamed
// into place when the writer closes, so a reader never sees half an
// object. Listings walk the directory tree and come back in key order.
//
// Keys are refused before the disk is touched when they would not name a
// plain path strictly under the root: "", keys with a "." or ".." element
// that escaping leaves as it is (".", "..", "x/..", "./a"), keys beginning
// with "/", and keys holding a backslash or a NUL byte. A key whose path ends in
// ".attrs" is refused with ErrReservedExtension.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/driver.h"

namespace qs::filesystem::fileblob {

// Whether sidecars are written.
enum class MetadataOption {
  Write,  // a sidecar for every object
  Skip,   // none: objects keep no attributes beyond size and time
};

struct Options {
  MetadataOption Metadata = MetadataOption::Write;
  // Permission bits of directories the driver creates; 0 means 0777.
  mode_t DirFileMode = 0;
  // Permission bits of object and sidecar files; 0 means 0666.
  mode_t FileMode = 0;
  // Create the root directory when it does not exist.
  bool CreateDir = false;
  // Temporary files beside their targets instead of in the system's
  // temporary directory.
  bool NoTempDir = false;
};

// A key whose path ends in ".attrs", the sidecars' extension.
inline constexpr Sentinel ErrReservedExtension{"file extension \".attrs\" is reserved"};

// A file or directory that does not exist (the driver's not-found cause,
// which NormalizeError joins with blob::ErrObjectNotFound).
inline constexpr Sentinel ErrNotExist{"file does not exist"};

// "failed to convert <dir> into an absolute path: <cause>",
// "tried to create directory but failed: <cause>", "<abs> is not a
// directory", or the status error of the directory.
[[nodiscard]] Result<std::unique_ptr<blob::Driver>> New(const std::string& dir, const Options& opts = {});

// How long a temporary file must have gone unmodified before the sweep
// below takes it for the leftover of a crash: a write in progress, of this
// process or of another one on the same directory, keeps changing its
// file, and none pauses for that long.
inline constexpr std::chrono::seconds kStaleTempFileAge = std::chrono::hours(1);

// Removes the temporary files ("<name>.<hex>.tmp") that writes cut short
// by a crash left anywhere under `dir` and that were not modified for
// `minAge`; symbolic links are not followed. A missing `dir` holds none.
// Returns how many were removed.
[[nodiscard]] Result<size_t> RemoveStaleTempFiles(const std::string& dir,
                                                  std::chrono::seconds minAge = kStaleTempFileAge);

// Holds the writes and deletes of every local storage of this process
// under `dir` (objects, their sidecars and the directories made for them)
// while it lives: making it waits for those in progress to end, later
// ones wait until it is gone. For moving a tree that holds storages away
// under a running process; a thread with a write of its own in progress
// is never held.
class WriteHold {
 public:
  explicit WriteHold(const std::string& dir);
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  std::string dir_;  // absolute, cleaned
};

// The path of a key relative to the root, as stored on disk ("a//b/"
// gives "a/__0x2f__b__0x2f__").
[[nodiscard]] std::string escapeKey(std::string_view key);
// The key of a relative path.
[[nodiscard]] std::string unescapeKey(std::string_view relativePath);

}  // namespace qs::filesystem::fileblob
