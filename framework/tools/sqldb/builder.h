#pragma once

// The statement builders. A Builder makes queries that run on one executor:
// a pool of connections (DB) or the single connection of a transaction (Tx).
// Every operation has a default that builds SQL and calls NewQuery, so a
// forwarding builder (the app's read/write router) can override them one by
// one.

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"

namespace qs::sqldb {

class Builder;

// Entries of the select list, FROM, JOIN, GROUP BY and ORDER BY that are
// plain names ("name", "t.name", "t.*", with an alias "name [AS] alias", or
// "name ASC|DESC" in ORDER BY) are quoted; anything else (a function call,
// an operator, a number, notation placeholders) is written as it is.
class SelectQuery {
 public:
  explicit SelectQuery(Builder& builder, std::vector<std::string> columns = {});

  SelectQuery& Select(std::vector<std::string> columns);
  SelectQuery& AndSelect(std::vector<std::string> columns);
  SelectQuery& Distinct(bool v = true);
  SelectQuery& From(std::vector<std::string> tables);
  // One table. A template, so that a braced list of two names ({"a", "b"})
  // is not read as a std::string iterator pair.
  template <class S>
    requires std::convertible_to<S, std::string>
  SelectQuery& From(S&& table) {
    return From(std::vector<std::string>{std::string(std::forward<S>(table))});
  }
  // `kind` is "JOIN", "INNER JOIN" or "LEFT JOIN".
  SelectQuery& Join(std::string kind, std::string table, ExprPtr on);
  SelectQuery& InnerJoin(std::string table, ExprPtr on) { return Join("INNER JOIN", std::move(table), std::move(on)); }
  SelectQuery& LeftJoin(std::string table, ExprPtr on) { return Join("LEFT JOIN", std::move(table), std::move(on)); }
  SelectQuery& Where(ExprPtr e);
  SelectQuery& AndWhere(ExprPtr e);
  SelectQuery& OrWhere(ExprPtr e);
  SelectQuery& GroupBy(std::vector<std::string> columns);
  SelectQuery& AndGroupBy(std::vector<std::string> columns);
  SelectQuery& Having(ExprPtr e);
  SelectQuery& AndHaving(ExprPtr e);
  // Each entry is "column" or "column ASC|DESC" (or an expression).
  SelectQuery& OrderBy(std::vector<std::string> columns);
  SelectQuery& AndOrderBy(std::vector<std::string> columns);
  // Negative: none.
  SelectQuery& Limit(int64_t n);
  SelectQuery& Offset(int64_t n);
  SelectQuery& Bind(Params params);
  SelectQuery& AndBind(Params params);
  // Runs on every Query this select builds (e.g. to attach an exec hook).
  SelectQuery& WithBuildHook(std::function<void(Query&)> hook);
  // Keeps `owner` (the builder, usually) alive as long as this select, for
  // selects handed out beyond the builder's owner.
  SelectQuery& KeepAlive(std::shared_ptr<const void> owner) {
    keepAlive_ = std::move(owner);
    return *this;
  }

  // The FROM entries as given.
  [[nodiscard]] const std::vector<std::string>& from() const { return from_; }
  [[nodiscard]] bool hasJoins() const { return !joins_.empty(); }

  [[nodiscard]] Query Build() const;
  // Build with a statement prefix in front of the select (a WITH clause)
  // and the prefix's own parameters bound beside the select's.
  [[nodiscard]] Query BuildWithPrefix(std::string_view prefix, const Params& prefixParams) const;
  // The SQL in builder notation with its parameters.
  [[nodiscard]] std::string buildSQL(Params& params) const;

  [[nodiscard]] Result<Row> One() const { return Build().One(); }
  [[nodiscard]] Result<std::vector<Row>> All() const { return Build().All(); }
  [[nodiscard]] Result<Value> Scalar() const { return Build().Scalar(); }
  [[nodiscard]] Result<std::vector<Value>> Column() const { return Build().Column(); }

 private:
  struct JoinClause {
    std::string kind, table;
    ExprPtr on;
  };
  Builder* builder_;
  std::vector<std::string> select_;
  bool distinct_ = false;
  std::vector<std::string> from_;
  std::vector<JoinClause> joins_;
  ExprPtr where_;
  std::vector<std::string> groupBy_;
  ExprPtr having_;
  std::vector<std::string> orderBy_;
  int64_t limit_ = -1;
  int64_t offset_ = -1;
  Params params_;
  std::vector<std::function<void(Query&)>> buildHooks_;
  std::shared_ptr<const void> keepAlive_;
};

// One column definition of CreateTable: name and its SQL type text.
struct ColumnDef {
  std::string name;
  std::string type;
};

class Builder {
 public:
  virtual ~Builder() = default;

