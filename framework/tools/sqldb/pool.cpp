#include "framework/tools/sqldb/pool.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include <malloc.h>

#include "framework/tools/routine/blocking_region.h"
#include "framework/tools/sqldb/notation_cache.h"

namespace qs::sqldb {

// One thread for every pool that gives back its memory when idle: it looks
// a few times a second while a watched pool has been used since it last gave
// its memory back, and sleeps otherwise.
class IdleMemorySweeper {
 public:
  static IdleMemorySweeper& instance() {
    // Never destroyed: pools may be released by threads still running at exit.
    static auto* sweeper = new IdleMemorySweeper;
    return *sweeper;
  }

  void add(const std::shared_ptr<DB::Impl>& pool) {
    std::lock_guard lock(mu_);
    for (const auto& p : pools_) {
      if (p.lock() == pool) return;
    }
    pools_.push_back(pool);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  // A watched pool lent a connection after giving back its memory.
  void poke() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return;
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kTick{250};

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      wake_.wait_for(lock, kTick);
      // A pool used from here on pokes again (or is found unsettled below).
      pending_ = false;
      std::vector<std::shared_ptr<DB::Impl>> live;
      std::erase_if(pools_, [&](const std::weak_ptr<DB::Impl>& weak) {
        auto pool = weak.lock();
        if (!pool) return true;
        live.push_back(std::move(pool));
        return false;
      });
      lock.unlock();
      bool released = false;
      bool unsettled = false;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& pool : live) {
        const DB::Impl::IdleRelease r = pool->releaseMemoryIfIdle(now);
        released = released || r.released;
        unsettled = unsettled || !r.settled;
      }
      live.clear();  // a last owner here closes its pool outside the lock
      // The freed pages go back to the system, not only to the allocator.
      if (released) ::malloc_trim(0);
      lock.lock();
      if (unsettled) pending_ = true;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<DB::Impl>> pools_;  // guarded by mu_
  bool pending_ = false;                        // guarded by mu_: a pool may hold memory to give back
  std::thread thread_;                          // started with the first pool
};

DB::Impl::Impl(std::string path, OpenOptions options)
    : path_(std::move(path)),
      setup_(std::move(options.connectionSetup)),
      statementCacheSize_(static_cast<size_t>(std::max(options.statementCacheSize, 0))),
      readOnly_(options.readOnly),
      walSync_(options.durableCommits && !options.readOnly ? std::make_unique<WalSync>(path_) : nullptr),
      options_(options.pool) {
  share_.configure(options_.maxOpenConns, options_.clientWaiting);
}

DB::Impl::~Impl() { close(false); }

DB::Impl::Lease& DB::Impl::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void DB::Impl::Lease::reset() {
  if (conn_) pool_->release(std::move(conn_), std::exchange(hold_, {}));
}

ClientShare::Hold DB::Impl::takeLocked(const std::shared_ptr<const std::string>& client,
                                       std::chrono::steady_clock::time_point now) {
  ClientShare::Hold hold = share_.take(client, now);
  if (hold.shortStatement) shortStatements_.began(now);
  return hold;
}

void DB::Impl::giveBackLocked(const ClientShare::Hold& hold, std::chrono::steady_clock::time_point now,
                              std::optional<ClientShare::Clock::duration> took) {
  if (hold.shortStatement) shortStatements_.ended();
  share_.giveBack(hold, now, took.value_or(now - hold.since));
}

DB::Impl::Lease DB::Impl::lendIdleLocked(const std::shared_ptr<const std::string>& client,
                                         std::chrono::steady_clock::time_point now) {
  ClientShare::Hold hold = takeLocked(client, now);
  std::unique_ptr<Connection> conn = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(conn), std::move(hold));
}

void DB::Impl::parkLocked(std::unique_ptr<Connection> conn) {
  conn->idleSince = std::chrono::steady_clock::now();
  lastUse_ = conn->idleSince;
  idle_.push_back(std::move(conn));
}

int DB::Impl::beyondLocked() const { return options_.maxOpenConns > 0 ? std::max(open_ - options_.maxOpenConns, 0) : 0; }

int DB::Impl::freeLocked() const {
  const int unopened = options_.maxOpenConns > 0 ? std::max(options_.maxOpenConns - open_, 0) : 2;
  return std::max(static_cast<int>(idle_.size()) - beyondLocked(), 0) + unopened;
}

