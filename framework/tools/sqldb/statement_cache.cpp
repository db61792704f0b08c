/*
 * Moves prepared statements in and out of a list ordered by use, with an index that finds them by
 * their SQL text.
 */
#include "framework/tools/sqldb/statement_cache.h"

#include <sqlite3.h>

namespace qs::sqldb {

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  sqlite3_stmt* stmt = it->second->stmt;
  auto entry = it->second;
  // The index key is a view of the entry's own string, so it must go before the entry does; give()
  // evicts in the same order.
  index_.erase(it);
  entries_.erase(entry);
  return stmt;
}

void StatementCache::give(std::string_view sql, sqlite3_stmt* stmt) {
  if (capacity_ == 0 || index_.contains(sql)) {
    sqlite3_finalize(stmt);
    return;
  }
  entries_.push_front(Entry{std::string(sql), stmt});
  index_.emplace(entries_.front().sql, entries_.begin());
  while (entries_.size() > capacity_) {
    Entry& oldest = entries_.back();
    index_.erase(oldest.sql);
    sqlite3_finalize(oldest.stmt);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  for (Entry& e : entries_) sqlite3_finalize(e.stmt);
  index_.clear();
  entries_.clear();
}

}  // namespace qs::sqldb
