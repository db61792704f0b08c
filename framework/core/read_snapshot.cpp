#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/tools/osutils/usable_cores.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::core {

namespace {

// The connections snapshots are taken on: a pool of their own per data
// file, apart from the read pool, so that a snapshot held while its holder
// reads through the read pool never waits on another holder's snapshot,
// and so that snapshots can never take the whole read pool. A released
// connection is closed (nothing is kept open on a file that a restore may
// replace): the pool only bounds how many are held at once, more than the
// read pool has, as a snapshot mostly waits for its holder.
constexpr int kMinSnapshots = 32;

Result<std::shared_ptr<sqldb::DB>> snapshotPool(const BaseAppConfig& config, const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<sqldb::DB>, std::less<>> pools;  // guarded by mu
  std::lock_guard lock(mu);
  if (auto it = pools.find(path); it != pools.end()) return it->second;
  QS_ASSIGN_OR_RETURN(auto pool, config.DBConnect ? config.DBConnect(path) : DefaultDBConnect(path));
  const int open = std::max(kMinSnapshots, readPoolLimit(0, osutils::UsableCores()));
  pool->SetPoolOptions(sqldb::PoolOptions{open, 0, std::chrono::seconds(180), std::chrono::milliseconds(0)});
  pools.emplace(path, pool);
  return pool;
}

}  // namespace

Result<AppPtr> BaseApp::DataReadSnapshot(std::chrono::steady_clock::time_point waitUntil) {
  if (IsTransactional()) return fail("a read snapshot is taken outside a transaction");
  const Builders current = builders();
  auto reads = std::dynamic_pointer_cast<sqldb::DB>(current.concurrent);
  if (!reads) return fail(ErrDBNotOpen);
  QS_ASSIGN_OR_RETURN(auto pool, snapshotPool(shared_->config, reads->path()));
  QS_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::Tx> tx, pool->Begin(waitUntil));
  // BEGIN takes no snapshot yet: the first read does, so one is made now.
  QS_TRY(tx->NewQuery("SELECT COUNT(*) FROM sqlite_schema").Scalar());
  Builders bound = current;
  bound.concurrent = tx;
  return AppPtr(std::make_shared<BaseApp>(shared_, hooks_, std::move(bound), nullptr));
}

Status BaseApp::WaitDataDurable() {
  const Builders current = builders();
  // A commit is visible to new reads just before its connection counts
  // it: a turn on the one write connection comes after the count of
  // every commit a read begun earlier can see.
  if (current.nonconcurrent) {
    if (auto turn = current.nonconcurrent->NewQuery("SELECT 1").Execute(); !turn) return fail(turn.error());
  }
  for (const BuilderPtr& builder : {current.nonconcurrent, current.concurrent}) {
    if (auto db = std::dynamic_pointer_cast<sqldb::DB>(builder)) QS_TRY(db->waitDurableUpToNow());
  }
  return ok();
}

}  // namespace qs::core
