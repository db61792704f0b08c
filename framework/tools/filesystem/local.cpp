// File storage over a local directory: every object is a regular file at
// the root joined with its key. Writes go to a temporary file beside the
// target and are renamed into place, so a reader never sees half an object.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "framework/tools/filesystem/system.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem {

namespace {

namespace fs = std::filesystem;
using osutils::detail::sysError;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

Error invalidKey(std::string_view key) { return Error("invalid storage key " + textfmt::quote(key)); }

// Wraps ErrNotFound instead of only quoting its text, so callers can still test the error for it
// while the message names the key.
Error notFound(std::string_view key) {
  return Error::wrapWithText("[key: " + std::string(key) + "] " + std::string(ErrNotFound.text), Error(ErrNotFound));
}

// A key or prefix stays inside the root: relative, no "." or ".." part, no
// empty part (a trailing "/" of a prefix aside), no backslash or NUL.
bool isSafeKey(std::string_view key, bool prefix) {
  if (key.empty() || key.front() == '/') return false;
  if (key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) return false;
  std::string_view rest = key;
  if (prefix && rest.ends_with('/')) rest.remove_suffix(1);
  // Checks the key part by part. "a//b" yields "a" and then an empty part, and is refused. "a/"
  // passes as a prefix, where one trailing slash was taken off, but fails as a key.
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Creates the directory and its missing parents.
Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  // Goes up until a directory that exists, then creates on the way back down. A relative path ends
  // at its first part, which has no parent, and the file system root ends because it is its own
  // parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) QS_TRY(makeDirs(dir.parent_path()));
  // EEXIST is no failure: another thread or process may have created the directory since the check
  // above. The check below then tells a directory from a file of the same name.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return fail(sysError("mkdir", dir.string(), errno));
  if (!fs::is_directory(dir, ec)) return fail(dir.string() + " is not a directory");
  return ok();
}

class LocalSystem final : public System {
 public:
  explicit LocalSystem(fs::path root) : root_(std::move(root)) {}

  Result<bool> Exists(std::string_view key) override {
    if (!isSafeKey(key, false)) return fail(invalidKey(key));
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as an object whatever it points
    // to.
    if (::lstat(pathOf(key).c_str(), &st) != 0) {
      // ENOTDIR means that a parent part of the key is a regular file, so nothing can exist below
      // it; it is an answer of "no", not an error.
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail(sysError("stat", pathOf(key).string(), errno));
    }
    return !S_ISDIR(st.st_mode);
  }

