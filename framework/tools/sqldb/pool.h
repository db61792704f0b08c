#pragma once

// The connection pool behind DB. Connections are opened on demand up to
// maxOpenConns (beyond it only while long statements hold the reserve,
// see ClientShare, and for the statements that one is for); a statement
// that finds none free (or none its client may take) waits until one is
// handed to it, its deadline passes or its stop is requested. Connections
// are handed to the waiting client that used the pool least lately, first
// come first among equals (ClientShare). Released connections beyond
// maxIdleConns are closed, and idle ones older than maxIdleTime are closed
// when the pool is next used.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/client_share.h"
#include "framework/tools/sqldb/table_writes.h"
#include "framework/tools/sqldb/connection.h"
#include "framework/tools/sqldb/wal_sync.h"

namespace qs::sqldb {

class DB::Impl final : public Executor, public std::enable_shared_from_this<DB::Impl> {
 public:
  Impl(std::string path, OpenOptions options);
  ~Impl() override;

  // A connection lent out by the pool; handed back when destroyed.
  class Lease {
   public:
    Lease() = default;
    // Made on the thread that uses the connection: what the hold costs is
    // measured from here.
    Lease(Impl* pool, std::unique_ptr<Connection> conn, ClientShare::Hold hold)
        : pool_(pool), conn_(std::move(conn)), hold_(std::move(hold)) {
      hold_.stamp();
      conn_->giveWayTo(hold_.givesWay ? &pool_->shortStatements_ : nullptr);
    }
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Hands the connection back now.
    void reset();

   private:
    Impl* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
    ClientShare::Hold hold_;  // counted to its client until handed back
  };

  // A free connection, waiting for one when all are in use.
  [[nodiscard]] Result<Lease> acquire(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                      const std::stop_token& stop);

  [[nodiscard]] Status run(const Query& query, const RowFn& onRow, ExecResult* result) override;

  void setPoolOptions(PoolOptions options);
  void setTrace(TraceFunc fn);
  [[nodiscard]] std::shared_ptr<const TraceFunc> trace() const;
  // Refuses new statements and closes idle connections; with `wait`, also
  // waits until every lent connection is back (and closed).
  void close(bool wait);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int openConnections() const;
  [[nodiscard]] int idleConnections() const;
  [[nodiscard]] int waitingStatements() const;
  [[nodiscard]] int64_t statementsPrepared() const;
  [[nodiscard]] int64_t pausesForShortStatements() const { return shortStatements_.pauses(); }
  [[nodiscard]] int64_t writesEnded() const;
  [[nodiscard]] const TableWrites& tableWrites() const { return tableWrites_; }
  // The group commit of a pool with durable commits, else null.
  [[nodiscard]] WalSync* walSync() const { return walSync_.get(); }

 private:
  struct Waiter {
    std::condition_variable_any cv;
    std::unique_ptr<Connection> conn;  // a connection handed over
    bool granted = false;              // handed a connection, or a slot to open one (conn null)
    bool closed = false;
    std::shared_ptr<const std::string> client;
    ClientShare::Hold hold;  // taken for the client when granted
  };
  using Closing = std::vector<std::unique_ptr<Connection>>;

  void release(std::unique_ptr<Connection> conn, const ClientShare::Hold& hold);
  // The pool's accounting of a hold: the client's share, and the short
  // statements running. `took`: what the hold cost (its wall time if not
  // given).
  ClientShare::Hold takeLocked(const std::shared_ptr<const std::string>& client,
                               std::chrono::steady_clock::time_point now);
  void giveBackLocked(const ClientShare::Hold& hold, std::chrono::steady_clock::time_point now,
                      std::optional<ClientShare::Clock::duration> took = std::nullopt);
  Result<Lease> openNew(ClientShare::Hold hold);
  // The waiting statement to serve next: of the clients that may take a
  // connection now, the one that used the pool least lately; null if none.
  // `free`: the connections free for it, the one to be handed on included.
  // `beyond`: for a connection beyond the bound, which only statements
  // that may take such a one get (ClientShare::mayTakeBeyond).
  Waiter* nextWaiterLocked(std::chrono::steady_clock::time_point now, int free, bool beyond = false);
  [[nodiscard]] bool mayOpenLocked() const;
  // Whether a connection beyond the bound may be opened now: every
  // connection lent, and room beyond it (ClientShare::roomBeyond).
  [[nodiscard]] bool slotBeyondLocked(std::chrono::steady_clock::time_point now);
  // Lends the last idle connection to `client`.
  Lease lendIdleLocked(const std::shared_ptr<const std::string>& client, std::chrono::steady_clock::time_point now);
  // Keeps a connection given back idle.
  void parkLocked(std::unique_ptr<Connection> conn);
  // Hands slots beyond the bound to waiting statements that may take
  // them, while the room allows (ClientShare::roomBeyond).
  void serveBeyondLocked(std::chrono::steady_clock::time_point now);
  // How often the one waiting statement that looks for slots beyond the
  // bound does.
  static constexpr std::chrono::milliseconds kBeyondLook{10};
  // Connections free now: idle ones (those open beyond the bound aside)
  // and those that may still be opened.
  [[nodiscard]] int freeLocked() const;
  // Connections open beyond the bound.
  [[nodiscard]] int beyondLocked() const;
  // Closes idle connections open beyond the bound that the room no longer
  // allows.
  void trimBeyondLocked(std::chrono::steady_clock::time_point now, Closing& closing);
  // Each removes connections from the count into `closing`, to be closed
  // once the lock is released, then passes freed slots on.
  void dropLocked(std::unique_ptr<Connection> conn, Closing& closing);
  void expireIdleLocked(Closing& closing);
  void trimIdleLocked(Closing& closing);
  void afterDropLocked();

  const std::string path_;
  const std::vector<std::string> setup_;
  const size_t statementCacheSize_;
  const bool readOnly_;
  const std::unique_ptr<WalSync> walSync_;

  mutable std::mutex mu_;
  PoolOptions options_;                            // guarded by mu_
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_; most recently released last
  std::deque<Waiter*> waiters_;                    // guarded by mu_; first come first
  ClientShare share_;                              // guarded by mu_
  ShortStatements shortStatements_;                // the holds counted short, read by the lent connections
  int open_ = 0;                                   // guarded by mu_; idle + lent + being opened
  bool closed_ = false;                            // guarded by mu_
  bool beyondLooker_ = false;                      // guarded by mu_: a waiting statement looks (serveBeyondLocked)
  std::condition_variable allClosed_;              // signalled when open_ drops with closed_ set
  std::shared_ptr<const TraceFunc> trace_;         // guarded by mu_
  std::atomic<int64_t> prepared_{0};
  std::atomic<int64_t> writes_{0};
  TableWrites tableWrites_;
  // When the last lent connection came back; whether the idle ones have
  // given back their memory since.
  std::chrono::steady_clock::time_point lastUse_{};  // guarded by mu_
  bool memoryReleased_ = true;                       // guarded by mu_

 public:
  // For the sweeper: when the pool has been unused for its
  // releaseMemoryWhenIdle, frees its idle connections' caches. `released`:
  // it freed some now; `settled`: nothing is left to free until the pool
  // is used again.
  struct IdleRelease {
    bool released;
    bool settled;
  };
  IdleRelease releaseMemoryIfIdle(std::chrono::steady_clock::time_point now);
  // Hands the pool to the sweeper when its options ask for the release;
  // called once the pool is owned by a shared pointer.
  void watchIdleMemory();
};

}  // namespace qs::sqldb
