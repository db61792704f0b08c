#pragma once

// The file storage facade over one bucket (a local directory or an
// S3-compatible bucket). Keys are "/"-separated relative paths; a key that
// would leave the bucket (absolute, "..", backslashes, NUL) is refused.
// Each operation returns its error; a missing object is ErrNotFound.

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"

namespace qs::filesystem {

inline constexpr Sentinel ErrNotFound{"resource not found"};

class System {
 public:
  virtual ~System() = default;

  [[nodiscard]] virtual Result<bool> Exists(std::string_view key) = 0;
  // A stream over the stored object's content, owned by the caller;
  // ErrNotFound when there is no object under the key.
  [[nodiscard]] virtual Result<std::unique_ptr<std::istream>> GetReader(std::string_view key) = 0;
  // Writes the file's content under the key (parents created).
  [[nodiscard]] virtual Status UploadFile(const File& file, std::string_view key) = 0;
  // Writes bytes under the key.
  [[nodiscard]] virtual Status Upload(std::string_view bytes, std::string_view key) = 0;
  // Deletes one object; ErrNotFound when it does not exist.
  [[nodiscard]] virtual Status Delete(std::string_view key) = 0;
  // Deletes every object under a non-empty prefix (and, for a prefix ending
  // in "/", the emptied directories); the errors met, empty on success.
  [[nodiscard]] virtual std::vector<Error> DeletePrefix(std::string_view prefix) = 0;
  // Whether no object lies under dir + "/".
  [[nodiscard]] virtual Result<bool> IsEmptyDir(std::string_view dir) = 0;
  virtual Status Close() = 0;
};

using SystemPtr = std::shared_ptr<System>;

// Storage over a local directory, created with its parents.
[[nodiscard]] Result<SystemPtr> NewLocal(std::string dir);

}  // namespace qs::filesystem
