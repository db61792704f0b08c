// Listings of the local driver. Sidecars and the temporary files of writes
// are no objects and never listed. The directory walk does not visit keys in
// key order (a directory "a" holds "a/c", which sorts after its sibling
// file "a-b"), so the entries are gathered first and sorted by key before
// the page is cut: a page token then never skips a key.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/osutils/clean_path.h"

namespace qs::filesystem::fileblob::detail {

namespace list_detail {

constexpr int kDefaultPageSize = 1000;

struct Walk {
  const std::string& root;
  const blob::ListOptions& opts;
  std::vector<blob::ListObject> entries;
  std::set<std::string, std::less<>> dirs;  // pseudo-directory keys made
};

// The names in a directory, in byte order; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The pseudo-directory key of `key` under the listing's delimiter, or "".
std::string collapsedKey(const blob::ListOptions& opts, std::string_view key) {
  if (opts.Delimiter.empty() || key.size() < opts.Prefix.size()) return {};
  const size_t at = key.find(opts.Delimiter, opts.Prefix.size());
  if (at == std::string_view::npos) return {};
  return std::string(key.substr(0, at + opts.Delimiter.size()));
}

// Whether any entry that is not a sidecar lies under the directory.
bool holdsAnyFile(const std::string& dir) {
  for (const std::string& name : namesIn(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (holdsAnyFile(path)) return true;
    } else if (!std::string_view(name).ends_with(kAttrsExt) && !isTempFileName(name)) {
      return true;
    }
  }
  return false;
}

Status walkDir(Walk& w, const std::string& dir) {
  const std::string& prefix = w.opts.Prefix;
  const std::string& token = w.opts.PageToken;
  for (const std::string& name : namesIn(dir)) {
    if (std::string_view(name).ends_with(kAttrsExt)) continue;
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone while we looked
      return fail(pathError("lstat", path, errno));
    }
    // A write in progress, or one a crash cut short, is no object.
    if (isTempFileName(name) && !S_ISDIR(st.st_mode)) continue;
    const std::string_view rel = std::string_view(path).substr(w.root == "/" ? 1 : w.root.size() + 1);
    std::string key = unescapeKey(rel);

    if (S_ISDIR(st.st_mode)) {
      key.push_back('/');
      // Every key beneath begins with the directory's key.
      if (key.size() > prefix.size() ? !key.starts_with(prefix) : !prefix.starts_with(key)) continue;
      if (!token.empty() && key < token && !token.starts_with(key)) continue;  // all of it sorts before the token
      if (std::string collapsed = collapsedKey(w.opts, key); !collapsed.empty()) {
        // Everything beneath collapses into one pseudo-directory.
        if (!w.dirs.contains(collapsed) && holdsAnyFile(path)) w.dirs.insert(std::move(collapsed));
        continue;
      }
      QS_TRY(walkDir(w, path));
      continue;
    }

    if (!key.starts_with(prefix)) continue;
    if (std::string collapsed = collapsedKey(w.opts, key); !collapsed.empty()) {
      w.dirs.insert(std::move(collapsed));
      continue;
    }
    blob::ListObject obj;
    obj.Key = std::move(key);
    obj.Size = static_cast<int64_t>(st.st_size);
    obj.ModTime = modTimeOf(st);
    w.entries.push_back(std::move(obj));
  }
  return ok();
}

// Where the walk starts: the directory of the prefix's text before its
// last slash when that text names a plain path under the root, else the
// root itself (the prefix filter still applies).
std::string startDir(const std::string& root, std::string_view prefix) {
  const size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return root;
  const std::string dir(prefix.substr(0, slash));
  if (escapeKey(dir) != dir) return root;
  const std::string joined = osutils::JoinPath(root, dir);
  const std::string plain = root == "/" ? "/" + dir : root + "/" + dir;
  return joined == plain ? joined : root;
}

}  // namespace list_detail

Result<blob::ListPage> LocalDriver::ListPaged(const blob::Context&, const blob::ListOptions& opts) {
  const size_t pageSize = opts.PageSize > 0 ? static_cast<size_t>(opts.PageSize) : list_detail::kDefaultPageSize;
  list_detail::Walk w{root_, opts, {}, {}};
  QS_TRY(list_detail::walkDir(w, list_detail::startDir(root_, opts.Prefix)));

  for (const std::string& dir : w.dirs) {
    blob::ListObject obj;
    obj.Key = dir;
    obj.IsDir = true;
    w.entries.push_back(std::move(obj));
  }
  std::sort(w.entries.begin(), w.entries.end(),
            [](const blob::ListObject& a, const blob::ListObject& b) { return a.Key < b.Key; });

  auto first = w.entries.begin();
  if (!opts.PageToken.empty()) {
    first = std::upper_bound(w.entries.begin(), w.entries.end(), opts.PageToken,
                             [](const std::string& token, const blob::ListObject& o) { return token < o.Key; });
  }
  blob::ListPage page;
  const size_t left = static_cast<size_t>(w.entries.end() - first);
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(left, pageSize));
  page.Objects.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  if (left > pageSize) page.NextPageToken = page.Objects.back().Key;

  for (blob::ListObject& obj : page.Objects) {
    if (obj.IsDir) continue;
    auto path = pathOf(obj.Key);
    if (!path) continue;
    if (auto attrs = getAttrs(*path)) obj.MD5 = std::move(attrs->MD5);
  }
  return page;
}

}  // namespace qs::filesystem::fileblob::detail
