/*
 * Simulates a power cut for SQLite: a VFS layer, registered as the default, passes calls to the
 * real VFS and remembers in memory what each tracked file held at its last successful sync. Writes
 * and truncations save the old bytes first, a sync forgets them, and a failed sync moves them to a
 * second list that outlives later syncs. Cut makes changes and syncs fail; Restore then puts the
 * saved bytes back into the files. The order is: create the PowerCutVfs, open databases, Cut,
 * close them, Restore, open again. Its callbacks share one global Layer and its mutex.
 */
#include "framework/tools/sqldb/power_cut_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qs::sqldb {
namespace {

// What a file held before the writes since its last sync.
struct FileState {
  // Set by the first change after a sync; syncedSize and undo describe the file only while it is
  // set.
  bool dirty = false;
  // The size Restore cuts the file back to, so growth since the last sync disappears without being
  // kept in undo.
  sqlite3_int64 syncedSize = 0;
  struct Undo {
    sqlite3_int64 offset;
    std::string bytes;
  };
  // Ranges may overlap. With two writes to one page, the first entry holds the synced bytes and
  // the second those of the first write, so undoing has to end with the oldest.
  std::vector<Undo> undo;  // in the order of the writes
  // What the disk holds under pages a failed sync left clean without
  // writing them, oldest first; and, while there are any, the ranges
  // changed since the last sync, which a successful sync makes durable.
  std::vector<Undo> lost;
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> changed;
  // Successful syncs only. Restore keeps the count, xDelete drops it with the rest of the entry.
  int64_t syncs = 0;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes [from, to) out of the lost bytes: it was written and synced since.
void heal(std::vector<FileState::Undo>& lost, sqlite3_int64 from, sqlite3_int64 to) {
  // A piece may be split in two: with 50 bytes at offset 100 and the range [110, 120) healed, 10
  // bytes stay at 100 and 30 at 120. The order of the pieces is kept, as Restore depends on it.
  std::vector<FileState::Undo> kept;
  for (auto& piece : lost) {
    const sqlite3_int64 begin = piece.offset;
    const sqlite3_int64 end = begin + static_cast<sqlite3_int64>(piece.bytes.size());
    // Ranges are half open, so one that merely touches the piece leaves it whole.
    if (to <= begin || end <= from) {
      kept.push_back(std::move(piece));
      continue;
    }
    if (begin < from) kept.push_back({begin, piece.bytes.substr(0, static_cast<size_t>(from - begin))});
    if (to < end) kept.push_back({to, piece.bytes.substr(static_cast<size_t>(to - begin))});
  }
  lost = std::move(kept);
}

// What SQLite sees as its file handle. `base` has to stay the first member, since cutFile() casts
// the sqlite3_file pointer straight to this type; the handle of the layer below lies in the same
// allocation, realOffset() bytes in.
struct CutFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;  // null: not remembered (temporary files)
};

struct Layer {
  std::mutex mu;  // held across every tracked write and sync, so none falls between
  sqlite3_vfs* below = nullptr;
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};
  std::map<std::string, FileState> files;  // by path
  bool cut = false;
  std::condition_variable syncsGo;
  bool holdSyncs = false;
  int heldSyncs = 0;
  std::vector<std::string> failNext;  // one suffix per sync still to fail
  std::string slowSuffix;
  std::chrono::milliseconds slowDelay{0};
  int64_t failed = 0;
};

// Global because the callbacks are plain functions; this is why only one PowerCutVfs can exist at
// a time. Null while there is none.
Layer* layer = nullptr;

// Rounds up to a multiple of 16 to keep the handle behind CutFile aligned: a size of 24 gives 39 &
// ~15 = 32.
size_t realOffset() { return (sizeof(CutFile) + 15) & ~size_t{15}; }

CutFile* cutFile(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f); }

sqlite3_int64 sizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return 0;
  return size;
}

// Called with the lock held, before a change of the file's bytes or size.
FileState& touched(CutFile* f) {
  FileState& state = layer->files[*f->path];
  if (!state.dirty) {
    state.dirty = true;
    state.syncedSize = sizeOf(f->real);
    state.undo.clear();
  }
  return state;
}

