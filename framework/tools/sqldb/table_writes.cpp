/*
 * Records under a lock the latest write count for each table, and answers with the highest one
 * that applies.
 */
#include "framework/tools/sqldb/table_writes.h"

#include <algorithm>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::sqldb {

namespace {

// SQLite matches table names without regard to ASCII case.
std::string folded(std::string_view name) { return textfmt::toLowerAscii(name); }

}  // namespace

void TableWrites::noted(int64_t ended, const std::vector<std::string>& tables, bool unnamed) {
  std::lock_guard lock(mu_);
  for (const std::string& table : tables) last_[folded(table)] = ended;
  if (unnamed) unnamed_ = ended;
}

int64_t TableWrites::lastChangeOf(const std::vector<std::string>& tables) const {
  std::lock_guard lock(mu_);
  // Starting from the unnamed count makes it a lower bound: with unnamed 5 and the table at 3, the
  // answer is 5.
  int64_t last = unnamed_;
  for (const std::string& table : tables) {
    if (auto it = last_.find(folded(table)); it != last_.end()) last = std::max(last, it->second);
  }
  return last;
}

}  // namespace qs::sqldb
