#pragma once

// Test support: a power cut for SQLite's files. While a PowerCutVfs lives
// it is SQLite's default file layer. It hands everything to the operating
// system's layer and remembers, per file, what the writes and truncations
// since the file's last sync replaced, as a host's page cache holds what
// was not synced yet. Cut() is the moment the power fails: from then on no
// write, truncation, sync or deletion reaches a file (each fails), so the
// connections still open can be closed without their closing touching
// the files. Restore(), once they are closed, puts every file back as its
// last sync left it and lets writes through again: what the files of a
// host that lost power show when it starts again. One at a time.
//
// It also fails and slows syncs, as a failing or slow disk does.
// FailNextSync makes the next sync of a file fail with an I/O error the
// way Linux reports a failed writeback: the pages it could not write are
// then clean in the cache, so a later sync succeeds without writing them,
// and the disk keeps what it held before them (for bytes beyond the
// synced size, zeros) until they are written again and synced. A cut then
// shows the disk as it is, holes included. SlowSyncs delays every sync of
// the files it names, with no lock held, so that writes go on meanwhile.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs::sqldb {

class PowerCutVfs {
 public:
  PowerCutVfs();
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  void Cut();
  void Restore();

  // A slow disk: while syncs are held, a sync of a remembered file waits
  // until ReleaseSyncs(), or fails at Cut() (the power went first).
  void HoldSyncs();
  void ReleaseSyncs();
  // Syncs waiting on the hold now.
  [[nodiscard]] int heldSyncs() const;

  // The next sync of a file whose name ends with `suffix` fails with
  // SQLITE_IOERR_FSYNC (EIO below), dropping what it did not write.
  void FailNextSync(std::string suffix);
  // Every later sync of a file whose name ends with `suffix` first waits
  // `delay` (zero: no more waiting).
  void SlowSyncs(std::string suffix, std::chrono::milliseconds delay);

  // Syncs of files whose name ends with `suffix` ("-wal", ".db") so far;
  // failed ones are not counted.
  [[nodiscard]] int64_t syncs(std::string_view suffix) const;
  // Syncs that failed by FailNextSync so far.
  [[nodiscard]] int64_t failedSyncs() const;
};

}  // namespace qs::sqldb
