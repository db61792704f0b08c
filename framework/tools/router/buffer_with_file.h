#pragma once

// A write-then-read byte buffer that keeps its first part in memory and
// moves to a temporary file once the memory limit would be passed, so a
// large request body costs disk, not memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::router {

// Where the temporary files of request bodies go: the system's temporary
// directory until the server names one (its data directory's temporary
// folder, so that uploads use the disk the data is on and a restart
// clears what a crash left).
void SetBodyTempDir(std::string dir);
[[nodiscard]] std::string BodyTempDir();

// The memory a request body's copies keep before they move to a temporary
// file: small, so that concurrent uploads cost disk rather than memory.
inline constexpr int64_t kBodyMemoryThreshold = 1LL << 20;

class BufferWithFile {
 public:
  explicit BufferWithFile(int64_t memoryLimit);
  // Removes the temporary file when Close did not.
  ~BufferWithFile();

  BufferWithFile(const BufferWithFile&) = delete;
  BufferWithFile& operator=(const BufferWithFile&) = delete;

  // Appends the bytes: to memory while the unread part of the memory plus
  // `bytes` stays within the limit, else to a temporary file, which then
  // receives this write and every later one. Returns the count written.
  [[nodiscard]] Result<size_t> Write(std::string_view bytes);
  // Reads the unread memory part first, then the file from where the last
  // read stopped; 0 for a non-zero `len` means the end.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t len);
  // Closes and removes the file; on a failure both errors are joined and
  // the buffer stays as it was (a later Close retries).
  [[nodiscard]] Status Close();

  // Whether the content has reached a temporary file, and its path.
  [[nodiscard]] bool HasFile() const { return !path_.empty(); }
  [[nodiscard]] const std::string& FilePath() const { return path_; }

 private:
  std::optional<std::string> buf_;  // absent once closed
  size_t bufReadOffset_ = 0;
  int fd_ = -1;
  std::string path_;  // the temporary file, "" while there is none
  int64_t memoryLimit_;
  int64_t fileReadOffset_ = 0;
};

}  // namespace qs::router
