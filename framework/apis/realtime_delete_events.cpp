/*
 * Keeps, per open write transaction, the deletes whose events wait for its outcome. `note` and
 * `offer` fill an entry, `take` empties it one model at a time, and all three sweep dead entries
 * first, under one mutex.
 */
#include "framework/apis/realtime_delete_events.h"

#include <utility>

#include "framework/apis/realtime_broadcast_detail.h"

namespace qs::apis::realtime_detail {

bool TxDeleteEvents::note(const std::shared_ptr<core::TxAppInfo>& tx, const core::Model* model,
                          const std::function<Result<core::AppPtr>()>& open) {
  std::lock_guard lock(mu_);
  // The key is a raw address that a later transaction may get again; without the sweep it could
  // inherit a dead one's snapshot and deadline.
  sweepLocked();
  Deletes& deletes = byTx_[tx.get()];
  deletes.tx = tx;
  core::AppPtr snapshot = deletes.snapshot.lock();
  if (!snapshot) {
    // Taken while the writer is held, but it waits a bounded time for a
    // read connection and reads nothing of the client's choice.
    auto opened = open();
    if (!opened) return false;
    snapshot = std::move(*opened);
    deletes.snapshot = snapshot;
  }
  deletes.pending.insert_or_assign(model, std::move(snapshot));
  return true;
}

void TxDeleteEvents::offer(const std::shared_ptr<core::TxAppInfo>& tx, const core::AppPtr& snapshot) {
  if (!tx || !snapshot) return;
  std::lock_guard lock(mu_);
  sweepLocked();
  Deletes& deletes = byTx_[tx.get()];
  deletes.tx = tx;
  deletes.snapshot = snapshot;
}

std::optional<PendingDelete> TxDeleteEvents::take(const core::Model* model) {
  std::lock_guard lock(mu_);
  sweepLocked();
  for (auto& [key, deletes] : byTx_) {
    auto it = deletes.pending.find(model);
    if (it == deletes.pending.end()) continue;
    // Set once: if the first take comes at time t, one a second later still gets t plus the
    // budget.
    if (!deletes.checksUntil) deletes.checksUntil = std::chrono::steady_clock::now() + kRealtimeChangeCheckBudget;
    // Moved out before the erase, which would otherwise drop what may be the snapshot's last
    // owner.
    PendingDelete out{std::move(it->second), *deletes.checksUntil};
    deletes.pending.erase(it);
    return out;
  }
  return std::nullopt;
}

void TxDeleteEvents::sweepLocked() {
  for (auto it = byTx_.begin(); it != byTx_.end();) {
    if (it->second.tx.expired()) {
      it = byTx_.erase(it);
    } else {
      ++it;
    }
  }
}

TxDeleteEvents& txDeleteEvents() {
  static TxDeleteEvents events;
  return events;
}

}  // namespace qs::apis::realtime_detail
