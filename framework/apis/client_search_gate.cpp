/*
 * Limits how many searches each client runs at once, with a count and an expiry mark per client in
 * one map guarded by a mutex. Admit raises the count and hands out a Slot, whose destruction
 * lowers it again through release. RanOut sets the mark, and until it expires Admit accepts that
 * client only when nothing of it runs. A Slot keeps a plain pointer to its gate, so the gate must
 * outlive it.
 */
#include "framework/apis/client_search_gate.h"

#include <algorithm>
#include <utility>

#include "framework/apis/server/client_network.h"
#include "framework/core/app_store_object.h"
#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/request_event.h"
#include "framework/tools/osutils/usable_cores.h"

namespace qs::apis {

namespace {

constexpr std::string_view kClientSearchGateStoreKey = "@qsClientSearchGate";

}  // namespace

// With a maximum of 0, a marked client with nothing running would be refused, since 0 >= 0.
ClientSearchGate::ClientSearchGate(int maxRunning) : maxRunning_(std::max(maxRunning, 1)) {}

int ClientSearchGate::defaultMaxRunning() { return std::max(8, 2 * osutils::UsableCores()); }

ClientSearchGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->release(client_);
}

ClientSearchGate::Slot& ClientSearchGate::Slot::operator=(Slot&& other) noexcept {
  if (this == &other) return *this;
  if (gate_ != nullptr) gate_->release(client_);
  // Emptying the source keeps its destructor from giving the same search back twice.
  gate_ = std::exchange(other.gate_, nullptr);
  client_ = std::move(other.client_);
  return *this;
}

ClientSearchGate::Slot ClientSearchGate::Admit(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  if (it == entries_.end()) {
    // A client without an entry has nothing running and no mark, so it needs no check.
    it = entries_.emplace(client, Entry{}).first;
  } else if (it->second.running >= maxRunning_ || (it->second.heldUntil > now && it->second.running > 0)) {
    return Slot();
  }
  ++it->second.running;
  // Constructed straight into the caller's object: no temporary is destroyed here, which would
  // call release and lock mu_ again.
  return Slot(this, client);
}

void ClientSearchGate::RanOut(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  if (it == entries_.end()) {
    // Only a client without an entry meets the bound; one still holding its Slot has an entry, so
    // its mark is always kept.
    if (entries_.size() >= kMaxHeldClients) sweepLocked(now);
    // Past the bound the mark is not kept: the client is then only held
    // by the budget of each search, as every client was before.
    if (entries_.size() >= kMaxHeldClients) return;
    it = entries_.emplace(client, Entry{}).first;
  }
  // Running out again restarts the period: marks at 0 s and 45 s hold the client until 105 s.
  it->second.heldUntil = now + kHeldFor;
}

int ClientSearchGate::Running(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  return it == entries_.end() ? 0 : it->second.running;
}

bool ClientSearchGate::Held(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  return it != entries_.end() && it->second.heldUntil > now;
}

void ClientSearchGate::release(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  if (it == entries_.end()) return;
  // A marked entry stays at count 0 so the next Admit still sees the mark; a later release or a
  // sweep drops it once expired.
  if (--it->second.running <= 0 && it->second.heldUntil <= Clock::now()) entries_.erase(it);
}

// The caller must already hold mu_.
void ClientSearchGate::sweepLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.running <= 0 && it->second.heldUntil <= now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<ClientSearchGate> clientSearchGate(core::App& app) {
  auto gate = core::AppStoreObject<ClientSearchGate>(app, kClientSearchGateStoreKey,
                                                     [] { return std::make_shared<ClientSearchGate>(); });
  if (gate) return gate;
  // Shared by every app whose store yields no gate, so searches are still counted there.
  static auto fallback = std::make_shared<ClientSearchGate>();
  return fallback;
}

std::string searchClientOf(const core::RequestEvent& e) {
  if (e.Auth && e.Auth->Collection()) {
    std::string key = "auth:";
    // The collection id keeps equal record ids of two collections apart, as in
    // "auth:users_000000001:alice0000000001".
    key += e.Auth->Collection()->Id;
    key.push_back(':');
    key += e.Auth->Id;
    return key;
  }
  std::string key = "ip:";
  key += server::clientNetworkOf(e.RealIP());
  return key;
}

std::string requestClientOf(const core::RequestEvent& e) {
  // Tested first, because a superuser's auth record would otherwise yield an ordinary client key.
  if (e.HasSuperuserAuth()) return {};
  return searchClientOf(e);
}

}  // namespace qs::apis