// Keeps the bytes of [offset, end) that the last sync left, before they change.
void keepBefore(CutFile* f, FileState& state, sqlite3_int64 offset, sqlite3_int64 end) {
  // Bytes past the synced size need no copy, as Restore truncates them away, and those past the
  // current end were saved when the file was shortened. With a synced size of 4096, a write to
  // [4000, 5000) saves 96 bytes.
  end = std::min({end, state.syncedSize, sizeOf(f->real)});
  if (offset >= end) return;
  std::string bytes(static_cast<size_t>(end - offset), '\0');
  (void)f->real->pMethods->xRead(f->real, bytes.data(), static_cast<int>(bytes.size()), offset);
  state.undo.push_back({offset, std::move(bytes)});
}

int xClose(sqlite3_file* file) {
  CutFile* f = cutFile(file);
  // The FileState stays in the map: closing a file syncs nothing, so its unsynced writes must
  // still be undone by Restore. Closing works after a cut too, which lets connections be shut down
  // before Restore.
  int rc = f->real->pMethods->xClose(f->real);
  delete f->path;
  f->path = nullptr;
  return rc;
}

int xRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CutFile* f = cutFile(file);
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

int xWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  CutFile* f = cutFile(file);
  std::lock_guard lock(layer->mu);
  if (layer->cut) return SQLITE_IOERR_WRITE;
  if (f->path) {
    // Has to come before the real write: touched() reads the size and keepBefore() the bytes that
    // the write is about to change.
    FileState& state = touched(f);
    keepBefore(f, state, offset, offset + amount);
    if (!state.lost.empty()) state.changed.emplace_back(offset, offset + amount);
  }
  return f->real->pMethods->xWrite(f->real, buf, amount, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  CutFile* f = cutFile(file);
  std::lock_guard lock(layer->mu);
  if (layer->cut) return SQLITE_IOERR_TRUNCATE;
  if (f->path) {
    FileState& state = touched(f);
    keepBefore(f, state, size, sizeOf(f->real));
    // Open-ended, because everything from the new end on is settled once this truncation is
    // synced: lost pieces there must not be written back.
    if (!state.lost.empty()) state.changed.emplace_back(size, std::numeric_limits<sqlite3_int64>::max());
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

// A sync that fails as a writeback error does: what was written since the
// last sync is clean in the cache but not on the disk.
int failSync(CutFile* f) {
  // The layer below is never asked to sync. Marking the file clean afterwards is what makes the
  // failure final: a later sync heals only ranges written again after this point, and the rest
  // stays in `lost`.
  ++layer->failed;
  FileState& state = layer->files[*f->path];
  if (state.dirty) {
    const sqlite3_int64 size = sizeOf(f->real);
    for (auto& piece : state.undo) state.lost.push_back(std::move(piece));
    if (size > state.syncedSize) {
      // The growth since the last sync keeps its length but reads as zeros after a cut: growing
      // from 4096 to 12288 bytes adds a piece of 8192 zeros at 4096.
      state.lost.push_back({state.syncedSize, std::string(static_cast<size_t>(size - state.syncedSize), '\0')});
    }
  }
  state.dirty = false;
  state.undo.clear();
  // These ranges did not reach the disk, so the next successful sync must not heal them.
  state.changed.clear();
  return SQLITE_IOERR_FSYNC;
}

int xSync(sqlite3_file* file, int flags) {
  CutFile* f = cutFile(file);
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(layer->mu);
    if (f->path && endsWith(*f->path, layer->slowSuffix)) delay = layer->slowDelay;
  }
  // Sleeps without the lock, so writes and syncs of other threads go on meanwhile; what they write
  // before this sync takes the lock again is covered by it.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::unique_lock lock(layer->mu);
  if (f->path && layer->holdSyncs && !layer->cut) {
    ++layer->heldSyncs;
    // The wait gives up the lock, so writes continue while syncs are held. A cut ends it as well,
    // and the check below then fails the sync.
    layer->syncsGo.wait(lock, [] { return !layer->holdSyncs || layer->cut; });
    --layer->heldSyncs;
  }
  if (layer->cut) return SQLITE_IOERR_FSYNC;
  if (f->path) {
    auto failing = std::find_if(layer->failNext.begin(), layer->failNext.end(),
                                [&](const std::string& suffix) { return endsWith(*f->path, suffix); });
    if (failing != layer->failNext.end()) {
      // Each entry fails one sync, so asking twice with the same suffix fails two.
      layer->failNext.erase(failing);
      return failSync(f);
    }
  }
  int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK && f->path) {
    FileState& state = layer->files[*f->path];
    state.dirty = false;
    state.undo.clear();
    // Only now are the ranges written since the failed sync on the disk, so only now may their
    // lost bytes be forgotten.
    for (const auto& [from, to] : state.changed) heal(state.lost, from, to);
    state.changed.clear();
    ++state.syncs;
  }
  return rc;
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  CutFile* f = cutFile(file);
  return f->real->pMethods->xFileSize(f->real, size);
}

