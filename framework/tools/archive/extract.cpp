/*
 * Unpacks zip archives below a destination directory. Extract opens the archive, compares the
 * declared sizes with the free space, then passes the entries in archive order to an Extractor,
 * which checks each path, opens its parent directories by descriptor and copies the content. The
 * size an entry declares also caps what is written for it, so the space check and the copy rely on
 * the same figure. DeclaredSize and CheckFits offer the size checks without unpacking, and a
 * mutex-guarded process-wide hook can replace the free-space query.
 */
#include "framework/tools/archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "framework/tools/archive/zip_detail.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"

namespace qs::archive {

namespace {

using detail::ZipDiscard;

using osutils::detail::sysError;

struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so two owners
// never close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor passes to the source, which closes it when destroyed. In openDirs this
    // closes each parent once the walk has stepped below it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the close's errno (0 on success).
  int close() {
    // Cleared before closing, so the destructor does not close the number again after a failure,
    // when it may already belong to another file.
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Other covers links, devices, pipes and sockets, which entry() passes over.
enum class EntryKind { Regular, Directory, Other };

struct EntryType {
  EntryKind kind = EntryKind::Regular;
  mode_t perm = 0;
};

// The entry's type and permissions from its external attributes: Unix
// mode bits for archives made on Unix-like systems, the MS-DOS attribute
// byte for those made on FAT or NTFS; a name ending in "/" is a directory
// whatever the attributes say.
EntryType entryType(zip_t* za, zip_uint64_t index, std::string_view name) {
  EntryType t;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        const auto mode = static_cast<mode_t>(attrs >> 16);
        // Setuid, setgid and sticky bits are dropped. For example, attributes 0x81A40000 give mode
        // 0100644: a regular file with permissions 0644.
        t.perm = mode & 0777;
        switch (mode & S_IFMT) {
          // Some archives store permissions without a file type; those entries count as regular
          // files.
          case 0:
          case S_IFREG: t.kind = EntryKind::Regular; break;
          case S_IFDIR: t.kind = EntryKind::Directory; break;
          default: t.kind = EntryKind::Other; break;
        }
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_MVS:  // the NTFS code of some writers
      case ZIP_OPSYS_VFAT:
        // In the MS-DOS attribute byte 0x10 marks a directory and 0x01 a read-only file. Write
        // permission for everyone is narrowed later by the umask.
        if (attrs & 0x10) {
          t.kind = EntryKind::Directory;
          t.perm = 0777;
        } else {
          t.perm = (attrs & 0x01) ? 0444 : 0666;
        }
        break;
      default: break;
    }
  }
  if (name.ends_with('/')) t.kind = EntryKind::Directory;
  return t;
}

Error invalidPath(const std::string& target) { return Error("invalid file path: " + target); }

// Whether the entry lies under a top-level name of `skip` (the name as the
// extraction would place it, relative to its destination).
bool skipped(std::string_view rawName, const std::vector<std::string>& skip) {
  if (skip.empty()) return false;
  std::string rooted = "/";
  rooted += rawName;
  std::string clean = osutils::CleanPath(rooted);
  std::string_view rel = clean;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // Only the first component is compared: "storage/a.txt" gives "storage". A skip name containing
  // a slash therefore never matches.
  const std::string_view top = rel.substr(0, rel.find('/'));
  return std::find(skip.begin(), skip.end(), top) != skip.end();
}

class Extractor {
 public:
  Extractor(zip_t* za, std::string dest, const std::vector<std::string>& skip)
      : za_(za), dest_(std::move(dest)), skip_(skip) {
    // The trailing slash makes the containment test respect component borders: for "/out" the
    // prefix is "/out/", so "/outer/x" does not pass as being inside.
    prefix_ = dest_.ends_with('/') ? dest_ : dest_ + "/";
  }

