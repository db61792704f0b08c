#pragma once

// The prepared statements of one connection, least recently used dropped
// first. A statement in use is taken out of the cache and handed back
// afterwards, so a statement nested inside another one with the same text
// (a query run from a row callback) prepares its own copy.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace qs::sqldb {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `sql`, removed from the cache; null when none.
  [[nodiscard]] sqlite3_stmt* take(std::string_view sql);
  // Hands a reset statement (back) to the cache, which owns it from now on:
  // finalized at once when the text is cached already or the capacity is 0.
  void give(std::string_view sql, sqlite3_stmt* stmt);
  // Finalizes every cached statement.
  void clear();
  [[nodiscard]] size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view entries_
};

}  // namespace qs::sqldb