  // A raw statement in builder notation.
  [[nodiscard]] virtual Query NewQuery(std::string sql) = 0;

  [[nodiscard]] virtual SelectQuery Select(std::vector<std::string> columns = {});
  // INSERT INTO {{table}} ([[c1]], ...) VALUES ({:p0}, ...), columns in order.
  [[nodiscard]] virtual Query Insert(const std::string& table, const Params& columns);
  // INSERT ... ON CONFLICT (pk columns) DO UPDATE SET the other columns.
  [[nodiscard]] virtual Query Upsert(const std::string& table, const Params& columns,
                                     const std::vector<std::string>& conflictColumns);
  [[nodiscard]] virtual Query Update(const std::string& table, const Params& columns, ExprPtr where);
  [[nodiscard]] virtual Query Delete(const std::string& table, ExprPtr where);
  [[nodiscard]] virtual Query CreateTable(const std::string& table, const std::vector<ColumnDef>& columns,
                                          const std::string& options = "");
  [[nodiscard]] virtual Query RenameTable(const std::string& oldName, const std::string& newName);
  [[nodiscard]] virtual Query DropTable(const std::string& table);
  // DELETE FROM {{table}} (SQLite has no TRUNCATE).
  [[nodiscard]] virtual Query TruncateTable(const std::string& table);
  [[nodiscard]] virtual Query AddColumn(const std::string& table, const std::string& column, const std::string& type);
  [[nodiscard]] virtual Query DropColumn(const std::string& table, const std::string& column);
  [[nodiscard]] virtual Query RenameColumn(const std::string& table, const std::string& oldName,
                                           const std::string& newName);
  [[nodiscard]] virtual Query CreateIndex(const std::string& table, const std::string& name,
                                          const std::vector<std::string>& columns);
  [[nodiscard]] virtual Query CreateUniqueIndex(const std::string& table, const std::string& name,
                                                const std::vector<std::string>& columns);
  [[nodiscard]] virtual Query DropIndex(const std::string& table, const std::string& name);

  // Quoted forms for SQL that callers compose themselves.
  [[nodiscard]] std::string QuoteTableName(std::string_view name) const { return quoteName(name); }
  [[nodiscard]] std::string QuoteColumnName(std::string_view name) const { return quoteName(name); }
};

// What one SQL statement did, for tracing (development SQL log).
struct TraceEntry {
  std::string_view sql;  // in builder notation, parameters as placeholders
  std::chrono::nanoseconds duration;
  bool failed = false;
};
using TraceFunc = std::function<void(const TraceEntry&)>;

struct PoolOptions {
  int maxOpenConns = 1;
  int maxIdleConns = 1;
  std::chrono::seconds maxIdleTime{180};
  // Once no connection of the pool has been in use for this long, the idle
  // ones give back their page caches (refilled from the file by the next
  // statements) and the heap is trimmed; zero: they keep them.
  std::chrono::milliseconds releaseMemoryWhenIdle{0};
  // Statements one client may have waiting for a connection (0: as many
  // as it may hold; see ClientShare).
  int clientWaiting = 0;
};

struct OpenOptions {
  // Run on every new connection, in order, before its first statement
  // (e.g. "PRAGMA busy_timeout = 10000").
  std::vector<std::string> connectionSetup;
  PoolOptions pool;
  // How many prepared statements each connection keeps.
  int statementCacheSize = 64;
  // Open the file read-only, never creating it: for looking at a database
  // without any chance of changing it.
  bool readOnly = false;
  // A commit through this pool (an Execute outside a transaction, a
  // Commit) returns only once a sync of the write-ahead log covers it, the
  // connection back in the pool meanwhile; commits made while one sync
  // runs share the next. For a database in WAL mode under synchronous =
  // NORMAL, which syncs only at checkpoints; other modes never wait.
  bool durableCommits = false;
};

class Tx;

// A pool of connections over one database file. Opening connects nothing;
// the first statement opens the first connection. A statement takes a free
// connection and waits while none is free.
class DB final : public Builder, public std::enable_shared_from_this<DB> {
 public:
  [[nodiscard]] static Result<std::shared_ptr<DB>> Open(std::string path, OpenOptions options);
  ~DB() override;

