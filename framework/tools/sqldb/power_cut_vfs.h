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

#include <cstdint>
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

  // Syncs of files whose name ends with `suffix` ("-wal", ".db") so far.
  [[nodiscard]] int64_t syncs(std::string_view suffix) const;
};

}  // namespace qs::sqldb
