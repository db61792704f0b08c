#pragma once

// One SQLite connection: the handle, its prepared statements and the
// interruption of statements at a query's deadline or stop. A connection is
// used by one thread at a time (opened without SQLite's own mutex).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/tools/sqldb/execution.h"
#include "framework/tools/sqldb/statement_cache.h"

struct sqlite3;

namespace qs::sqldb {

class TableWrites;
class WalSync;

// The short statements running on a pool now, for its long ones to give
// them the cores. On a loaded machine a statement of microseconds
// otherwise waits behind the long ones for its turn on a core, holding
// the connection that other short statements wait for; so while short
// statements that began lately run, a long statement pauses briefly at
// each of SQLite's progress calls (it still runs, at a fraction of its
// speed, as they are brief).
class ShortStatements {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the last short statement began the long ones give way
  // (one that ran on past it is not short), and how long each pause is.
  static constexpr std::chrono::milliseconds kGiveWayFor{50};
  static constexpr std::chrono::microseconds kPause{200};

  void began(Clock::time_point now) {
    running_.fetch_add(1, std::memory_order_relaxed);
    lastBegan_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ended() { running_.fetch_sub(1, std::memory_order_relaxed); }
  // Whether a long statement gives way now; counted when it does.
  [[nodiscard]] bool giveWay(Clock::time_point now) const {
    const bool give = running_.load(std::memory_order_relaxed) > 0 &&
                      now.time_since_epoch().count() - lastBegan_.load(std::memory_order_relaxed) <
                          std::chrono::duration_cast<Clock::duration>(kGiveWayFor).count();
    if (give) pauses_.fetch_add(1, std::memory_order_relaxed);
    return give;
  }
  [[nodiscard]] int64_t pauses() const { return pauses_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> running_{0};
  std::atomic<Clock::rep> lastBegan_{0};
  mutable std::atomic<int64_t> pauses_{0};
};

class Connection {
 public:
  // Opens (creating) the file, or only opens it read-only, and runs `setup`
  // in order. Each statement prepared later adds one to `preparedCounter`
  // (when given), and each end of a write (a transaction, or a statement
  // outside one, that changed rows) to `writesCounter`, once it is over.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                                const std::vector<std::string>& setup,
                                                                size_t statementCacheSize,
                                                                std::atomic<int64_t>* preparedCounter = nullptr,
                                                                bool readOnly = false,
                                                                std::atomic<int64_t>* writesCounter = nullptr,
                                                                WalSync* walSync = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the statements of `text` (converted from `query`) with the query's
  // parameters, calling onRow (when set) for each row, and stopping at the
  // query's deadline or stop. Every parameter of the text must be bound.
  [[nodiscard]] Status run(const PreparedText& text, const Query& query, const RowFn& onRow, ExecResult* result);
  // Runs one statement without parameters, ignoring its rows (BEGIN, ...).
  [[nodiscard]] Status exec(const std::string& sql);

  // The ticket of the latest commit since the last call, for the waiting on
  // its sync (WalSync::waitDurable); 0 when there was none or the
  // connection's commits need no waiting.
  [[nodiscard]] uint64_t takeCommitTicket() { return std::exchange(commitTicket_, 0); }

  // Tells `tables` which tables each write of this connection changed,
  // once it is counted as ended (see open).
  void watchTables(TableWrites* tables);

  // Whether the writes of this connection not counted as ended yet (those
  // of its open transaction, so far) changed rows of one of `tables`, or
  // rows no table was named for; without watched tables, whether they
  // changed any row.
  [[nodiscard]] bool changedSoFar(const std::vector<std::string>& tables) const;

  // Whether an explicit transaction is open on this connection.
  [[nodiscard]] bool inTransaction() const;

  // Frees what SQLite can of this connection's memory (the unused pages
  // of its page cache); for a connection nobody uses now.
  void releaseMemory();

  // When the connection last went idle (kept by the pool).
  std::chrono::steady_clock::time_point idleSince{};

  // The short statements this connection's statements give way to while
  // it is lent (null: none, they run as they come).
  void giveWayTo(const ShortStatements* shorts) { givesWayTo_ = shorts; }

 private:
  enum class Interruption { None, Deadline, Canceled };
  // The query whose statement runs now; nested for a statement run from a
  // row callback, restored when the inner one ends.
  struct Active {
    const Query* query;
    Active* previous;
    // The query's deadline, or the end of its run budget when that comes
    // first: fixed when the statement starts on this connection.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    Interruption reason = Interruption::None;
  };
  class ActiveScope;
  class StatementLease;
  class WriteEndScope;
  struct ReusedRead;

  // Out of line: the kept reads' type is complete only in the .cpp.
  Connection(sqlite3* db, size_t cacheSize, std::atomic<int64_t>* prepared, std::atomic<int64_t>* writes);

  // Counts a write that ended: outside a transaction, with rows changed
  // since the last one counted (a rolled-back one counts too), and tells
  // `tables_` which tables it changed.
  void noteWriteEnded();
  static void onRowChanged(void* self, int op, const char* dbName, const char* table, long long rowid);

  Status runStatements(const PreparedText& text, const Query& query, const RowFn& onRow, ExecResult* result);
  // run for a query that asked to be reused while the database is
  // unchanged (Query::ReuseWhileUnchanged).
  Status runReused(const PreparedText& text, const Query& query, const RowFn& onRow, ExecResult* result);
  // SQLite's data version of the main database as of now (it moves with
  // every commit of another connection or process); false when it could
  // not be read.
  bool readDataVersion(int64_t& version);

  Status setUp(const std::vector<std::string>& setup);
  int prepare(const char* begin, const char* end, bool persistent, sqlite3_stmt** stmt, const char** tail);
  Status bindParams(sqlite3_stmt* stmt, const PreparedText& text, const Query& query);
  Status stepRows(sqlite3_stmt* stmt, const RowFn& onRow);
  void applyProgressHandler();
  [[nodiscard]] Error lastError(int rc) const;

  static int onProgress(void* self);
  static int onWalCommit(void* self, sqlite3* db, const char* dbName, int logPages);
  static int onBusy(void* self, int count);

  sqlite3* db_;
  StatementCache cache_;
  Active* active_ = nullptr;
  const ShortStatements* givesWayTo_ = nullptr;
  bool progressInstalled_ = false;
  int busyTimeoutMs_ = 0;
  std::atomic<int64_t>* prepared_;
  std::atomic<int64_t>* writes_;
  int64_t changesCounted_ = 0;
  TableWrites* tables_ = nullptr;
  std::vector<std::string> touched_;  // tables changed since the last write counted
  int64_t rowsTouched_ = 0;           // rows the update hook saw meanwhile
  WalSync* walSync_ = nullptr;
  int checkpointPages_ = 0;   // SQLite's wal_autocheckpoint of this connection
  uint64_t commitTicket_ = 0;
  // Reads kept for reuse, and what they were read under: the data version
  // (PRAGMA data_version, which a commit of this very connection does not
  // move) and the count of statements of this connection that could write
  // (ownChanges_, which it does).
  std::vector<std::unique_ptr<ReusedRead>> reused_;
  size_t nextReused_ = 0;  // the entry a new read replaces once all are taken
  uint64_t ownChanges_ = 0;
  sqlite3_stmt* dataVersion_ = nullptr;
};

}  // namespace qs::sqldb
