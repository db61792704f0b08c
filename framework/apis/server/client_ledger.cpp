/*
 * Keeps a tally per network and a running total, changed together under one mutex so that they
 * agree. Connections, bodies and body bytes are checked and added in one locked step, so two
 * threads can't both take the last room. Unsent bytes are added without a check, and unsentPast is
 * asked separately. The release that empties a network's last tally also erases its entry.
 */
#include "framework/apis/server/client_ledger.h"

namespace qs::apis::server {

namespace {

bool within(uint64_t now, uint64_t more, uint64_t bound) { return bound == 0 || now + more <= bound; }

// Past the bound for all clients together, only a network that holds a
// fair part of its own bound is refused: the many that hold little are
// not made to pay for the few that hold much.
bool globallyPast(uint64_t total, uint64_t more, uint64_t allBound, uint64_t mine, uint64_t ownBound) {
  if (within(total, more, allBound)) return false;
  // With an own bound of 800 the share is 100: a network holding 99 passes, one holding 100 is
  // refused. The bytes asked for don't count towards the share. Without an own bound there is no
  // share to measure, so the answer is a refusal.
  return ownBound == 0 || mine >= ownBound / 8;
}

}  // namespace

// Needs mu_ held. Erasing ends the iterator and references to the entry, so callers do this last.
void ClientLedger::dropIfEmpty(std::unordered_map<std::string, Held>::iterator it) {
  const Held& h = it->second;
  if (h.connections == 0 && h.bodies == 0 && h.bodyBytes == 0 && h.bodyMemory == 0 && h.unsent == 0) held_.erase(it);
}

bool ClientLedger::enter(const std::string& network, size_t Held::*count, size_t bound) {
  std::lock_guard lock(mu_);
  Held& h = held_[network];
  if (bound > 0 && h.*count >= bound) {
    dropIfEmpty(held_.find(network));
    return false;
  }
  ++(h.*count);
  ++(total_.*count);
  return true;
}

void ClientLedger::leave(const std::string& network, size_t Held::*count) {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  // An unmatched leave is ignored, as an unsigned count taken below zero would wrap to a huge
  // number.
  if (it == held_.end() || it->second.*count == 0) return;
  --(it->second.*count);
  --(total_.*count);
  dropIfEmpty(it);
}

bool ClientLedger::enterConnection(const std::string& network, bool capped) {
  // bounds() locks mu_ itself and the mutex is not recursive, so the bound is read before enter
  // takes the lock. Zero counts without a cap.
  return enter(network, &Held::connections, capped ? bounds().connections : 0);
}
void ClientLedger::leaveConnection(const std::string& network) { leave(network, &Held::connections); }
bool ClientLedger::enterBody(const std::string& network) { return enter(network, &Held::bodies, bounds().bodies); }
void ClientLedger::leaveBody(const std::string& network) { leave(network, &Held::bodies); }

bool ClientLedger::holdBodyBytes(const std::string& network, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  uint64_t mine = it == held_.end() ? 0 : it->second.bodyBytes;
  if (!within(mine, n, bounds_.bodyBytes) ||
      globallyPast(total_.bodyBytes, n, bounds_.allBodyBytes, mine, bounds_.bodyBytes)) {
    return false;
  }
  held_[network].bodyBytes += n;
  total_.bodyBytes += n;
  return true;
}

bool ClientLedger::holdBodyMemory(const std::string& network, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  uint64_t mine = it == held_.end() ? 0 : it->second.bodyBytes;
  uint64_t mineMemory = it == held_.end() ? 0 : it->second.bodyMemory;
  if (!within(mine, n, bounds_.bodyBytes) ||
      globallyPast(total_.bodyBytes, n, bounds_.allBodyBytes, mine, bounds_.bodyBytes)) {
    return false;
  }
  // Memory has no fair-share exception: once the total is full, even a network holding nothing is
  // turned down. Both tests precede the additions, so a refusal leaves no partial count.
  if (!within(mineMemory, n, bounds_.bodyMemory) || !within(total_.bodyMemory, n, bounds_.allBodyMemory)) {
    return false;
  }
  Held& h = held_[network];
  h.bodyBytes += n;
  h.bodyMemory += n;
  total_.bodyBytes += n;
  total_.bodyMemory += n;
  return true;
}

void ClientLedger::releaseBody(const std::string& network, uint64_t bytes, uint64_t memory) {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  if (it == held_.end()) return;
  Held& h = it->second;
  // Bytes kept in memory were added to both tallies, so the caller passes them in both arguments,
  // and bytes on disk in the first alone.
  bytes = std::min(bytes, h.bodyBytes);
  memory = std::min(memory, h.bodyMemory);
  h.bodyBytes -= bytes;
  h.bodyMemory -= memory;
  total_.bodyBytes -= std::min(bytes, total_.bodyBytes);
  total_.bodyMemory -= std::min(memory, total_.bodyMemory);
  dropIfEmpty(it);
}

void ClientLedger::addUnsent(const std::string& network, uint64_t n) {
  std::lock_guard lock(mu_);
  held_[network].unsent += n;
  total_.unsent += n;
}

void ClientLedger::removeUnsent(const std::string& network, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  if (it == held_.end()) return;
  n = std::min(n, it->second.unsent);
  it->second.unsent -= n;
  total_.unsent -= std::min(n, total_.unsent);
  dropIfEmpty(it);
}

bool ClientLedger::unsentPast(const std::string& network) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  uint64_t mine = it == held_.end() ? 0 : it->second.unsent;
  if (bounds_.unsent > 0 && mine >= bounds_.unsent) return true;
  // Asking for one more byte makes the total count as past once it reaches its bound. A network
  // with nothing waiting passes even then.
  return mine > 0 && globallyPast(total_.unsent, 1, bounds_.allUnsent, mine, bounds_.unsent);
}

ClientLedger::Held ClientLedger::of(const std::string& network) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(network);
  return it == held_.end() ? Held{} : it->second;
}

ClientLedger::Held ClientLedger::all() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace qs::apis::server