bool DB::Impl::mayOpenLocked() const { return options_.maxOpenConns <= 0 || open_ < options_.maxOpenConns; }

bool DB::Impl::slotBeyondLocked(std::chrono::steady_clock::time_point now) {
  return options_.maxOpenConns > 1 && idle_.empty() && open_ >= options_.maxOpenConns &&
         open_ < options_.maxOpenConns + share_.roomBeyond(now);
}

Result<DB::Impl::Lease> DB::Impl::acquire(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                          const std::stop_token& stop) {
  // A durable pool whose log failed a sync takes no more writes: nothing
  // written now could be answered as stored.
  if (walSync_) QS_TRY(walSync_->writable());
  Closing closing;  // closed after the lock is released (declared first: destroyed last)
  std::shared_ptr<const std::string> client = currentClient();
  std::unique_lock lock(mu_);
  if (closed_) return fail(ErrDBClosed);
  const auto now = std::chrono::steady_clock::now();
  expireIdleLocked(closing);
  trimBeyondLocked(now, closing);
  // The first use after the memory went back: the sweeper watches again.
  // (Its lock is only ever taken inside this one, never the other way.)
  if (std::exchange(memoryReleased_, false) && options_.releaseMemoryWhenIdle.count() > 0) {
    IdleMemorySweeper::instance().poke();
  }
  // A free connection goes to a client that may take one; one past its
  // share waits for its turn (or is refused when too many wait).
  // Connections open beyond the bound and idle are only for the statements
  // they were opened for.
  if (beyondLocked() > 0 && !idle_.empty() && share_.mayTakeBeyond(client, now)) return lendIdleLocked(client, now);
  const bool free = static_cast<int>(idle_.size()) > beyondLocked() || mayOpenLocked();
  const bool mayTake = free && share_.mayTake(client, now, freeLocked());
  if (mayTake && !idle_.empty()) return lendIdleLocked(client, now);
  // Or every connection lent, and long statements hold the reserve: the
  // server's own statement and a client's known to be short take one
  // beyond the bound rather than wait for them.
  if (mayTake || (slotBeyondLocked(now) && share_.mayTakeBeyond(client, now))) {
    ClientShare::Hold hold = takeLocked(client, now);
    ++open_;
    lock.unlock();
    return openNew(std::move(hold));
  }
  // Both: a caller that only knows deadlines sees one, and one that tells
  // a busy pool from a slow statement can.
  auto busy = [] { return fail(*Error::join({Error(ErrNoFreeConnection), Error(ErrDeadlineExceeded)})); };
  if (!share_.mayWait(client, now)) return busy();
  Waiter waiter;
  waiter.client = client;
  const bool heavyWait = share_.waitBegins(client, now);
  // A client kept out of the reserve waits a bounded time for its turn;
  // a light one waits as any statement does, as the turns come to it
  // first, so that a busy pool never refuses a client within its share.
  std::optional<std::chrono::steady_clock::time_point> until = deadline;
  if (heavyWait && (!until || *until > now + ClientShare::kClientWait)) until = now + ClientShare::kClientWait;
  waiters_.push_back(&waiter);
  auto ready = [&] { return waiter.granted || waiter.closed; };
  bool satisfied = true;
  {
    // Waiting for a connection takes no core: the thread's owner (a
    // handler pool) may run other work meanwhile, so that requests waiting
    // here do not keep others' requests from their handlers. Its hooks
    // are called without the pool's lock.
    lock.unlock();
    routine::BlockingRegion blocking;
    lock.lock();
    // The statements holding the pool may turn long without anyone giving
    // a connection back: one waiting statement that may take a connection
    // beyond the bound looks now and then for those that may, its own
    // included (one at a time: under a flood many wait).
    const bool looksBeyond = options_.maxOpenConns > 1 && share_.mayTakeBeyond(client, now);
    bool looking = false;
    auto wokenOrToLook = [&] { return ready() || (looksBeyond && !looking && !beyondLooker_); };
    for (;;) {
      if (looksBeyond && !beyondLooker_) beyondLooker_ = looking = true;
      std::optional<std::chrono::steady_clock::time_point> wakeAt = until;
      if (looking) {
        const auto next = std::chrono::steady_clock::now() + kBeyondLook;
        if (!wakeAt || *wakeAt > next) wakeAt = next;
      }
      if (wakeAt && stop.stop_possible()) {
        (void)waiter.cv.wait_until(lock, stop, *wakeAt, wokenOrToLook);
      } else if (wakeAt) {
        (void)waiter.cv.wait_until(lock, *wakeAt, wokenOrToLook);
      } else if (stop.stop_possible()) {
        (void)waiter.cv.wait(lock, stop, wokenOrToLook);
      } else {
        waiter.cv.wait(lock, wokenOrToLook);
      }
      if (ready() || stop.stop_requested()) break;
      const auto t = std::chrono::steady_clock::now();
      if (until && t >= *until) break;
      if (looking) serveBeyondLocked(t);
      if (ready()) break;
    }
    if (looking) {
      // Another waiting statement that may go beyond the bound looks on.
      beyondLooker_ = false;
      const auto t = std::chrono::steady_clock::now();
      for (Waiter* other : waiters_) {
        if (other != &waiter && share_.mayTakeBeyond(other->client, t)) {
          other->cv.notify_one();
          break;
        }
      }
    }
    satisfied = ready();
    lock.unlock();
  }
  lock.lock();
  share_.waitEnds(client, heavyWait);
  if (!satisfied) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    if (stop.stop_requested()) return fail(ErrCanceled);
    return busy();
  }
  if (closed_) {
    // Closed after this waiter was served: give back what it was handed.
    giveBackLocked(waiter.hold, std::chrono::steady_clock::now());
    if (waiter.conn) {
      dropLocked(std::move(waiter.conn), closing);
    } else if (waiter.granted) {
      --open_;
      afterDropLocked();
    }
    return fail(ErrDBClosed);
  }
  if (waiter.conn) return Lease(this, std::move(waiter.conn), std::move(waiter.hold));
  lock.unlock();
  return openNew(std::move(waiter.hold));  // a slot was passed on: open_ counts this connection already
}

