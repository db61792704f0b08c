#include "framework/tools/archive/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <zip.h>

#include "framework/tools/archive/zip_detail.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"

namespace qs::archive {

namespace {

using detail::ZipDiscard;

using osutils::detail::sysError;

// The fastest deflate level: backups are written while the database
// writers wait.
constexpr zip_uint32_t kCompressionLevel = 1;

// A zip archive with nothing in it: the end-of-central-directory record
// alone. The zip library writes no file at all for an empty archive.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A directory's entry names in byte order, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sysError("open", dir, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(sysError("readdirent", dir, readErr));
  std::ranges::sort(names);
  return names;
}

class Walker {
 public:
  Walker(zip_t* za, const std::vector<std::string>& skipPaths) : za_(za) {
    for (const auto& s : skipPaths) skips_.push_back({s, osutils::CleanPath(s) + "/"});
  }

  // Visits `path` (known as `rel` inside the archive) and everything below
  // it, depth first in name order.
  Status walk(const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
    if (rel != "." && skipped(rel)) return ok();
    if (S_ISDIR(st.st_mode)) {
      QS_ASSIGN_OR_RETURN(const std::vector<std::string> names, readDirNames(path));
      for (const std::string& name : names) {
        QS_TRY(walk(joinPath(path, name), rel == "." ? name : rel + "/" + name));
      }
      return ok();
    }
    return add(path, rel, st);
  }

  [[nodiscard]] size_t added() const { return added_; }

 private:
  struct Skip {
    std::string exact;
    std::string dirPrefix;  // cleaned, with a trailing "/"
  };

  [[nodiscard]] bool skipped(const std::string& rel) const {
    const std::string cleaned = osutils::CleanPath(rel) + "/";
    return std::ranges::any_of(
        skips_, [&](const Skip& s) { return rel == s.exact || cleaned.starts_with(s.dirPrefix); });
  }

  // Queues one file; the zip library reads its content when the archive is
  // closed. It is opened once here so that a missing, unreadable or
  // directory target fails the walk at this entry.
  Status add(const std::string& path, const std::string& rel, const struct stat& own) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(sysError("open", path, errno));
    struct stat target {};
    const int statErr = ::fstat(fd, &target) == 0 ? 0 : errno;
    ::close(fd);
    if (statErr != 0) return fail(sysError("stat", path, statErr));
    if (S_ISDIR(target.st_mode)) return fail(sysError("read", path, EISDIR));

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &err);
    if (!source) {
      std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(path + ": " + text);
    }
    zip_error_fini(&err);
    const zip_int64_t index = zip_file_add(za_, rel.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return fail(rel + ": " + detail::zipErrorText(za_));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, kCompressionLevel) != 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(own.st_mode) << 16) !=
            0 ||
        zip_file_set_mtime(za_, i, own.st_mtime, 0) != 0) {
      return fail(rel + ": " + detail::zipErrorText(za_));
    }
    ++added_;
    return ok();
  }

  zip_t* za_;
  std::vector<Skip> skips_;
  size_t added_ = 0;
};

Status writeEmptyArchive(const std::string& dest) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", dest, errno));
  const ssize_t n = ::write(fd, kEmptyArchive, sizeof kEmptyArchive);
  const int writeErr = n == static_cast<ssize_t>(sizeof kEmptyArchive) ? 0 : (n < 0 ? errno : EIO);
  if (::close(fd) != 0 && writeErr == 0) return fail(sysError("close", dest, errno));
  if (writeErr != 0) return fail(sysError("write", dest, writeErr));
  return ok();
}

// The failure `err`, after the partial destination file is removed.
Error withoutDest(const std::string& dest, Error err) {
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
    return *Error::join({std::move(err), sysError("remove", dest, errno)});
  }
  return err;
}

}  // namespace

Status Create(std::string_view src, std::string_view dest, const std::vector<std::string>& skipPaths) {
  const std::string srcDir(src);
  const std::string destPath(dest);
  QS_TRY(detail::makeDirs(osutils::DirName(destPath), 0777));

  // Created (or truncated) here so that a path that cannot be written fails
  // before the walk; the zip library keeps this file's mode when it
  // replaces it on close.
  const int fd = ::open(destPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", destPath, errno));
  ::fchmod(fd, 0600);  // an existing file keeps its mode through O_TRUNC
  ::close(fd);

  int code = 0;
  ZipPtr za(zip_open(destPath.c_str(), ZIP_TRUNCATE, &code));
  if (!za) return fail(withoutDest(destPath, Error("open " + destPath + ": " + detail::zipCodeText(code))));

  Walker walker(za.get(), skipPaths);
  if (Status walked = walker.walk(srcDir, "."); !walked) return fail(withoutDest(destPath, walked.error()));

  if (walker.added() == 0) {
    za.reset();
    return writeEmptyArchive(destPath);
  }
  // Closing reads every queued file and writes the archive.
  if (zip_close(za.get()) != 0) return fail(withoutDest(destPath, detail::zipError(za.get(), destPath)));
  (void)za.release();
  return ok();
}

}  // namespace qs::archive
