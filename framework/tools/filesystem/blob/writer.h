#pragma once

// The writer of one object, made by Bucket::NewWriter. Nothing is stored
// until Close succeeds; a writer whose context is cancelled before Close,
// or that is destroyed unclosed (a warning is printed), stores nothing.
// Without a content type the first 512 bytes are held back to sniff one.
// Owned by one caller at a time.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "framework/tools/filesystem/blob/driver.h"
#include "framework/tools/filesystem/blob/md5.h"

namespace qs::filesystem::blob {

class Reader;

class Writer {
 public:
  // Made by the bucket: `opts` is the validated copy (metadata keys in
  // lower case, ContentType cleared); `w` the driver writer already opened
  // with a known content type, or null to sniff one from the first bytes.
  Writer(DriverPtr drv, CancelableContext ctx, std::string key, WriterOptions opts, std::unique_ptr<DriverWriter> w,
         std::source_location where);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // All of `bytes`, or an error wrapped with the key.
  [[nodiscard]] Status Write(std::string_view bytes);
  // Commits the object: the driver writer's close result, or the
  // ContentMD5 mismatch (then nothing is stored).
  [[nodiscard]] Status Close();
  // Drops everything written and closes the writer: nothing is stored (an
  // earlier object under the key stays as it was).
  void Abort();

  // Copies the source to its end into this writer; the bytes read.
  [[nodiscard]] Result<int64_t> ReadFrom(std::istream& in);
  [[nodiscard]] Result<int64_t> ReadFrom(Reader& in);

  [[nodiscard]] const std::string& key() const { return key_; }

  // The number of bytes held back for sniffing when no content type is
  // given.
  static constexpr size_t kSniffBytes = 512;

 private:
  [[nodiscard]] Status open(std::string_view firstBytes);
  [[nodiscard]] Error wrapped(const Error& err) const;

  DriverPtr drv_;
  CancelableContext ctx_;
  std::string key_;
  WriterOptions opts_;
  std::unique_ptr<DriverWriter> w_;
  std::string buf_;  // held back while sniffing
  Md5Hash md5_;  // of everything written, when ContentMD5 is set
  bool closed_ = false;
  std::source_location where_;
};

}  // namespace qs::filesystem::blob
