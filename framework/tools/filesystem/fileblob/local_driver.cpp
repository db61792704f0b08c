/*
 * Stores each object as a plain file under one root directory, with its attributes in a sidecar
 * file next to it. New settles the root and builds the driver. Each operation then turns its key
 * into a checked path, and those that need an existing object also load its status and sidecar
 * before going on. Reads hand out a reader that owns the descriptor, while writes go through a
 * temporary file and a writer. A write or delete takes its ticket before it changes anything on
 * disk, so a hold on the path can keep it waiting.
 */
#include "framework/tools/filesystem/fileblob/local_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/hex_escape.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::fileblob {

namespace local_detail {

// A range of one file, read through its descriptor.
class FileReader final : public blob::DriverReader {
 public:
  // Takes ownership of `fd`, whose position must already be the start of the range. A negative
  // `length` reads to the end of the file.
  FileReader(int fd, int64_t length, blob::ReaderAttributes attrs) : fd_(fd), left_(length), attrs_(std::move(attrs)) {}
  ~FileReader() override {
    // An error is lost here; a caller that wants it calls Close first.
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  blob::ReaderAttributes Attributes() const override { return attrs_; }

  Status Close() override {
    if (fd_ < 0) return ok();
    // The field is cleared before the call, so even a failed close is never repeated on a number
    // the system may have given to another file by then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(osutils::detail::sysError("close", "", errno));
    return ok();
  }

  // Returns at most one chunk, which may be shorter than `buf`. The end is reported as ErrEOF and
  // never as a count of zero, so callers loop until that error.
  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return fail("read on a closed file");
    if (left_ == 0 || buf.empty()) return fail(blob::ErrEOF);
    size_t want = buf.size();
    // Keeps the read inside the range: with 10 bytes left and a buffer of 64, only 10 are asked
    // for. A negative `left_` skips this, and the sign must be tested before the cast, which would
    // make it huge.
    if (left_ > 0 && static_cast<uint64_t>(left_) < want) want = static_cast<size_t>(left_);
    while (true) {
      const ssize_t n = ::read(fd_, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(osutils::detail::sysError("read", "", errno));
      // The file ended before the range did; this too is a plain end and no failure.
      if (n == 0) return fail(blob::ErrEOF);
      if (left_ > 0) left_ -= n;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  int64_t left_;  // negative: up to the end
  blob::ReaderAttributes attrs_;
};

// A position at which a slash is escaped: after "..", after another slash,
// or at the end of the key; every control character is escaped as well.
bool escapeInKey(std::span<const char32_t> r, size_t i) {
  if (r[i] < 32) return true;
  if (r[i] != '/') return false;
  if (i >= 2 && r[i - 1] == '.' && r[i - 2] == '.') return true;
  if (i >= 1 && r[i - 1] == '/') return true;
  return i + 1 == r.size();
}

Error invalidKey(std::string_view key, std::string_view why) {
  return Error(fmt::format("invalid storage key {}: {}", textfmt::quote(key), why));
}

}  // namespace local_detail

// The escaping looks at a character's neighbours, so a key must be escaped whole and not element
// by element.
std::string escapeKey(std::string_view key) { return blob::HexEscape(key, local_detail::escapeInKey); }

std::string unescapeKey(std::string_view relativePath) { return blob::HexUnescape(relativePath); }

namespace detail {

// Works from the deepest existing ancestor down. With only "/a" present, "/a/b/c" first recurses
// to "/a", then makes "/a/b" and syncs "/a", then makes "/a/b/c" and syncs "/a/b".
Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = osutils::DirName(dir);
  // A path that is its own parent, such as "/", ends the recursion.
  if (parent != dir) QS_TRY(makeDirs(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST) return ok();  // made meanwhile, and synced, by another writer
    return fail(pathError("mkdir", dir, errno));
  }
  // The entry of the new directory must outlive a power cut, or the
  // objects later synced inside it would be lost with it.
  if (parent != dir) QS_TRY(osutils::SyncDir(parent));
  return ok();
}

Error pathError(std::string_view op, const std::string& path, int err) {
  Error e = osutils::detail::sysError(op, path, err);
  // ENOTDIR counts as missing as well: a path that leads through a plain file cannot exist. The
  // message keeps the system's reason.
  if (err == ENOENT || err == ENOTDIR) return Error::wrapWithText(e.message(), Error(ErrNotExist));
  return e;
}

blob::Time modTimeOf(const struct stat& st) {
  // The sum is built in nanoseconds and then cut to the precision of blob::Time.
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return blob::Time(std::chrono::duration_cast<blob::Time::duration>(since));
}

// Every key passes through here before it touches the disk, so the checks hold for reads, writes
// and deletes alike.
Result<std::string> LocalDriver::pathOf(std::string_view key) const {
  if (key.empty()) return fail(local_detail::invalidKey(key, "the key is empty"));
  if (key.front() == '/') return fail(local_detail::invalidKey(key, "the key must be relative"));
  if (key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return fail(local_detail::invalidKey(key, "backslashes and NUL bytes are not allowed"));
  }
  // Escaping leaves "." and ".." elements as they are; a key holding one
  // would name the root, a path outside it, or another key's path.
  const std::string escaped = escapeKey(key);
  // A root of "/" gets no second slash: "//x" is not a cleaned path, and the comparison below
  // would refuse every key.
  std::string path = root_ == "/" ? "/" + escaped : root_ + "/" + escaped;
  if (osutils::CleanPath(path) != path) {
    return fail(local_detail::invalidKey(key, "it must name a plain path under the storage root"));
  }
  // Otherwise an object named "x.attrs" would share its file with the sidecar of "x".
  if (path.ends_with(kAttrsExt)) return fail(ErrReservedExtension);
  return path;
}

Result<LocalDriver::Found> LocalDriver::forKey(std::string_view key) const {
  Found found;
  QS_ASSIGN_OR_RETURN(found.path, pathOf(key));
  // The object is checked before its sidecar, because getAttrs answers a missing sidecar with
  // defaults and would make a missing object look present.
  if (::stat(found.path.c_str(), &found.st) != 0) return fail(pathError("stat", found.path, errno));
  if (S_ISDIR(found.st.st_mode)) return fail(pathError("stat", found.path, ENOENT));
  QS_ASSIGN_OR_RETURN(found.attrs, getAttrs(found.path));
  return found;
}

Result<blob::Attributes> LocalDriver::Attributes(const blob::Context&, std::string_view key) {
  QS_ASSIGN_OR_RETURN(Found found, forKey(key));
  blob::Attributes out;
  out.CacheControl = std::move(found.attrs.CacheControl);
  out.ContentDisposition = std::move(found.attrs.ContentDisposition);
  out.ContentEncoding = std::move(found.attrs.ContentEncoding);
  out.ContentLanguage = std::move(found.attrs.ContentLanguage);
  out.ContentType = std::move(found.attrs.ContentType);
  out.Metadata = std::move(found.attrs.Metadata);
  out.MD5 = std::move(found.attrs.MD5);
  out.ModTime = modTimeOf(found.st);
  out.Size = static_cast<int64_t>(found.st.st_size);
  // The tag joins modification time and size in hexadecimal: one second after the epoch and 255
  // bytes give "3b9aca00-ff", quotes included. It comes from the status alone, so the content is
  // not read.
  const auto nanos = static_cast<uint64_t>(found.st.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<uint64_t>(found.st.st_mtim.tv_nsec);
  out.ETag = fmt::format("\"{:x}-{:x}\"", nanos, static_cast<uint64_t>(found.st.st_size));
  return out;
}

Result<std::unique_ptr<blob::DriverReader>> LocalDriver::NewRangeReader(const blob::Context&, std::string_view key,
                                                                        int64_t offset, int64_t length) {
  QS_ASSIGN_OR_RETURN(Found found, forKey(key));
  const int fd = ::open(found.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", found.path, errno));
  // Seeking past the end succeeds; the first read then reports the end.
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(pathError("seek", found.path, err));
  }
  // The size is that of the whole file, not of the range asked for.
  blob::ReaderAttributes attrs{found.attrs.ContentType, modTimeOf(found.st), static_cast<int64_t>(found.st.st_size)};
  return std::unique_ptr<blob::DriverReader>(std::make_unique<local_detail::FileReader>(fd, length, std::move(attrs)));
}

Result<std::unique_ptr<blob::DriverWriter>> LocalDriver::NewTypedWriter(const blob::Context& ctx,
                                                                        std::string_view key,
                                                                        std::string_view contentType,
                                                                        const blob::WriterOptions& opts) {
  QS_ASSIGN_OR_RETURN(std::string path, pathOf(key));
  // Taken once the key is known to be good but before any directory or temporary file is made. It
  // moves into the writer below, and on an early return its destructor ends it.
  WriteTicket ticket(path);
  QS_TRY(makeDirs(osutils::DirName(path), opts_.DirFileMode));
  QS_ASSIGN_OR_RETURN(TempFile temp, createTemp(path, opts_.NoTempDir, opts_.FileMode));
  XAttrs attrs;
  attrs.CacheControl = opts.CacheControl;
  attrs.ContentDisposition = opts.ContentDisposition;
  attrs.ContentEncoding = opts.ContentEncoding;
  attrs.ContentLanguage = opts.ContentLanguage;
  attrs.ContentType = std::string(contentType);
  attrs.Metadata = opts.Metadata;
  return newFileWriter(ctx, std::move(temp), std::move(path), opts_.Metadata == MetadataOption::Write,
                       std::move(attrs), opts_.FileMode, std::move(ticket));
}

// Streams the content through an ordinary writer, so the destination gets the same key checks,
// ticket and temporary file as any write. The source takes no ticket.
Status LocalDriver::Copy(const blob::Context& ctx, std::string_view dstKey, std::string_view srcKey) {
  QS_ASSIGN_OR_RETURN(Found src, forKey(srcKey));
  const int fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", src.path, errno));
  // Owns the descriptor from here on, so every return below closes it; -1 reads to the end.
  local_detail::FileReader in(fd, -1, {});

  blob::WriterOptions opts;
  opts.CacheControl = src.attrs.CacheControl;
  opts.ContentDisposition = src.attrs.ContentDisposition;
  opts.ContentEncoding = src.attrs.ContentEncoding;
  opts.ContentLanguage = src.attrs.ContentLanguage;
  opts.Metadata = src.attrs.Metadata;
  // A context of its own lets a failed copy call off the writer without cancelling the caller's.
  blob::CancelableContext copyCtx = blob::WithCancel(ctx);
  QS_ASSIGN_OR_RETURN(auto w, NewTypedWriter(copyCtx.ctx, dstKey, src.attrs.ContentType, opts));

  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = in.Read(buf);
    // The end of the source must be sorted out first, or the next line would turn it into a failed
    // copy.
    if (!n && blob::isEOF(n.error())) break;
    Status st = n ? w->Write(std::string_view(buf.data(), *n)) : Status(fail(n.error()));
    if (!st) {
      copyCtx.cancel();  // the writer then stores nothing
      (void)w->Close();
      return st;
    }
  }
  // Close comes before the cancel: in the other order the writer would store nothing.
  Status closed = w->Close();
  copyCtx.cancel();
  return closed;
}

// The object goes first, so a stop between the two steps leaves only a sidecar, and forKey still
// reports the object as missing. If the object cannot be removed, its sidecar stays.
Status LocalDriver::Delete(const blob::Context&, std::string_view key) {
  QS_ASSIGN_OR_RETURN(std::string path, pathOf(key));
  WriteTicket ticket(path);
  // remove() takes a file or an empty directory.
  if (std::remove(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  const std::string sidecar = path + std::string(kAttrsExt);
  // A missing sidecar is fine, as objects can be written without one.
  if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", sidecar, errno));
  return ok();
}

Error LocalDriver::NormalizeError(const Error& err) const {
  // The second test keeps an error that already matches from being joined again. The original
  // stays in the result, so both matches hold.
  if (is(err, ErrNotExist) && !is(err, blob::ErrObjectNotFound)) {
    return *Error::join({err, Error(blob::ErrObjectNotFound)});
  }
  return err;
}

}  // namespace detail

Result<std::unique_ptr<blob::Driver>> New(const std::string& dir, const Options& given) {
  Options opts = given;
  // Zero stands for "not set"; the umask still narrows these defaults.
  if (opts.DirFileMode == 0) opts.DirFileMode = 0777;
  if (opts.FileMode == 0) opts.FileMode = 0666;

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec || dir.empty()) {
    return fail(fmt::format("failed to convert {} into an absolute path: {}", dir,
                            ec ? ec.message() : std::string("empty path")));
  }
  // Must be cleaned: pathOf compares whole paths with their cleaned form, so a root such as
  // "/data/" would make it refuse every key.
  const std::string root = osutils::CleanPath(abs.string());

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing directory is created, and only on request; any other failure, such as a
    // denied search, is reported as it is.
    if (err != ENOENT || !opts.CreateDir) return fail(detail::pathError("stat", root, err));
    if (auto made = detail::makeDirs(root, opts.DirFileMode); !made) {
      return fail(Error::wrap("tried to create directory but failed", made.error()));
    }
    // The first call failed and left `st` unfilled, so the type check below needs a fresh status.
    if (::stat(root.c_str(), &st) != 0) return fail(detail::pathError("stat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", root));
  return std::unique_ptr<blob::Driver>(std::make_unique<detail::LocalDriver>(root, opts));
}

}  // namespace qs::filesystem::fileblob
