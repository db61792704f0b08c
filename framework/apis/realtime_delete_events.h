#pragma once

// The events of the record deletes of one write transaction, internal to
// the realtime files. Who may receive a deleted record is checked against
// the database as it was before the delete, but not while the transaction
// holds the app's only writer: a read snapshot is taken before the first
// delete of the transaction (it still sees every row the transaction
// removes), the checks run on it once the transaction committed, and all
// the deletes of the transaction (a cascade, a batch) share one check
// budget.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/model.h"

namespace qs::apis::realtime_detail {

// A delete whose events wait for its transaction's end.
struct PendingDelete {
  core::AppPtr snapshot;
  // The end of the check budget of the transaction's deletes.
  std::chrono::steady_clock::time_point checksUntil;
};

class TxDeleteEvents {
 public:
  // Notes the delete of `model` inside the transaction of `tx`, with the
  // transaction's snapshot: the one offered, or one taken through `open`
  // for its first delete. False when no snapshot could be taken.
  [[nodiscard]] bool note(const std::shared_ptr<core::TxAppInfo>& tx, const core::Model* model,
                          const std::function<Result<core::AppPtr>()>& open);
  // Offers the transaction of `tx` a snapshot taken before it began, with
  // nothing written since, for its deletes (the caller keeps it alive
  // until the transaction ended).
  void offer(const std::shared_ptr<core::TxAppInfo>& tx, const core::AppPtr& snapshot);
  // The pending delete of `model`, forgotten; none when it has none. The
  // first taken of a transaction starts the budget its deletes share.
  [[nodiscard]] std::optional<PendingDelete> take(const core::Model* model);

 private:
  struct Deletes {
    std::weak_ptr<core::TxAppInfo> tx;
    // Shared by the pending deletes, released with the last of them.
    std::weak_ptr<core::App> snapshot;
    std::optional<std::chrono::steady_clock::time_point> checksUntil;
    std::map<const core::Model*, core::AppPtr> pending;
  };
  // Drops what transactions that ended without their after steps left.
  void sweepLocked();

  std::mutex mu_;
  std::map<const core::TxAppInfo*, Deletes> byTx_;  // guarded by mu_
};

// The process's one registry (keyed by transaction, so apps never meet).
[[nodiscard]] TxDeleteEvents& txDeleteEvents();

}  // namespace qs::apis::realtime_detail

namespace qs::apis {
// How long a delete inside a write transaction that was offered no
// snapshot waits for a read connection to take one, while it holds the
// writer; past it the delete sends no events.
inline constexpr std::chrono::milliseconds kDeleteSnapshotWaitInWriter{20};
}  // namespace qs::apis
