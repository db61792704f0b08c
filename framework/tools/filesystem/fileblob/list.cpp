// Listings of the local driver. Sidecars and the temporary files of writes
// are no objects and never listed.
//
// The walk visits keys in key order by itself: the entries of each
// directory are sorted by the key text they stand for (a directory's with
// its slash: "a" holds "a/c", which sorts after its sibling file "a-b"),
// and a directory's keys are contiguous in that order. So a page ends as
// soon as it is full, and the next one resumes where it ended: the
// directories on the way to its token are read again, only the entries
// after the token are looked at, and a listing paged through from the
// start keeps its walk (a cursor keyed by the token it handed out), so
// that paging through a whole storage reads each directory once. As with
// any listing taken in pages, a key stored meanwhile may be missed (one in
// a directory the walk has already read); none that stays is skipped, and
// one removed meanwhile is not listed.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/osutils/clean_path.h"

namespace qs::filesystem::fileblob::detail {

namespace list_detail {

constexpr int kDefaultPageSize = 1000;

std::atomic<int64_t> directoriesRead{0};

// One directory of the walk: its entries in the order of their keys, the
// names packed into one text (a directory may hold a million records).
struct Frame {
  struct Entry {
    uint32_t at = 0;       // in text: the key part, then the name on disk when it differs
    uint32_t keyLen = 0;   // a directory's key part ends with its slash
    uint32_t nameLen = 0;  // 0: the name on disk is the key part (without a directory's slash)
    bool dir = false;
    bool moved = false;    // taken into the directory it sorts under
  };
  // A key part that sorts inside a sibling directory's keys (an escaped
  // slash: "x..__0x2f__b" is "x../b", among the keys of a directory
  // "x.."): listed with that directory's entries, its name on disk
  // relative to it.
  struct Stray {
    std::string key;
    std::string name;
  };

  std::string dir;        // on disk
  std::string keyPrefix;  // the directory's key with its slash, "" for the walk's start
  std::string text;
  std::vector<Entry> entries;
  std::vector<std::vector<Stray>> strays;  // by entry, only for directories that get any
  size_t next = 0;

  [[nodiscard]] std::string_view keyOf(const Entry& e) const { return {text.data() + e.at, e.keyLen}; }
  [[nodiscard]] std::string nameOf(const Entry& e) const {
    if (e.nameLen > 0) return std::string(text.data() + e.at + e.keyLen, e.nameLen);
    return std::string(text.data() + e.at, e.dir ? e.keyLen - 1 : e.keyLen);
  }
  [[nodiscard]] std::string pathOf(const Entry& e) const {
    return dir == "/" ? "/" + nameOf(e) : dir + "/" + nameOf(e);
  }
};

void addEntry(Frame& f, std::string_view name, bool dir) {
  Frame::Entry e;
  e.at = static_cast<uint32_t>(f.text.size());
  e.dir = dir;
  std::string key = unescapeKey(name);
  if (dir) key.push_back('/');
  e.keyLen = static_cast<uint32_t>(key.size());
  f.text += key;
  if (std::string_view(key).substr(0, key.size() - (dir ? 1 : 0)) != name) {
    e.nameLen = static_cast<uint32_t>(name.size());
    f.text += name;
  }
  f.entries.push_back(e);
}

// Whether the directory entry is one: from the entry's type, or from
// lstat when the file system does not give it.
bool isDirEntry(const std::string& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  const std::string path = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory's entries, sorted by key; none when it cannot be read
// (gone meanwhile).
Frame readFrame(std::string dir, std::string keyPrefix, std::vector<Frame::Stray> strays) {
  Frame f;
  f.dir = std::move(dir);
  f.keyPrefix = std::move(keyPrefix);
  if (DIR* d = ::opendir(f.dir.c_str())) {
    directoriesRead.fetch_add(1, std::memory_order_relaxed);
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name.ends_with(kAttrsExt)) continue;
      const bool dir = isDirEntry(f.dir, e);
      // A write in progress, or one a crash cut short, is no object.
      if (!dir && isTempFileName(name)) continue;
      addEntry(f, name, dir);
    }
    ::closedir(d);
  }
  for (Frame::Stray& s : strays) {
    Frame::Entry e;
    e.at = static_cast<uint32_t>(f.text.size());
    e.keyLen = static_cast<uint32_t>(s.key.size());
    e.nameLen = static_cast<uint32_t>(s.name.size());
    f.text += s.key;
    f.text += s.name;
    f.entries.push_back(e);
  }
  std::sort(f.entries.begin(), f.entries.end(), [&](const Frame::Entry& a, const Frame::Entry& b) {
    const std::string_view ka = f.keyOf(a);
    const std::string_view kb = f.keyOf(b);
    return ka != kb ? ka < kb : !a.dir && b.dir;
  });
  // The entries right after a directory whose keys begin with its key
  // belong among its own.
  for (size_t i = 0; i < f.entries.size(); ++i) {
    if (!f.entries[i].dir) continue;
    const std::string_view key = f.keyOf(f.entries[i]);
    for (size_t j = i + 1; j < f.entries.size(); ++j) {
      Frame::Entry& other = f.entries[j];
      const std::string_view otherKey = f.keyOf(other);
      if (!otherKey.starts_with(key)) break;
      if (f.strays.size() <= i) f.strays.resize(i + 1);
      f.strays[i].push_back({std::string(otherKey.substr(key.size())), "../" + f.nameOf(other)});
      other.moved = true;
    }
  }
  return f;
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
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (isDirEntry(dir, e)) {
      found = holdsAnyFile(dir + "/" + std::string(name));
    } else {
      found = !name.ends_with(kAttrsExt) && !isTempFileName(name);
    }
    if (found) break;
  }
  ::closedir(d);
  return found;
}