  Status entry(zip_uint64_t index) {
    const char* rawName = zip_get_name(za_, index, ZIP_FL_ENC_RAW);
    if (!rawName) return fail(detail::zipErrorText(za_));
    const std::string name = rawName;
    if (skipped(name, skip_)) return ok();

    const std::string target = osutils::CleanPath(prefix_ + name);
    // Checked on the cleaned path, before anything is created. A path outside the destination
    // fails the whole extraction instead of being passed over.
    if (!target.starts_with(prefix_)) return fail(invalidPath(target));

    // Opened before the type is looked at, so an entry libzip cannot open is an error even if it
    // would create no file.
    std::unique_ptr<zip_file_t, ZipFileClose> content(zip_fopen_index(za_, index, 0));
    if (!content) return fail(name + ": " + detail::zipErrorText(za_));

    const EntryType type = entryType(za_, index, name);
    if (type.kind == EntryKind::Other) return ok();

    const std::string rel = target.substr(prefix_.size());
    std::vector<std::string> parts;
    // Splits at slashes: "a/b/c.txt" gives "a", "b" and "c.txt". After the last part, start is one
    // past the size and the loop ends.
    for (size_t start = 0; start <= rel.size();) {
      const size_t slash = rel.find('/', start);
      const size_t end = slash == std::string::npos ? rel.size() : slash;
      parts.push_back(rel.substr(start, end - start));
      start = end + 1;
    }

    if (type.kind == EntryKind::Directory) {
      QS_TRY(openDirs(parts, parts.size(), target));
      return ok();
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // Without a declared size the limit is the largest value, so the check in copy() cannot
    // trigger.
    uint64_t declared = std::numeric_limits<uint64_t>::max();
    if (zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared = st.size;
    // The last part is the file's own name, so only the parts before it are opened as directories.
    QS_ASSIGN_OR_RETURN(Fd parent, openDirs(parts, parts.size() - 1, target));
    // O_NOFOLLOW makes an existing link at this name fail with ELOOP instead of writing through
    // it. The permissions apply only when the file is created, and even a 0444 file stays writable
    // through this descriptor.
    Fd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    type.perm));
    if (out.get() < 0) {
      if (errno == ELOOP) return fail(invalidPath(target));
      return fail(sysError("open", target, errno));
    }
    QS_TRY(copy(content.get(), out.get(), name, target, declared));
    // Some write errors surface only at close, and the destructor would discard them.
    if (const int err = out.close(); err != 0) return fail(sysError("close", target, err));
    return ok();
  }

 private:
  // The destination directory, created with its parents on first use.
  Result<int> destFd() {
    if (destFd_.get() < 0) {
      // Deferred until an entry needs it, so an archive that places nothing does not create the
      // destination.
      QS_TRY(detail::makeDirs(dest_, 0777));
      Fd fd(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) return fail(sysError("open", dest_, errno));
      destFd_ = std::move(fd);
    }
    return destFd_.get();
  }

  // Opens (creating when missing) the first `count` parts below the
  // destination one directory at a time, never following a symbolic link,
  // so nothing can be written outside the destination through one.
  Result<Fd> openDirs(const std::vector<std::string>& parts, size_t count, const std::string& target) {
    QS_ASSIGN_OR_RETURN(const int root, destFd());
    // The walk closes each directory as it moves down, so it starts from a duplicate and leaves
    // destFd_ open for later entries.
    Fd current(::dup(root));
    if (current.get() < 0) return fail(sysError("dup", dest_, errno));
    std::string path = dest_;
    for (size_t i = 0; i < count; ++i) {
      path = osutils::JoinPath(path, parts[i]);
      // An existing name is accepted here, whatever it is; the openat below then insists on a real
      // directory.
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(sysError("mkdir", path, errno));
      }
      Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        // Saved because fstatat may overwrite errno. The open can fail on a link with the same
        // error as on a plain file, so the name itself is examined to tell them apart.
        const int err = errno;
        struct stat st {};
        if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return fail(invalidPath(target));
        }
        return fail(sysError("mkdir", path, err == ELOOP ? ENOTDIR : err));
      }
      current = std::move(next);
    }
    return current;
  }

  static Status copy(zip_file_t* in, int out, const std::string& name, const std::string& target,
                     uint64_t declared) {
    char buf[64 * 1024];
    uint64_t total = 0;
    while (true) {
      const zip_int64_t n = zip_fread(in, buf, sizeof buf);
      if (n < 0) return fail(name + ": " + detail::zipFileErrorText(in));
      if (n == 0) return ok();
      total += static_cast<uint64_t>(n);
      // Tested before the chunk is written, so the file never grows past its declared size: with
      // 100 declared, a first chunk of 150 bytes fails with nothing written.
      if (total > declared) return fail(name + ": entry inflates beyond its declared size");
      const char* p = buf;
      auto left = static_cast<size_t>(n);
      while (left > 0) {
        // write() may accept only part of the chunk, so the loop continues from where it stopped.
        const ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(sysError("write", target, errno));
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
  }

  zip_t* za_;
  std::string dest_;
  // Held by reference: the caller's list must outlive the extractor.
  const std::vector<std::string>& skip_;
  std::string prefix_;
  Fd destFd_;
};

// The mutex guards fn; an empty fn means the file system is asked.
struct FreeSpaceSeam {
  std::mutex mu;
  FreeSpaceFunc fn;
};

FreeSpaceSeam& freeSpaceSeam() {
  // Built on first use, so the hook can be set even during static initialization.
  static FreeSpaceSeam seam;
  return seam;
}

Result<std::unique_ptr<zip_t, ZipDiscard>> openZip(const std::string& path) {
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) return fail("open " + path + ": " + detail::zipCodeText(code));
  return za;
}