DB::Impl::Waiter* DB::Impl::nextWaiterLocked(std::chrono::steady_clock::time_point now, int free, bool beyond) {
  auto best = waiters_.end();
  double bestUse = 0;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (beyond ? !share_.mayTakeBeyond((*it)->client, now) : !share_.mayTake((*it)->client, now, free)) continue;
    const double use = share_.turnOf((*it)->client, now);
    if (best == waiters_.end() || use < bestUse) {
      best = it;
      bestUse = use;
    }
  }
  if (best == waiters_.end()) return nullptr;
  Waiter* next = *best;
  waiters_.erase(best);
  next->hold = takeLocked(next->client, now);
  next->granted = true;
  return next;
}

Result<DB::Impl::Lease> DB::Impl::openNew(ClientShare::Hold hold) {
  auto conn = Connection::open(path_, setup_, statementCacheSize_, &prepared_, readOnly_, &writes_, walSync_.get());
  if (!conn) {
    std::lock_guard lock(mu_);
    giveBackLocked(hold, std::chrono::steady_clock::now());
    --open_;
    afterDropLocked();
    return fail(std::move(conn).error());
  }
  if (!readOnly_) (*conn)->watchTables(&tableWrites_);
  return Lease(this, std::move(*conn), std::move(hold));
}

void DB::Impl::release(std::unique_ptr<Connection> conn, const ClientShare::Hold& hold) {
  // A transaction left open by raw statements must not reach the next
  // user of the connection.
  if (conn->inTransaction()) (void)conn->exec("ROLLBACK");
  const auto took = hold.took(std::chrono::steady_clock::now());
  Closing closing;
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  giveBackLocked(hold, now, took);
  if (conn->inTransaction() || closed_) {
    dropLocked(std::move(conn), closing);
    return;
  }
  if (beyondLocked() > 0) {
    // Open beyond the bound: while the room lasts it serves the statements
    // that may take such a one, waiting or to come.
    if (open_ > options_.maxOpenConns + share_.roomBeyond(now)) {
      dropLocked(std::move(conn), closing);
      trimBeyondLocked(now, closing);
      return;
    }
    if (Waiter* next = nextWaiterLocked(now, 0, true)) {
      next->conn = std::move(conn);
      next->cv.notify_one();
      return;
    }
    parkLocked(std::move(conn));
    return;
  }
  // The connection given back is free beside the idle ones.
  if (Waiter* next = nextWaiterLocked(now, freeLocked() + 1)) {
    next->conn = std::move(conn);
    next->cv.notify_one();
    // A free slot may now serve a waiter the given-back hold kept out.
    afterDropLocked();
    // Every connection lent again, maybe to long statements.
    serveBeyondLocked(now);
    return;
  }
  parkLocked(std::move(conn));
  expireIdleLocked(closing);
  trimIdleLocked(closing);
}