// A listing under way: the directories from the walk's start down to the
// one it is in, and the entry found past the last page's end.
struct Cursor {
  std::string root;
  blob::ListOptions opts;  // the token: the last key handed out
  std::vector<Frame> stack;
  std::string lastDir;  // the last pseudo-directory handed out
  std::optional<blob::ListObject> ahead;
  std::chrono::steady_clock::time_point used;
  bool resumed = false;  // a page after the first was asked for
};

// The next entry of the walk in key order after the cursor's token, or
// none at the end.
Result<std::optional<blob::ListObject>> nextEntry(Cursor& c) {
  const std::string& prefix = c.opts.Prefix;
  const std::string& token = c.opts.PageToken;
  while (!c.stack.empty()) {
    Frame& f = c.stack.back();
    if (f.next == f.entries.size()) {
      c.stack.pop_back();
      continue;
    }
    const size_t index = f.next++;
    const Frame::Entry e = f.entries[index];
    if (e.moved) continue;
    std::string key = f.keyPrefix;
    key += f.keyOf(e);

    if (e.dir) {
      // Every key beneath begins with the directory's key.
      if (key.size() > prefix.size() ? !key.starts_with(prefix) : !prefix.starts_with(key)) continue;
      if (!token.empty() && key < token && !token.starts_with(key)) continue;  // all of it sorts before the token
      std::string path = f.pathOf(e);
      if (std::string collapsed = collapsedKey(c.opts, key); !collapsed.empty()) {
        // Everything beneath collapses into one pseudo-directory.
        if ((!token.empty() && collapsed <= token) || collapsed == c.lastDir || !holdsAnyFile(path)) continue;
        c.lastDir = collapsed;
        blob::ListObject obj;
        obj.Key = std::move(collapsed);
        obj.IsDir = true;
        return obj;
      }
      std::vector<Frame::Stray> strays;
      if (index < f.strays.size()) strays = std::move(f.strays[index]);
      c.stack.push_back(readFrame(std::move(path), std::move(key), std::move(strays)));
      continue;
    }

    if (!key.starts_with(prefix) || (!token.empty() && key <= token)) continue;
    if (std::string collapsed = collapsedKey(c.opts, key); !collapsed.empty()) {
      if ((!token.empty() && collapsed <= token) || collapsed == c.lastDir) continue;
      c.lastDir = collapsed;
      blob::ListObject obj;
      obj.Key = std::move(collapsed);
      obj.IsDir = true;
      return obj;
    }
    const std::string path = f.pathOf(e);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone while we looked
      return fail(pathError("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;  // replaced by a directory meanwhile
    blob::ListObject obj;
    obj.Key = std::move(key);
    obj.Size = static_cast<int64_t>(st.st_size);
    obj.ModTime = modTimeOf(st);
    return obj;
  }
  return std::optional<blob::ListObject>{};
}

// Where the walk starts: the directory of the prefix's text before its
// last slash when that text names a plain path under the root, else the
// root itself (the prefix filter still applies).
std::pair<std::string, std::string> startDir(const std::string& root, std::string_view prefix) {
  const size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {root, ""};
  const std::string dir(prefix.substr(0, slash));
  if (escapeKey(dir) != dir) return {root, ""};
  const std::string joined = osutils::JoinPath(root, dir);
  const std::string plain = root == "/" ? "/" + dir : root + "/" + dir;
  if (joined != plain) return {root, ""};
  return {joined, unescapeKey(dir) + "/"};
}

// The listings paged through lately, so that the next page goes on from
// the walk of the last one. Few: a cursor holds the names of the
// directories it is in.
constexpr size_t kMaxCursors = 8;
constexpr auto kCursorIdle = std::chrono::minutes(5);

struct Cursors {
  std::mutex mu;
  std::list<Cursor> list;  // guarded by mu; most recently used first
};

Cursors& cursors() {
  static Cursors c;
  return c;
}

bool sameListing(const blob::ListOptions& a, const blob::ListOptions& b) {
  return a.Prefix == b.Prefix && a.Delimiter == b.Delimiter && a.PageToken == b.PageToken;
}

Cursor takeCursor(const std::string& root, const blob::ListOptions& opts) {
  const auto now = std::chrono::steady_clock::now();
  if (!opts.PageToken.empty()) {
    auto& all = cursors();
    std::lock_guard lock(all.mu);
    std::erase_if(all.list, [&](const Cursor& c) { return now - c.used > kCursorIdle; });
    for (auto it = all.list.begin(); it != all.list.end(); ++it) {
      if (it->root == root && sameListing(it->opts, opts)) {
        Cursor c = std::move(*it);
        all.list.erase(it);
        c.resumed = true;
        return c;
      }
    }
  }
  Cursor c;
  c.root = root;
  c.opts = opts;
  c.resumed = !opts.PageToken.empty();
  auto [dir, keyPrefix] = startDir(root, opts.Prefix);
  c.stack.push_back(readFrame(std::move(dir), std::move(keyPrefix), {}));
  return c;
}

void keepCursor(Cursor c) {
  c.used = std::chrono::steady_clock::now();
  auto& all = cursors();
  std::lock_guard lock(all.mu);
  all.list.push_front(std::move(c));
  if (all.list.size() <= kMaxCursors) return;
  // Most first pages are never followed by another (a look whether a
  // directory is empty): a listing that is being paged through keeps its
  // cursor before them.
  auto victim = std::prev(all.list.end());
  for (auto it = all.list.rbegin(); it != all.list.rend(); ++it) {
    if (!it->resumed) {
      victim = std::prev(it.base());
      break;
    }
  }
  all.list.erase(victim);
}

}  // namespace list_detail

int64_t listDirectoriesRead() { return list_detail::directoriesRead.load(std::memory_order_relaxed); }

Result<blob::ListPage> LocalDriver::ListPaged(const blob::Context&, const blob::ListOptions& opts) {
  const size_t pageSize = opts.PageSize > 0 ? static_cast<size_t>(opts.PageSize) : list_detail::kDefaultPageSize;
  list_detail::Cursor cursor = list_detail::takeCursor(root_, opts);

  blob::ListPage page;
  if (cursor.ahead) page.Objects.push_back(*std::exchange(cursor.ahead, std::nullopt));
  while (page.Objects.size() < pageSize) {
    QS_ASSIGN_OR_RETURN(auto next, list_detail::nextEntry(cursor));
    if (!next) break;
    page.Objects.push_back(std::move(*next));
  }
  if (page.Objects.size() == pageSize) {
    QS_ASSIGN_OR_RETURN(cursor.ahead, list_detail::nextEntry(cursor));
    if (cursor.ahead) {
      page.NextPageToken = page.Objects.back().Key;
      cursor.opts.PageToken = page.NextPageToken;
      list_detail::keepCursor(std::move(cursor));
    }
  }

  for (blob::ListObject& obj : page.Objects) {
    if (obj.IsDir) continue;
    auto path = pathOf(obj.Key);
    if (!path) continue;
    if (auto attrs = getAttrs(*path)) obj.MD5 = std::move(attrs->MD5);
  }
  return page;
}

}  // namespace qs::filesystem::fileblob::detail
