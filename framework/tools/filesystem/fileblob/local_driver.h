#pragma once

// Internals of the local directory driver, shared by its files.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/filesystem/blob/driver.h"
#include "framework/tools/filesystem/fileblob/fileblob.h"

namespace qs::filesystem::fileblob::detail {

inline constexpr std::string_view kAttrsExt = ".attrs";

// What a sidecar holds.
struct XAttrs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  blob::Metadata Metadata;  // empty: written as null
  std::string MD5;          // raw bytes; empty: written as null
};

// The sidecar's one JSON line (with its line feed) and its reading: missing
// keys give empty values, unknown keys are ignored, keys match regardless
// of case.
[[nodiscard]] std::string encodeXAttrs(const XAttrs& attrs);
[[nodiscard]] Result<XAttrs> decodeXAttrs(std::string_view json);

// The attributes of the object file at `path`: a missing sidecar gives the
// content type "application/octet-stream" and nothing else.
[[nodiscard]] Result<XAttrs> getAttrs(const std::string& path);
// Writes the sidecar of the object file at `path` (created or truncated).
[[nodiscard]] Status setAttrs(const std::string& path, const XAttrs& attrs, mode_t mode);

// Creates the directory and its missing parents, each with `mode` (before
// the umask).
[[nodiscard]] Status makeDirs(const std::string& dir, mode_t mode);

// "op path: reason"; a missing file also matches ErrNotExist.
[[nodiscard]] Error pathError(std::string_view op, const std::string& path, int err);

// A new temporary file for the object at `path`; its name and open
// descriptor. Beside the target with `besideTarget`, else in TMPDIR. Its
// name is the target's, ".", the time in hexadecimal and ".tmp".
//
// isTempFileName tells such a name (the last path element) from an
// object's: object keys of the storages never hold that shape (record file
// names have one dot, backup names end in ".zip").
struct TempFile {
  std::string path;
  int fd = -1;
};
[[nodiscard]] Result<TempFile> createTemp(const std::string& path, bool besideTarget, mode_t mode);
[[nodiscard]] bool isTempFileName(std::string_view name);

// One write or delete under way at `path`, for the WriteHold: made, it
// waits while a hold covers the path; it ends when destroyed.
class WriteTicket {
 public:
  explicit WriteTicket(const std::string& path);
  WriteTicket(WriteTicket&& o) noexcept;
  WriteTicket& operator=(WriteTicket&& o) noexcept;
  WriteTicket(const WriteTicket&) = delete;
  WriteTicket& operator=(const WriteTicket&) = delete;
  ~WriteTicket();

 private:
  void release();
  uint64_t id_ = 0;
};

// Directories the listings of this process have read so far (for tests).
[[nodiscard]] int64_t listDirectoriesRead();

// How many writes wait for a hold to go, now (for tests).
[[nodiscard]] size_t writesWaitingForAHold();

// The writer of one object through a temporary file; the ticket ends with
// the writer.
[[nodiscard]] std::unique_ptr<blob::DriverWriter> newFileWriter(const blob::Context& ctx, TempFile temp,
                                                                std::string path, bool withSidecar, XAttrs attrs,
                                                                mode_t fileMode, WriteTicket ticket);

class LocalDriver final : public blob::Driver {
 public:
  LocalDriver(std::string root, Options opts) : root_(std::move(root)), opts_(opts) {}

  Result<blob::Attributes> Attributes(const blob::Context& ctx, std::string_view key) override;
  Status Close() override { return ok(); }
  Status Copy(const blob::Context& ctx, std::string_view dstKey, std::string_view srcKey) override;
  Status Delete(const blob::Context& ctx, std::string_view key) override;
  Result<blob::ListPage> ListPaged(const blob::Context& ctx, const blob::ListOptions& opts) override;
  Result<std::unique_ptr<blob::DriverReader>> NewRangeReader(const blob::Context& ctx, std::string_view key,
                                                             int64_t offset, int64_t length) override;
  Result<std::unique_ptr<blob::DriverWriter>> NewTypedWriter(const blob::Context& ctx, std::string_view key,
                                                             std::string_view contentType,
                                                             const blob::WriterOptions& opts) override;
  Error NormalizeError(const Error& err) const override;

 private:
  // The object's path, or the refusal of a key that is not strictly under
  // the root or names a sidecar.
  [[nodiscard]] Result<std::string> pathOf(std::string_view key) const;
  // The status of an existing object file (a directory counts as missing)
  // and its attributes.
  struct Found {
    std::string path;
    struct stat st {};
    XAttrs attrs;
  };
  [[nodiscard]] Result<Found> forKey(std::string_view key) const;

  std::string root_;  // absolute, cleaned
  Options opts_;
};

[[nodiscard]] blob::Time modTimeOf(const struct stat& st);

}  // namespace qs::filesystem::fileblob::detail
