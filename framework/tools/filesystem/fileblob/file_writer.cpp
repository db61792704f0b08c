// Writers of the local driver: the bytes go to a temporary file, which
// Close syncs and renames into place (after writing the sidecar), then
// syncs the directory, so the object changes in one step or not at all and
// a stored object outlives a power cut.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/md5.h"
#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/durable.h"

namespace qs::filesystem::fileblob::detail {

namespace file_writer_detail {

constexpr int kMaxTempAttempts = 10000;

class FileWriter final : public blob::DriverWriter {
 public:
  FileWriter(blob::Context ctx, TempFile temp, std::string path, bool withSidecar, XAttrs attrs, mode_t fileMode,
             WriteTicket ticket)
      : ctx_(std::move(ctx)),
        temp_(std::move(temp)),
        path_(std::move(path)),
        withSidecar_(withSidecar),
        attrs_(std::move(attrs)),
        fileMode_(fileMode),
        ticket_(std::move(ticket)) {}

  ~FileWriter() override { discard(); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Status Write(std::string_view bytes) override {
    if (temp_.fd < 0) return fail("write on a closed file");
    while (!bytes.empty()) {
      const ssize_t n = ::write(temp_.fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(pathError("write", temp_.path, errno));
      if (withSidecar_) md5_.Update(bytes.substr(0, static_cast<size_t>(n)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  Status Close() override {
    if (temp_.fd < 0) return fail("close of a closed file");
    // From here on the temporary file goes whatever happens; after the
    // rename there is nothing left to remove. A canceled write stores
    // nothing, so it is not worth a sync.
    if (auto done = ctx_.Err(); !done) {
      discard();
      return done;
    }
    if (auto synced = osutils::SyncFile(temp_.fd, temp_.path); !synced) {
      discard();
      return synced;
    }
    const int fd = std::exchange(temp_.fd, -1);
    if (::close(fd) != 0) {
      const int err = errno;
      discard();
      return fail(pathError("close", temp_.path, err));
    }
    if (withSidecar_) {
      attrs_.MD5 = md5_.Sum();
      if (auto st = setAttrs(path_, attrs_, fileMode_); !st) {
        discard();
        return st;
      }
    }
    if (auto renamed = osutils::RenameEntry(temp_.path, path_); !renamed) {
      discard();
      if (withSidecar_) ::unlink((path_ + std::string(kAttrsExt)).c_str());
      return renamed;
    }
    temp_.path.clear();
    // The object (and its sidecar beside it) now has its name; only the
    // directory sync makes that name outlive a power cut.
    return osutils::SyncDir(osutils::DirName(path_));
  }

 private:
  // Closes and removes the temporary file, if any is left.
  void discard() {
    if (temp_.fd >= 0) ::close(std::exchange(temp_.fd, -1));
    if (!temp_.path.empty()) ::unlink(std::exchange(temp_.path, std::string()).c_str());
  }

  blob::Context ctx_;
  TempFile temp_;
  std::string path_;
  bool withSidecar_;
  XAttrs attrs_;
  mode_t fileMode_;
  blob::Md5Hash md5_;
  WriteTicket ticket_;
};

}  // namespace file_writer_detail

Result<TempFile> createTemp(const std::string& path, bool besideTarget, mode_t mode) {
  std::string base = path;
  if (!besideTarget) {
    const char* tmp = std::getenv("TMPDIR");
    base = osutils::JoinPath(tmp && *tmp ? tmp : "/tmp", osutils::BaseName(path));
  }
  for (int attempt = 0; attempt < file_writer_detail::kMaxTempAttempts; ++attempt) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::string name = fmt::format("{}.{:x}.tmp", base, static_cast<uint64_t>(nanos));
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{std::move(name), fd};
    if (errno != EEXIST) return fail(pathError("open", name, errno));
  }
  return fail(pathError("createtemp", base + ".*.tmp", EEXIST));
}

bool isTempFileName(std::string_view name) {
  constexpr std::string_view kExt = ".tmp";
  if (!name.ends_with(kExt)) return false;
  name.remove_suffix(kExt.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view hex = name.substr(dot + 1);
  // Nanoseconds since 1970 take 16 hexadecimal digits now; a clock set far
  // back gives fewer.
  if (hex.size() < 8 || hex.size() > 16) return false;
  return std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::unique_ptr<blob::DriverWriter> newFileWriter(const blob::Context& ctx, TempFile temp, std::string path,
                                                  bool withSidecar, XAttrs attrs, mode_t fileMode,
                                                  WriteTicket ticket) {
  return std::make_unique<file_writer_detail::FileWriter>(ctx, std::move(temp), std::move(path), withSidecar,
                                                          std::move(attrs), fileMode, std::move(ticket));
}

}  // namespace qs::filesystem::fileblob::detail