void DB::Impl::dropLocked(std::unique_ptr<Connection> conn, Closing& closing) {
  closing.push_back(std::move(conn));
  --open_;
  afterDropLocked();
}

void DB::Impl::serveBeyondLocked(std::chrono::steady_clock::time_point now) {
  if (waiters_.empty()) return;
  while (!closed_ && slotBeyondLocked(now)) {
    Waiter* next = nextWaiterLocked(now, 0, true);
    if (next == nullptr) return;
    ++open_;  // a slot beyond the bound: it opens its connection
    next->cv.notify_one();
  }
}

void DB::Impl::trimBeyondLocked(std::chrono::steady_clock::time_point now, Closing& closing) {
  if (beyondLocked() == 0 || idle_.empty()) return;
  const int excess = open_ - (options_.maxOpenConns + share_.roomBeyond(now));
  const auto drop = static_cast<std::ptrdiff_t>(std::min(excess, static_cast<int>(idle_.size())));
  if (drop <= 0) return;
  open_ -= static_cast<int>(drop);
  std::move(idle_.begin(), idle_.begin() + drop, std::back_inserter(closing));  // the oldest go
  idle_.erase(idle_.begin(), idle_.begin() + drop);
  afterDropLocked();
}

void DB::Impl::expireIdleLocked(Closing& closing) {
  if (options_.maxIdleTime.count() <= 0) return;
  auto cutoff = std::chrono::steady_clock::now() - options_.maxIdleTime;
  auto firstFresh = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->idleSince >= cutoff; });
  if (firstFresh == idle_.begin()) return;
  open_ -= static_cast<int>(firstFresh - idle_.begin());
  std::move(idle_.begin(), firstFresh, std::back_inserter(closing));
  idle_.erase(idle_.begin(), firstFresh);
  afterDropLocked();
}

void DB::Impl::trimIdleLocked(Closing& closing) {
  int keep = std::max(options_.maxIdleConns, 0);
  if (options_.maxOpenConns > 0) keep = std::min(keep, options_.maxOpenConns);
  if (static_cast<int>(idle_.size()) <= keep) return;
  auto extra = static_cast<std::ptrdiff_t>(idle_.size()) - keep;
  open_ -= static_cast<int>(extra);
  std::move(idle_.begin(), idle_.begin() + extra, std::back_inserter(closing));  // the oldest go
  idle_.erase(idle_.begin(), idle_.begin() + extra);
  afterDropLocked();
}

void DB::Impl::afterDropLocked() {
  const auto now = std::chrono::steady_clock::now();
  while (!closed_ && !waiters_.empty()) {
    // An idle connection kept for light clients, or a slot to open one.
    if (!idle_.empty()) {
      Waiter* next = nextWaiterLocked(now, freeLocked());
      if (next == nullptr) break;
      next->conn = std::move(idle_.back());
      idle_.pop_back();
      next->cv.notify_one();
      continue;
    }
    if (!mayOpenLocked()) break;
    Waiter* next = nextWaiterLocked(now, freeLocked());
    if (next == nullptr) break;
    ++open_;
    next->cv.notify_one();
  }
  if (closed_ && open_ == 0) allClosed_.notify_all();
}

Status DB::Impl::run(const Query& query, const RowFn& onRow, ExecResult* result) {
  auto tracer = trace();
  uint64_t commit = 0;
  Status st = traced(tracer.get(), query, [&]() -> Status {
    auto text = cachedNotation(query.SQL());
    QS_TRY(checkParams(*text, query));
    QS_TRY(checkLimits(query));
    QS_ASSIGN_OR_RETURN(Lease conn, acquire(query.waitEndFromNow(), query.stopToken()));
    Status ran = conn->run(*text, query, onRow, result);
    commit = conn->takeCommitTicket();
    return ran;
  });
  // The connection is back in the pool: the next writer goes on while this
  // caller waits for the sync that makes its commit durable.
  if (commit != 0) QS_TRY(walSync_->waitDurable(commit));
  return st;
}

