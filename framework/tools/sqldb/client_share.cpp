#include "framework/tools/sqldb/client_share.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

namespace qs::sqldb {

namespace {

thread_local std::shared_ptr<const std::string> tCurrentClient;

// Past this many clients remembered, the ones with nothing held, waiting
// or left of their use are forgotten.
constexpr size_t kSweepAt = 4096;

double msOf(ClientShare::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

ClientScope::ClientScope(std::string client)
    : ClientScope(client.empty() ? nullptr : std::make_shared<const std::string>(std::move(client))) {}

ClientScope::ClientScope(std::shared_ptr<const std::string> client) : previous_(std::move(tCurrentClient)) {
  tCurrentClient = std::move(client);
}

ClientScope::~ClientScope() { tCurrentClient = std::move(previous_); }

std::shared_ptr<const std::string> currentClient() { return tCurrentClient; }

void ClientShare::configure(int connections, int waiting) {
  connections_ = std::max(connections, 0);
  if (connections_ <= 0) {
    share_ = 0;
  } else if (connections_ == 1) {
    share_ = 1;
  } else {
    share_ = connections_ - std::max(1, connections_ / 4);
  }
  waiting_ = waiting > 0 ? waiting : share_;
}

void ClientShare::decay(Use& use, Clock::time_point now) {
  if (now <= use.at) return;
  if (use.ms > 0) use.ms *= std::exp2(-msOf(now - use.at) / static_cast<double>(kHalfLife.count()));
  use.at = now;
}

ClientShare::Use& ClientShare::useEntry(const std::string& client, Clock::time_point now) {
  if (uses_.size() >= kSweepAt && !uses_.contains(client)) sweep(now);
  Use& use = uses_[client];
  if (use.at == Clock::time_point{}) use.at = now;
  decay(use, now);
  return use;
}

bool ClientShare::heavy(Use& use, Clock::time_point now) const {
  const double inFlight = use.held * msOf(now.time_since_epoch()) - use.heldSinceSumMs;
  return use.ms + inFlight > static_cast<double>(kLightUse.count());
}

double ClientShare::useOf(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client) return -1;
  Use& use = useEntry(*client, now);
  return use.ms + (use.held * msOf(now.time_since_epoch()) - use.heldSinceSumMs);
}

bool ClientShare::mayTake(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client || share_ <= 0) return true;
  Use& use = useEntry(*client, now);
  if (use.held >= share_) return false;
  return !restricted(use, now) || restrictedHeld(now) < share_;
}

bool ClientShare::mayWait(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client || waiting_ <= 0) return true;
  Use& use = useEntry(*client, now);
  // A light client's statements wait as they come (a page loading its
  // lists at once); a restricted one's only up to the bounds, so that the
  // threads waiting for a busy pool are mostly not theirs.
  if (!restricted(use, now)) return true;
  const int perClient = use.known ? waiting_ : 2 * waiting_;
  return use.waiting < perClient && restrictedWaiting_ < std::max(share_, waiting_);
}

ClientShare::Hold ClientShare::take(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  Hold hold{client, now};
  if (!client) return hold;
  Use& use = useEntry(*client, now);
  if (use.held++ == 0) holding_.push_back(&use);
  use.heldSinceSumMs += msOf(now.time_since_epoch());
  return hold;
}

namespace {

int64_t threadCpuNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void ClientShare::Hold::stamp() {
  if (!client) return;
  cpuSinceNs = threadCpuNs();
  thread = std::this_thread::get_id();
}

ClientShare::Clock::duration ClientShare::Hold::took(Clock::time_point now) const {
  const Clock::duration wall = now - since;
  if (cpuSinceNs < 0 || thread != std::this_thread::get_id()) return wall;
  const int64_t cpuNow = threadCpuNs();
  if (cpuNow < cpuSinceNs) return wall;
  return std::min<Clock::duration>(wall, std::chrono::nanoseconds(cpuNow - cpuSinceNs));
}

void ClientShare::giveBack(const Hold& hold, Clock::time_point now, Clock::duration tookTime) {
  if (!hold.client) return;
  auto it = uses_.find(*hold.client);
  if (it == uses_.end()) return;
  Use& use = it->second;
  decay(use, now);
  --use.held;
  use.heldSinceSumMs -= msOf(hold.since.time_since_epoch());
  // Counted from when it was taken, decayed only from now on: a long hold
  // weighs what it took.
  const double took = msOf(tookTime);
  use.ms += took;
  use.typicalHoldMs = use.known ? 0.7 * use.typicalHoldMs + 0.3 * took : took;
  use.known = true;
  if (use.held == 0) {
    use.heldSinceSumMs = 0;
    std::erase(holding_, &use);
  }
}

int ClientShare::restrictedHeld(Clock::time_point now) {
  int held = 0;
  for (Use* use : holding_) {
    if (restricted(*use, now)) held += use->held;
  }
  return held;
}

bool ClientShare::waitBegins(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client) return false;
  Use& use = useEntry(*client, now);
  ++use.waiting;
  const bool isRestricted = restricted(use, now);
  if (isRestricted) ++restrictedWaiting_;
  return isRestricted;
}

void ClientShare::waitEnds(const std::shared_ptr<const std::string>& client, bool restricted) {
  if (!client) return;
  if (restricted) --restrictedWaiting_;
  auto it = uses_.find(*client);
  if (it != uses_.end()) --it->second.waiting;
}

void ClientShare::sweep(Clock::time_point now) {
  for (auto it = uses_.begin(); it != uses_.end();) {
    Use& use = it->second;
    decay(use, now);
    if (use.held == 0 && use.waiting == 0 && use.ms < 0.5) {
      it = uses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qs::sqldb