  [[nodiscard]] Query NewQuery(std::string sql) override;

  void SetPoolOptions(PoolOptions options);
  void SetTrace(TraceFunc fn);

  // Starts a transaction on a connection of its own, held until Commit or
  // Rollback (or until the Tx is destroyed, which rolls back).
  [[nodiscard]] Result<std::shared_ptr<Tx>> Begin();
  // The same, waiting for a free connection no later than `waitUntil`
  // (ErrNoFreeConnection past it).
  [[nodiscard]] Result<std::shared_ptr<Tx>> Begin(std::chrono::steady_clock::time_point waitUntil);

  // Closes every idle connection and refuses new statements; waits for
  // connections in use to come back (so it must not be called by a thread
  // that holds a Tx or is inside Each of this DB).
  Status Close();

  [[nodiscard]] const std::string& path() const;
  // Pool figures, for tests and diagnostics.
  [[nodiscard]] int openConnections() const;
  [[nodiscard]] int idleConnections() const;
  [[nodiscard]] int waitingStatements() const;
  // Statements prepared so far by all connections (each cache miss).
  [[nodiscard]] int64_t statementsPrepared() const;
  // Pauses long statements made so far for short ones running beside them.
  [[nodiscard]] int64_t pausesForShortStatements() const;
  // Writes of this pool's connections that ended so far (committed or
  // rolled back transactions, and statements outside one, that changed
  // rows), counted once they are over: a read that began after the count
  // was taken saw every write counted by then, so an unchanged count means
  // nothing was written through this pool since.
  [[nodiscard]] int64_t writesEnded() const;
  // The count of writes ended (as writesEnded) when one of `tables` was
  // last changed through this pool, or any table by a change that names
  // none (a table emptied at once); 0 when never. A check that read only
  // those tables, begun when the count was N, still holds while this is
  // at most N.
  [[nodiscard]] int64_t lastChangeOf(const std::vector<std::string>& tables) const;
  // Syncs of the write-ahead log made for durable commits so far.
  [[nodiscard]] int64_t logSyncs() const;
  // Returns once every commit this pool made before the call is durable
  // (at once for a pool without durable commits); ErrNotDurable when the
  // sync that should cover them failed.
  [[nodiscard]] Status waitDurableUpToNow();
  // ok while the pool takes writes; after a failed sync of its log, the
  // error it refuses every write with until it is opened again.
  [[nodiscard]] Status writable() const;

  class Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  static Result<std::shared_ptr<Tx>> beginOn(const std::shared_ptr<Impl>& impl,
                                             const std::optional<std::chrono::steady_clock::time_point>& waitUntil);
  std::shared_ptr<Impl> impl_;
};

// A transaction: every statement runs on its one connection.
class Tx final : public Builder {
 public:
  ~Tx() override;

  [[nodiscard]] Query NewQuery(std::string sql) override;

  // Commits. A transaction that SQLite already ended by itself (a statement
  // failure that rolled it back) is an error, not a success: ErrTxRolledBack,
  // with the failure that ended it. A failed COMMIT rolls back.
  Status Commit();
  // Rolls back (success also when SQLite rolled back by itself); rolling
  // back a finished transaction reports ErrTxDone.
  Status Rollback();
  [[nodiscard]] bool finished() const;
  // Whether the transaction changed, so far, rows of one of `tables` (or
  // rows no table was named for); true once it finished.
  [[nodiscard]] bool changedAnyOf(const std::vector<std::string>& tables) const;

  class Impl;
  explicit Tx(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

inline constexpr Sentinel ErrTxDone{"sql: transaction has already been committed or rolled back"};
// Commit found that SQLite had rolled the transaction back by itself; none
// of its writes were kept.
inline constexpr Sentinel ErrTxRolledBack{"transaction was rolled back by the database"};
inline constexpr Sentinel ErrDBClosed{"sql: database is closed"};

// Runs statements for queries; implemented by the pool and the transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  // Prepares (from the connection's cache) and runs the statement, calling
  // onRow for each row. Honors the deadline and stop token.
  [[nodiscard]] virtual Status run(const Query& query, const std::function<Status(const Row&)>& onRow,
                                   ExecResult* result) = 0;
};

}  // namespace qs::sqldb
