#pragma once

// Which tables the writes of a pool changed, by the count of writes ended
// (DB::writesEnded) at which each was last changed: a check that read
// only some tables can tell whether what it read may have changed since,
// instead of counting every write at all as a change.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qs::sqldb {

class TableWrites {
 public:
  // The write counted as `ended` changed rows of `tables`; `unnamed`:
  // and rows no table was named for (a table emptied at once), so that
  // it counts as a change of every table.
  void noted(int64_t ended, const std::vector<std::string>& tables, bool unnamed);
  // The count at which one of `tables` (or any table, by an unnamed
  // change) was last changed; 0 when never.
  [[nodiscard]] int64_t lastChangeOf(const std::vector<std::string>& tables) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_;  // guarded by mu_
  int64_t unnamed_ = 0;                            // guarded by mu_
};

}  // namespace qs::sqldb
