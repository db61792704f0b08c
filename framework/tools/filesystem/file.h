#pragma once

// A file to store or one read back from storage: its generated storage
// name, the name the client uploaded it under, its size and a reader of its
// content. Files travel inside dynamic values (record values of file
// fields) as objects; fileToAny / fileFromAny convert.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::filesystem {

// Opens the content of a file; each Open gives a new stream positioned at
// the start, which the caller owns and closes by destroying it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<std::istream>> Open() const = 0;
};

struct File {
  static constexpr std::string_view kTypeName = "File";

  std::shared_ptr<const FileReader> Reader;
  std::string Name;          // the normalised, unique storage name
  std::string OriginalName;  // the name it was uploaded under
  int64_t Size = 0;          // bytes
  // The storage path the content was already written to ahead of its
  // record's save ("" when it was not): the save then does not write it
  // again.
  std::string StoredAt;

  // {"name", "originalName", "size"}.
  [[nodiscard]] Any::Map AsMap() const;
  // The storage name.
  [[nodiscard]] std::string String() const { return Name; }
};

using FilePtr = std::shared_ptr<const File>;

// A seekable stream over shared bytes (they are not copied).
[[nodiscard]] std::unique_ptr<std::istream> NewBytesStream(std::shared_ptr<const std::string> bytes);
// A reader whose every Open streams the same bytes.
[[nodiscard]] std::shared_ptr<const FileReader> NewBytesReader(std::string bytes);
// A reader whose every Open calls `open`.
using OpenFunc = std::function<Result<std::unique_ptr<std::istream>>()>;
[[nodiscard]] std::shared_ptr<const FileReader> NewFuncReader(OpenFunc open);

// A file over bytes held in memory, named from `originalName`.
[[nodiscard]] FilePtr NewFileFromBytes(std::string bytes, std::string_view originalName);
// A file over a file on disk (read when opened), named from `originalName`
// (the path's last element when empty). Fails when the path cannot be
// read or is not a regular file.
[[nodiscard]] Result<FilePtr> NewFileFromPath(std::string path, std::string_view originalName);

// The storage name made from a client file name: the base name cleaned to
// a safe lower-case snake form (at most 100 bytes), an underscore and 10
// random lower-case letters and digits, then the cleaned extension. A name
// longer than 300 bytes counts by its last 300 bytes; the extension is the
// last one or two dotted parts ("a.tar.gz" -> ".tar.gz"), cleaned and cut
// to 20 bytes; a base shorter than 3 bytes gets 10 random characters
// appended. Without an extension, one is detected from the content when a
// reader is given.
[[nodiscard]] std::string normalizeFileName(std::string_view originalName);
[[nodiscard]] std::string normalizeFileName(std::string_view originalName, const FileReader* reader);

// A dynamic value carrying the file (shared, not copied).
[[nodiscard]] Any fileToAny(FilePtr file);
// The file carried by a dynamic value, or null.
[[nodiscard]] FilePtr fileFromAny(const Any& value);

}  // namespace qs::filesystem
