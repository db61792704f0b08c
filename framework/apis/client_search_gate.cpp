#include "framework/apis/client_search_gate.h"

#include <algorithm>
#include <utility>

#include "framework/core/app_store_object.h"
#include "framework/tools/osutils/usable_cores.h"

namespace qs::apis {

namespace {

constexpr std::string_view kClientSearchGateStoreKey = "@qsClientSearchGate";


}  // namespace

ClientSearchGate::ClientSearchGate(int perClient) : perClient_(std::max(1, perClient)) {}

ClientSearchGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->release(client_);
}

ClientSearchGate::Slot& ClientSearchGate::Slot::operator=(Slot&& other) noexcept {
  if (this == &other) return *this;
  if (gate_ != nullptr) gate_->release(client_);
  gate_ = std::exchange(other.gate_, nullptr);
  client_ = std::move(other.client_);
  return *this;
}

ClientSearchGate::Slot ClientSearchGate::Acquire(const std::string& client, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const auto hasRoom = [&] {
    auto it = running_.find(client);
    return it == running_.end() || it->second < perClient_;
  };
  if (!freed_.wait_for(lock, wait, hasRoom)) return Slot();
  ++running_[client];
  return Slot(this, client);
}

int ClientSearchGate::Running(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = running_.find(client);
  return it == running_.end() ? 0 : it->second;
}

void ClientSearchGate::release(const std::string& client) {
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(client);
    if (it == running_.end()) return;
    if (--it->second <= 0) running_.erase(it);
  }
  freed_.notify_all();
}

int clientSearchPlaces(int cores) {
  // The read pool has twice the cores (at least four) connections and one
  // search takes two of them: a client gets a quarter of the searches the
  // pool runs at once, so that one client holds at most half of it.
  const int pool = std::max(4, 2 * std::max(cores, 1));
  return std::max(1, pool / 4);
}

std::shared_ptr<ClientSearchGate> clientSearchGate(core::App& app) {
  auto gate = core::AppStoreObject<ClientSearchGate>(app, kClientSearchGateStoreKey, [] {
    return std::make_shared<ClientSearchGate>(clientSearchPlaces(osutils::UsableCores()));
  });
  if (gate) return gate;
  static auto fallback = std::make_shared<ClientSearchGate>(clientSearchPlaces(osutils::UsableCores()));
  return fallback;
}

}  // namespace qs::apis