int xLock(sqlite3_file* file, int level) { return cutFile(file)->real->pMethods->xLock(cutFile(file)->real, level); }
int xUnlock(sqlite3_file* file, int level) {
  return cutFile(file)->real->pMethods->xUnlock(cutFile(file)->real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
  return cutFile(file)->real->pMethods->xCheckReservedLock(cutFile(file)->real, out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  CutFile* f = cutFile(file);
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) {
    // Either may grow the file inside the layer below.
    std::lock_guard lock(layer->mu);
    if (layer->cut) return SQLITE_IOERR_TRUNCATE;
    // Only the size can change here, so there are no old bytes to keep; Restore truncates back to
    // the recorded size.
    if (f->path) (void)touched(f);
    return f->real->pMethods->xFileControl(f->real, op, arg);
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* file) { return cutFile(file)->real->pMethods->xSectorSize(cutFile(file)->real); }
int xDeviceCharacteristics(sqlite3_file* file) {
  return cutFile(file)->real->pMethods->xDeviceCharacteristics(cutFile(file)->real);
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return cutFile(file)->real->pMethods->xShmMap(cutFile(file)->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return cutFile(file)->real->pMethods->xShmLock(cutFile(file)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) { cutFile(file)->real->pMethods->xShmBarrier(cutFile(file)->real); }
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return cutFile(file)->real->pMethods->xShmUnmap(cutFile(file)->real, deleteFlag);
}

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  CutFile* f = cutFile(file);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + realOffset());
  f->path = nullptr;
  // SQLite calls xClose on a handle whose pMethods is set even if opening failed. Null until
  // success keeps it from doing so, and the handle below is closed here instead.
  f->base.pMethods = nullptr;
  int rc = layer->below->xOpen(layer->below, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc;
  }
  const int kept = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;
  // The handle owns this copy until xClose. Connections to the same file have a path each but
  // share one FileState, found by its text.
  if (name && (flags & kept) && !(flags & SQLITE_OPEN_DELETEONCLOSE)) f->path = new std::string(name);
  f->base.pMethods = &layer->methods;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  {
    std::lock_guard lock(layer->mu);
    if (layer->cut) return SQLITE_IOERR_DELETE;
    // Otherwise Restore would write the old file's bytes into a new one created under the same
    // name.
    layer->files.erase(name);
  }
  return layer->below->xDelete(layer->below, name, syncDir);
}

int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return layer->below->xAccess(layer->below, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return layer->below->xFullPathname(layer->below, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return layer->below->xDlOpen(layer->below, name); }
void xDlError(sqlite3_vfs*, int n, char* out) { layer->below->xDlError(layer->below, n, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return layer->below->xDlSym(layer->below, handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) { layer->below->xDlClose(layer->below, handle); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return layer->below->xRandomness(layer->below, n, out); }
int xSleep(sqlite3_vfs*, int micros) { return layer->below->xSleep(layer->below, micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return layer->below->xCurrentTime(layer->below, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return layer->below->xGetLastError(layer->below, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return layer->below->xCurrentTimeInt64(layer->below, out);
}

}  // namespace

PowerCutVfs::PowerCutVfs() {
  assert(layer == nullptr);
  layer = new Layer;
  // Must be looked up before the registration below, after which the default is this layer itself.
  layer->below = sqlite3_vfs_find(nullptr);
  sqlite3_io_methods& m = layer->methods;
  // Version 2: shared memory for the write-ahead log, no memory-mapped
  // reads (whose pages would bypass the layer).
  m.iVersion = 2;
  m.xClose = xClose;
  m.xRead = xRead;
  m.xWrite = xWrite;
  m.xTruncate = xTruncate;
  m.xSync = xSync;
  m.xFileSize = xFileSize;
  m.xLock = xLock;
  m.xUnlock = xUnlock;
  m.xCheckReservedLock = xCheckReservedLock;
  m.xFileControl = xFileControl;
  m.xSectorSize = xSectorSize;
  m.xDeviceCharacteristics = xDeviceCharacteristics;
  m.xShmMap = xShmMap;
  m.xShmLock = xShmLock;
  m.xShmBarrier = xShmBarrier;
  m.xShmUnmap = xShmUnmap;
  sqlite3_vfs& v = layer->vfs;
  v.iVersion = 2;
  // SQLite allocates this much per open file: the CutFile, its padding and the handle of the layer
  // below.
  v.szOsFile = static_cast<int>(realOffset()) + layer->below->szOsFile;
  v.mxPathname = layer->below->mxPathname;
  v.zName = "power-cut";
  v.xOpen = xOpen;
  v.xDelete = xDelete;
  v.xAccess = xAccess;
  v.xFullPathname = xFullPathname;
  v.xDlOpen = xDlOpen;
  v.xDlError = xDlError;
  v.xDlSym = xDlSym;
  v.xDlClose = xDlClose;
  v.xRandomness = xRandomness;
  v.xSleep = xSleep;
  v.xCurrentTime = xCurrentTime;
  v.xGetLastError = xGetLastError;
  v.xCurrentTimeInt64 = xCurrentTimeInt64;
  // The 1 makes it the default, so databases opened from now on without naming a VFS pass through
  // the layer.
  sqlite3_vfs_register(&v, 1);
}

// Databases opened through the layer must be closed first: their handles point to the method table
// inside `layer`, which is freed here.
PowerCutVfs::~PowerCutVfs() {
  sqlite3_vfs_unregister(&layer->vfs);
  sqlite3_vfs_register(layer->below, 1);
  delete layer;
  layer = nullptr;
}

void PowerCutVfs::Cut() {
  {
    std::lock_guard lock(layer->mu);
    // Reads, locks and closing still work after this, but a connection closed now can no longer
    // checkpoint or delete its log, as writes, truncations, syncs and deletions are refused.
    layer->cut = true;
  }
  layer->syncsGo.notify_all();
}

void PowerCutVfs::HoldSyncs() {
  std::lock_guard lock(layer->mu);
  // A sync already running below holds the mutex, so it finishes before this takes effect.
  layer->holdSyncs = true;
}

void PowerCutVfs::ReleaseSyncs() {
  {
    std::lock_guard lock(layer->mu);
    layer->holdSyncs = false;
  }
  layer->syncsGo.notify_all();
}

int PowerCutVfs::heldSyncs() const {
  std::lock_guard lock(layer->mu);
  return layer->heldSyncs;
}

// Connections to the files must be closed before: they would keep stale pages in their caches, and
// closing a descriptor here drops the POSIX locks the process holds on that file. Pending
// FailNextSync and SlowSyncs settings stay in force.
void PowerCutVfs::Restore() {
  std::lock_guard lock(layer->mu);
  for (auto& [path, state] : layer->files) {
    if (!state.dirty && state.lost.empty()) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      // Newest first: the writes since the last sync, then what failed
      // syncs never wrote.
      for (auto it = state.undo.rbegin(); it != state.undo.rend(); ++it) {
        (void)::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset);
      }
      // After the undo pieces, because those saved since a failed sync were read from the cache
      // and may hold content that never reached the disk; the lost bytes have to win.
      for (auto it = state.lost.rbegin(); it != state.lost.rend(); ++it) {
        (void)::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset);
      }
      // Last, since the writes above may have extended the file past its synced size.
      if (state.dirty) (void)::ftruncate(fd, state.syncedSize);
      ::close(fd);
    }
    state.dirty = false;
    state.undo.clear();
    state.lost.clear();
    state.changed.clear();
  }
  layer->cut = false;
  layer->holdSyncs = false;
}

void PowerCutVfs::FailNextSync(std::string suffix) {
  std::lock_guard lock(layer->mu);
  layer->failNext.push_back(std::move(suffix));
}

void PowerCutVfs::SlowSyncs(std::string suffix, std::chrono::milliseconds delay) {
  std::lock_guard lock(layer->mu);
  layer->slowSuffix = std::move(suffix);
  layer->slowDelay = delay;
}

int64_t PowerCutVfs::failedSyncs() const {
  std::lock_guard lock(layer->mu);
  return layer->failed;
}

int64_t PowerCutVfs::syncs(std::string_view suffix) const {
  std::lock_guard lock(layer->mu);
  int64_t n = 0;
  for (const auto& [path, state] : layer->files) {
    // Sums over the matching paths: "data.db" counts the database file but not "data.db-wal".
    if (endsWith(path, suffix)) n += state.syncs;
  }
  return n;
}

}  // namespace qs::sqldb
