#include "framework/core/owned_work_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "framework/core/restore_swap.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/security/random.h"

namespace qs::core {

namespace {

constexpr std::string_view kOwnedWorkPrefix = "qs_work_";
constexpr std::string_view kOwnedWorkLockSuffix = ".lock";

bool sameFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

Result<std::unique_ptr<OwnedWorkDir>> OwnedWorkDir::make(const std::string& dataDir) {
  using osutils::detail::sysError;
  const std::string tempDir = restore_detail::tempDirOf(dataDir);
  // The lock file comes first and is locked before the directory is made:
  // a start that finds a work directory whose lock file is missing or not
  // locked removes it. A start that removes the lock file between its
  // creation and its lock leaves this process a lock on a file no longer
  // named, found out below, and another name is tried.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = std::string(kOwnedWorkPrefix) +
                             security::PseudorandomStringWithAlphabet(12, security::kDefaultAlphabet);
    const std::string dir = osutils::JoinPath(tempDir, name);
    const std::string lock = dir + std::string(kOwnedWorkLockSuffix);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(dataDir, ec);
      if (::mkdir(tempDir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", tempDir, errno));
      continue;
    }
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(sysError("open", lock, errno));
    if (::flock(fd, LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
      const int err = errno;
      ::close(fd);
      return fail(sysError("flock", lock, err));
    }
    if (!sameFile(fd, lock)) {
      ::close(fd);
      continue;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
      const int err = errno;
      ::unlink(lock.c_str());
      ::close(fd);
      return fail(sysError("mkdir", dir, err));
    }
    return std::unique_ptr<OwnedWorkDir>(new OwnedWorkDir(dir, fd));
  }
  return fail("a working directory in " + tempDir + " kept being removed while it was made");
}

OwnedWorkDir::~OwnedWorkDir() {
  removeAll(path_);
  ::unlink((path_ + std::string(kOwnedWorkLockSuffix)).c_str());
  ::close(lockFD_);
}

namespace restore_detail {

bool isOwnedWorkEntry(std::string_view name) { return name.starts_with(kOwnedWorkPrefix); }

void removeOwnedWorkEntryIfAbandoned(const std::string& tempDir, std::string_view name) {
  if (name.ends_with(kOwnedWorkLockSuffix)) name.remove_suffix(kOwnedWorkLockSuffix.size());
  const std::string dir = osutils::JoinPath(tempDir, std::string(name));
  const std::string lock = dir + std::string(kOwnedWorkLockSuffix);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);  // its owner lives
    return;
  }
  // Its owner is gone (or never got as far as its lock): held here while
  // both go, so that an owner that locks the file only now finds it no
  // longer named and makes another.
  removeAll(dir);
  ::unlink(lock.c_str());
  if (fd >= 0) ::close(fd);
}

}  // namespace restore_detail

}  // namespace qs::core
