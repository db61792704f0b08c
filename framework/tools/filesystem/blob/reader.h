#pragma once

// A seekable reader of one range of a stored object, made by
// Bucket::NewReader / NewRangeReader. A seek moves nothing on the back end:
// the next Read re-opens the range at the new offset. Owned by one caller
// at a time; close it when done (a reader destroyed unclosed prints a
// warning naming where it was made).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <source_location>
#include <span>
#include <string>

#include "framework/tools/filesystem/blob/driver.h"

namespace qs::filesystem::blob {

class Writer;

class Reader {
 public:
  Reader(DriverPtr drv, Context ctx, std::string key, std::unique_ptr<DriverReader> r, int64_t offset, int64_t length,
         std::source_location where);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Up to buf.size() bytes; at least one, or an error: ErrEOF (unwrapped)
  // at the end of the range, any other error wrapped with the key.
  [[nodiscard]] Result<size_t> Read(std::span<char> buf);

  // whence 0: from the start of the range, 1: from the current offset,
  // 2: from the end of the range. A result before the start gives 0 and
  // the error "Seek resulted in invalid offset %d, using 0"; one past the
  // end is clamped to the end with a warning.
  [[nodiscard]] Result<int64_t> Seek(int64_t offset, int whence);

  [[nodiscard]] Status Close();

  [[nodiscard]] std::string ContentType() const;
  [[nodiscard]] Time ModTime() const;
  // The size of the whole object.
  [[nodiscard]] int64_t Size() const;

  // Copies the rest of the range; the bytes written.
  [[nodiscard]] Result<int64_t> WriteTo(std::ostream& out);
  [[nodiscard]] Result<int64_t> WriteTo(Writer& out);

  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  DriverPtr drv_;
  Context ctx_;
  std::string key_;
  std::unique_ptr<DriverReader> r_;
  int64_t baseOffset_;
  int64_t baseLength_;
  int64_t relativeOffset_ = 0;
  int64_t savedOffset_ = -1;  // -1: no seek pending
  bool closed_ = false;
  std::source_location where_;
};

// An input stream over a reader, which it owns (closed when the stream is
// destroyed). Seeks map to Reader::Seek; a read failure sets badbit.
[[nodiscard]] std::unique_ptr<std::istream> NewReaderStream(std::unique_ptr<Reader> reader);

}  // namespace qs::filesystem::blob