  Result<std::unique_ptr<std::istream>> GetReader(std::string_view key) override {
    if (!isSafeKey(key, false)) return fail(invalidKey(key));
    const fs::path path = pathOf(key);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(notFound(key));
      return fail(sysError("stat", path.string(), errno));
    }
    // A directory is no object, just as Exists reports it. It has to be sorted out here because
    // opening a directory for reading may succeed on POSIX systems.
    if (S_ISDIR(st.st_mode)) return fail(notFound(key));
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*in) return fail(sysError("open", path.string(), errno));
    return std::unique_ptr<std::istream>(std::move(in));
  }

  Status UploadFile(const File& file, std::string_view key) override {
    if (!file.Reader) return fail("the file has no content reader");
    // Opened before write() is called, so content that can't be opened leaves no directories or
    // temporary file behind.
    QS_ASSIGN_OR_RETURN(auto in, file.Reader->Open());
    return write(key, [&](int fd) -> Status {
      char buf[64 * 1024];
      // The last read usually comes up short and sets the end and fail flags, yet its bytes count.
      // For 100 KiB the first pass writes 64 KiB and the second 36 KiB, and only then does the
      // loop end.
      while (*in) {
        in->read(buf, sizeof buf);
        const auto n = in->gcount();
        if (n > 0) QS_TRY(writeAll(fd, buf, static_cast<size_t>(n)));
      }
      // Reaching the end is normal, but a broken stream must return an error here; otherwise
      // write() would rename a truncated file over the target.
      if (in->bad()) return fail("failed to read the file content");
      return ok();
    });
  }

  Status Upload(std::string_view bytes, std::string_view key) override {
    return write(key, [&](int fd) { return writeAll(fd, bytes.data(), bytes.size()); });
  }

  Status Delete(std::string_view key) override {
    if (!isSafeKey(key, false)) return fail(invalidKey(key));
    const fs::path path = pathOf(key);
    // remove() takes files and empty directories alike.
    if (std::remove(path.c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(notFound(key));
      return fail(Error::wrap("[key: " + std::string(key) + "]", sysError("remove", path.string(), errno)));
    }
    return ok();
  }

  // Goes on after a failed delete and returns the errors it collected; an empty vector means
  // success. An empty prefix is refused, as it would match the whole storage.
  std::vector<Error> DeletePrefix(std::string_view prefix) override {
    if (prefix.empty()) return {Error("prefix mustn't be empty")};
    if (!isSafeKey(prefix, true)) return {invalidKey(prefix)};

    std::vector<Error> errs;
    const bool dirPrefix = prefix.ends_with('/');
    std::string prefixDir(prefix);
    while (prefixDir.ends_with('/')) prefixDir.pop_back();
    std::set<std::string> dirs;
    // The prefix directory itself is a candidate even when no object lies under it, so an already
    // empty directory is removed too.
    if (dirPrefix) dirs.insert(prefixDir);

    for (const std::string& key : listKeys(prefix, errs)) {
      if (auto st = Delete(key); !st) {
        errs.push_back(st.error());
        continue;
      }
      // Without a trailing slash the prefix is only the start of a key, so directories are left
      // alone.
      if (!dirPrefix) continue;
      // Every directory between the deleted object and the prefix may have
      // become empty.
      std::string dir = key;
      // Walks up from the object to the prefix. For prefix "a/b/" and key "a/b/c/d" it records
      // "a/b/c" and "a/b", and stops at "a", which is shorter than "a/b".
      while (true) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) break;
        dir.resize(slash);
        if (dir.size() < prefixDir.size()) break;
        dirs.insert(dir);
      }
    }

    std::vector<std::string> ordered(dirs.begin(), dirs.end());
    // Deepest first, by the number of slashes: rmdir removes only empty directories, so "a/b/c"
    // has to go before "a/b".
    std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& dir : ordered) {
      if (!dir.empty()) (void)::rmdir(pathOf(dir).c_str());  // a directory still in use stays
    }
    return errs;
  }

  Result<bool> IsEmptyDir(std::string_view dir) override {
    std::string prefix(dir);
    // The slash keeps "x" from matching a sibling object such as "xy". An empty dir stays empty
    // and stands for the whole storage.
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    if (!prefix.empty() && !isSafeKey(prefix, true)) return fail(invalidKey(dir));
    std::vector<Error> errs;
    return listKeys(prefix, errs, 1).empty();
  }

  Status Close() override { return ok(); }

 private:
  // The key must have passed isSafeKey, or be cut from one that did: joining an absolute path
  // would drop root_ altogether, and ".." would climb out of it.
  [[nodiscard]] fs::path pathOf(std::string_view key) const { return root_ / fs::path(std::string(key)); }

  static Status writeAll(int fd, const char* data, size_t n) {
    // write() may take fewer bytes than offered. With 10 bytes left and 4 taken, data moves on by
    // 4 and 6 remain. A call interrupted by a signal is repeated with the same range.
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", "", errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return ok();
  }

  // Writes through `fill` into a fresh temporary file beside the target,
  // then renames it into place; the temporary file never outlives a failure.
  Status write(std::string_view key, const std::function<Status(int fd)>& fill) {
    if (!isSafeKey(key, false)) return fail(invalidKey(key));
    const fs::path path = pathOf(key);
    QS_TRY(makeDirs(path.parent_path()));

    std::string tmp;
    int fd = -1;
    // The name is the target path, the clock in hexadecimal and ".tmp". Adding the attempt number
    // moves to another name even if the clock hasn't advanced between two tries.
    for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      tmp = fmt::format("{}.{:x}.tmp", path.string(), static_cast<uint64_t>(nanos) + static_cast<uint64_t>(attempt));
      // O_EXCL makes the open fail if the name exists, so two writers never share a temporary
      // file. Only EEXIST is worth another try; other errors return at once.
      fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
      if (fd < 0 && errno != EEXIST) return fail(sysError("open", tmp, errno));
    }
    if (fd < 0) return fail(sysError("createtemp", path.string() + ".*.tmp", EEXIST));

    Status st = fill(fd);
    // The descriptor is closed whether or not the fill succeeded, as close() stands first in the
    // condition. Its error counts only if there is no earlier one, and it must be known before the
    // rename, since a file system may report a failed write as late as here.
    if (::close(fd) != 0 && st) st = fail(sysError("close", tmp, errno));
    // Replaces an existing object in one step. It works because both names are in the same
    // directory and so normally on the same file system.
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(sysError("rename", tmp, errno));
    if (!st) ::unlink(tmp.c_str());
    return st;
  }

  // The keys of the objects whose keys begin with `prefix`, in byte order,
  // at most `limit` of them (0: all). Directories are walked without
  // following symbolic links; unreadable entries are skipped.
  std::vector<std::string> listKeys(std::string_view prefix, std::vector<Error>& errs, size_t limit = 0) const {
    std::vector<std::string> keys;
    fs::path start = root_;
    // Starts at the deepest directory the prefix names in full, to avoid walking the whole
    // storage: "a/b/c" starts in "a/b", "a/b" in "a", and "abc" at the root. The rest of the
    // prefix is matched against the keys below.
    if (const size_t slash = prefix.rfind('/'); slash != std::string_view::npos) {
      start = pathOf(prefix.substr(0, slash));
    }
    std::error_code ec;
    // A missing start directory simply means no keys, not an error. A start that is itself a
    // symbolic link is not entered either.
    if (!fs::is_directory(fs::symlink_status(start, ec))) return keys;
    fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      errs.push_back(Error("list " + start.string() + ": " + ec.message()));
      return keys;
    }
    const std::string rootText = root_.string() + "/";
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      const fs::file_status st = it->symlink_status(ec);
      // Only directories are left out, so a symbolic link is listed as a key of its own.
      if (ec || fs::is_directory(st)) continue;
      const std::string full = it->path().string();
      if (!full.starts_with(rootText)) continue;
      std::string key = full.substr(rootText.size());
      if (!key.starts_with(prefix)) continue;
      keys.push_back(std::move(key));
    }
    // The directory iterator gives no particular order, so the limit is applied after sorting; it
    // then keeps the first keys in byte order. The limit shortens the result, not the walk.
    std::sort(keys.begin(), keys.end());
    if (limit > 0 && keys.size() > limit) keys.resize(limit);
    return keys;
  }

  fs::path root_;
};

}  // namespace

Result<SystemPtr> NewLocal(std::string dir) {
  if (dir.empty()) return fail("the storage directory is empty");
  std::error_code ec;
  // Made absolute once, so a later change of the working directory doesn't move the storage.
  fs::path root = fs::absolute(fs::path(dir), ec);
  if (ec) return fail(fmt::format("failed to convert {} into an absolute path: {}", dir, ec.message()));
  root = root.lexically_normal();
  // A path ending in a slash has an empty last part, and parent_path() only takes that off:
  // "/data/x/" becomes "/data/x". listKeys adds one slash to the root to cut keys out of full
  // paths, so the root must not bring its own.
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();
  QS_TRY(makeDirs(root));
  return SystemPtr(std::make_shared<LocalSystem>(std::move(root)));
}

}  // namespace qs::filesystem