void DB::Impl::setPoolOptions(PoolOptions options) {
  {
    Closing closing;
    std::lock_guard lock(mu_);
    options_ = options;
    share_.configure(options_.maxOpenConns, options_.clientWaiting);
    expireIdleLocked(closing);
    trimIdleLocked(closing);
    afterDropLocked();
  }
  watchIdleMemory();
}

void DB::Impl::watchIdleMemory() {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    release = options_.releaseMemoryWhenIdle.count() > 0;
  }
  if (release) IdleMemorySweeper::instance().add(shared_from_this());
}

DB::Impl::IdleRelease DB::Impl::releaseMemoryIfIdle(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (memoryReleased_ || closed_ || options_.releaseMemoryWhenIdle.count() <= 0) return {false, true};
  // Every open connection idle: none lent, none being opened.
  if (static_cast<int>(idle_.size()) != open_ || !waiters_.empty()) return {false, false};
  if (now - lastUse_ < options_.releaseMemoryWhenIdle) return {false, false};
  for (const auto& conn : idle_) conn->releaseMemory();
  memoryReleased_ = true;
  return {!idle_.empty(), true};
}

void DB::Impl::setTrace(TraceFunc fn) {
  auto shared = fn ? std::make_shared<const TraceFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  trace_ = std::move(shared);
}

std::shared_ptr<const TraceFunc> DB::Impl::trace() const {
  std::lock_guard lock(mu_);
  return trace_;
}

void DB::Impl::close(bool wait) {
  Closing closing;
  std::unique_lock lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  std::move(idle_.begin(), idle_.end(), std::back_inserter(closing));
  idle_.clear();
  for (Waiter* w : waiters_) {
    w->closed = true;
    w->cv.notify_one();
  }
  waiters_.clear();
  lock.unlock();
  closing.clear();
  lock.lock();
  if (wait) allClosed_.wait(lock, [&] { return open_ == 0; });
}

int DB::Impl::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int DB::Impl::idleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

int DB::Impl::waitingStatements() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

int64_t DB::Impl::statementsPrepared() const { return prepared_.load(std::memory_order_relaxed); }

int64_t DB::Impl::writesEnded() const { return writes_.load(std::memory_order_acquire); }

// ---- DB ----

Result<std::shared_ptr<DB>> DB::Open(std::string path, OpenOptions options) {
  return std::shared_ptr<DB>(new DB(std::make_unique<Impl>(std::move(path), std::move(options))));
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->watchIdleMemory(); }

DB::~DB() { impl_->close(false); }

Query DB::NewQuery(std::string sql) { return Query(impl_, std::move(sql)); }

void DB::SetPoolOptions(PoolOptions options) { impl_->setPoolOptions(options); }

void DB::SetTrace(TraceFunc fn) { impl_->setTrace(std::move(fn)); }

Status DB::Close() {
  impl_->close(true);
  return ok();
}

const std::string& DB::path() const { return impl_->path(); }
int DB::openConnections() const { return impl_->openConnections(); }
int DB::idleConnections() const { return impl_->idleConnections(); }
int DB::waitingStatements() const { return impl_->waitingStatements(); }
int64_t DB::statementsPrepared() const { return impl_->statementsPrepared(); }
int64_t DB::pausesForShortStatements() const { return impl_->pausesForShortStatements(); }
int64_t DB::writesEnded() const { return impl_->writesEnded(); }
int64_t DB::lastChangeOf(const std::vector<std::string>& tables) const {
  return impl_->tableWrites().lastChangeOf(tables);
}
int64_t DB::logSyncs() const { return impl_->walSync() ? impl_->walSync()->syncs() : 0; }

Status DB::waitDurableUpToNow() { return impl_->walSync() ? impl_->walSync()->waitDurableUpToNow() : ok(); }

Status DB::writable() const { return impl_->walSync() ? impl_->walSync()->writable() : ok(); }

}  // namespace qs::sqldb
