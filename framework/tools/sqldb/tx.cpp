#include <mutex>
#include <optional>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/notation_cache.h"
#include "framework/tools/sqldb/pool.h"

namespace qs::sqldb {

// The transaction holds its pool connection from BEGIN until it ends. The
// lock is recursive because a row callback may run another statement of the
// same transaction.
class Tx::Impl final : public Executor {
 public:
  Impl(std::shared_ptr<DB::Impl> db, DB::Impl::Lease conn) : db_(std::move(db)), conn_(std::move(conn)) {}

  Status run(const Query& query, const RowFn& onRow, ExecResult* result) override {
    std::lock_guard lock(mu_);
    if (!conn_) return fail(ErrTxDone);
    auto tracer = db_->trace();
    Status st = traced(tracer.get(), query, [&]() -> Status {
      auto text = cachedNotation(query.SQL());
      QS_TRY(checkParams(*text, query));
      return conn_->run(*text, query, onRow, result);
    });
    if (!st && !rolledBackBy_ && !conn_->inTransaction()) rolledBackBy_ = st.error();
    return st;
  }

  Status commit() {
    std::lock_guard lock(mu_);
    if (!conn_) return fail(ErrTxDone);
    if (!conn_->inTransaction()) {
      // SQLite rolled back on its own (a failed statement, an interrupted
      // write): committing now would report writes that were thrown away.
      std::string reason = rolledBackBy_ ? rolledBackBy_->message() : "the transaction is no longer active";
      conn_.reset();
      return fail(Error::wrapWithText(std::string(ErrTxRolledBack.text) + ": " + reason, Error(ErrTxRolledBack)));
    }
    Status st = conn_->exec("COMMIT");
    if (!st && conn_->inTransaction()) (void)conn_->exec("ROLLBACK");
    const uint64_t commit = conn_->takeCommitTicket();
    conn_.reset();
    // Back in the pool first: the wait for the sync holds no connection.
    if (commit != 0) QS_TRY(db_->walSync()->waitDurable(commit));
    return st;
  }

  Status rollback() {
    std::lock_guard lock(mu_);
    if (!conn_) return fail(ErrTxDone);
    Status st = conn_->inTransaction() ? conn_->exec("ROLLBACK") : ok();
    conn_.reset();  // a connection still inside the transaction is closed by the pool
    return st;
  }

  bool finished() const {
    std::lock_guard lock(mu_);
    return !conn_;
  }

  bool changedAnyOf(const std::vector<std::string>& tables) const {
    std::lock_guard lock(mu_);
    return !conn_ || conn_->changedSoFar(tables);
  }

 private:
  std::shared_ptr<DB::Impl> db_;
  mutable std::recursive_mutex mu_;
  DB::Impl::Lease conn_;               // guarded by mu_; empty once finished
  std::optional<Error> rolledBackBy_;  // guarded by mu_; the failure after which SQLite had ended it
};

Tx::Tx(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tx::~Tx() {
  if (impl_ && !impl_->finished()) (void)impl_->rollback();
}

Query Tx::NewQuery(std::string sql) { return Query(impl_, std::move(sql)); }

Status Tx::Commit() { return impl_->commit(); }

Status Tx::Rollback() { return impl_->rollback(); }

bool Tx::finished() const { return impl_->finished(); }

bool Tx::changedAnyOf(const std::vector<std::string>& tables) const { return impl_->changedAnyOf(tables); }

Result<std::shared_ptr<Tx>> DB::Begin() { return beginOn(impl_, std::nullopt); }

Result<std::shared_ptr<Tx>> DB::Begin(std::chrono::steady_clock::time_point waitUntil) {
  return beginOn(impl_, waitUntil);
}

Result<std::shared_ptr<Tx>> DB::beginOn(const std::shared_ptr<Impl>& impl,
                                        const std::optional<std::chrono::steady_clock::time_point>& waitUntil) {
  QS_ASSIGN_OR_RETURN(DB::Impl::Lease conn, impl->acquire(waitUntil, std::stop_token()));
  QS_TRY(conn->exec("BEGIN"));
  return std::make_shared<Tx>(std::make_shared<Tx::Impl>(impl, std::move(conn)));
}

}  // namespace qs::sqldb