// Sums the uncompressed sizes of entries not skipped. Entries that state no size add nothing, so
// the result can be lower than what gets written.
Result<uint64_t> declaredSize(zip_t* za, const std::vector<std::string>& skip) {
  uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return fail(detail::zipErrorText(za));
    if (!(st.valid & ZIP_STAT_SIZE)) continue;
    if ((st.valid & ZIP_STAT_NAME) && st.name && skipped(st.name, skip)) continue;
    // Stops at the maximum instead of wrapping: a total 10 below it plus an entry of 20 would come
    // out as 9 and seem to fit.
    if (st.size > std::numeric_limits<uint64_t>::max() - total) return std::numeric_limits<uint64_t>::max();
    total += st.size;
  }
  return total;
}

Status checkFits(zip_t* za, const std::string& dir, const std::vector<std::string>& skip) {
  QS_ASSIGN_OR_RETURN(const uint64_t needed, declaredSize(za, skip));
  QS_ASSIGN_OR_RETURN(const uint64_t free, FreeSpace(dir));
  // An exact fit passes. The comparison counts content bytes only, not directories or block
  // rounding.
  if (needed > free) {
    // Carries ENOSPC: the server lacks the room, the archive is not at fault.
    return fail(Error::wrapWithText("the archive needs " + std::to_string(needed) + " bytes but only " +
                                        std::to_string(free) + " bytes are free in " + dir,
                                    osutils::detail::sysError("extract into", dir, ENOSPC)));
  }
  return ok();
}

}  // namespace

FreeSpaceFunc setFreeSpaceFunc(FreeSpaceFunc fn) {
  auto& seam = freeSpaceSeam();
  std::lock_guard lock(seam.mu);
  // The previous hook is returned so the caller can put it back later.
  return std::exchange(seam.fn, std::move(fn));
}

Result<uint64_t> FreeSpace(std::string_view dir) {
  FreeSpaceFunc fn;
  {
    auto& seam = freeSpaceSeam();
    std::lock_guard lock(seam.mu);
    // Copied under the lock and called after its release, so a slow hook blocks nobody and may
    // itself replace the hook.
    fn = seam.fn;
  }
  if (fn) return fn(dir);
  // The nearest existing ancestor: the destination may not exist yet.
  std::string path = osutils::CleanPath(std::string(dir));
  while (true) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == 0) {
      // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
      // 4096 give 4096000 bytes. Widening first keeps the product from overflowing 32 bits.
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    if (errno != ENOENT && errno != ENOTDIR) return fail(sysError("statfs", path, errno));
    const std::string parent = osutils::DirName(path);
    // A path that is its own parent has nothing above it left to try, so the search ends here
    // instead of looping.
    if (parent == path) return fail(sysError("statfs", path, ENOENT));
    path = parent;
  }
}

Result<uint64_t> DeclaredSize(std::string_view src, const std::vector<std::string>& skip) {
  QS_ASSIGN_OR_RETURN(auto za, openZip(std::string(src)));
  return declaredSize(za.get(), skip);
}

Status CheckFits(std::string_view src, std::string_view dir) {
  QS_ASSIGN_OR_RETURN(auto za, openZip(std::string(src)));
  return checkFits(za.get(), std::string(dir), {});
}

Status Extract(std::string_view src, std::string_view dest, const std::vector<std::string>& skip) {
  const std::string srcPath(src);
  QS_ASSIGN_OR_RETURN(auto za, openZip(srcPath));
  std::string destPath = osutils::CleanPath(std::string(dest));
  // Runs before the extractor exists, so an archive that is too large leaves the destination
  // untouched. It must also precede the move of destPath below.
  QS_TRY(checkFits(za.get(), destPath, skip));

  Extractor extractor(za.get(), std::move(destPath), skip);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // The first failing entry ends the extraction; files written before it stay in place.
  for (zip_int64_t i = 0; i < count; ++i) QS_TRY(extractor.entry(static_cast<zip_uint64_t>(i)));
  return ok();
}

}  // namespace qs::archive
