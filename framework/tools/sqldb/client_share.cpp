#include "framework/tools/sqldb/client_share.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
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

double ClientShare::usedNow(const Use& use, Clock::time_point now) {
  // Holds still going count once they have gone on past a client's
  // longest wait (a statement that runs for minutes weighs before it
  // ends); shorter ones only when they end, measured as they should be
  // (their wall-clock time so far includes every wait for a core).
  double inFlight = 0;
  for (const Clock::time_point since : use.heldSince) inFlight += std::max(0.0, msOf(now - since - kClientWait));
  return use.ms + inFlight;
}

bool ClientShare::heavy(Use& use, Clock::time_point now) {
  const double used = usedNow(use, now);
  return used > static_cast<double>(kLightUse.count()) && kNearTheMost * used >= weightedMeanUse(now);
}

void ClientShare::decayTotals(Clock::time_point now) {
  if (now <= totalsAt_) return;
  if (totalsAt_ != Clock::time_point{}) {
    const double halves = msOf(now - totalsAt_) / static_cast<double>(kHalfLife.count());
    useSum_ *= std::exp2(-halves);
    useSquares_ *= std::exp2(-2 * halves);
    useTimesHold_ *= std::exp2(-halves);
  }
  totalsAt_ = now;
}

double ClientShare::weightedMeanUse(Clock::time_point now) {
  decayTotals(now);
  return useSum_ > 0 ? useSquares_ / useSum_ : 0;
}

double ClientShare::weightedTypicalHold(Clock::time_point now) {
  decayTotals(now);
  return useSum_ > 0 ? useTimesHold_ / useSum_ : 0;
}

void ClientShare::countUse(const Use& use, double before, double typicalBefore, Clock::time_point now) {
  decayTotals(now);
  useTimesHold_ = std::max(0.0, useTimesHold_ + use.ms * use.typicalHoldMs - before * typicalBefore);
  useSum_ = std::max(0.0, useSum_ + use.ms - before);
  useSquares_ = std::max(0.0, useSquares_ + use.ms * use.ms - before * before);
}

double ClientShare::useOf(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client) return -1;
  return usedNow(useEntry(*client, now), now);
}

double ClientShare::turnOf(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client) return -1;
  const Use& use = useEntry(*client, now);
  const double used = usedNow(use, now);
  return use.known ? used : std::max(used, static_cast<double>(kLightUse.count()));
}

bool ClientShare::mayTake(const std::shared_ptr<const std::string>& client, Clock::time_point now, int free) {
  if (!client || share_ <= 0) return true;
  Use& use = useEntry(*client, now);
  if (use.held >= share_) return false;
  if (restricted(use, now)) return restrictedHeld(now) < share_;
  // A client new to the pool may take a connection of the reserve (a new
  // user served while known clients flood), but while another new client
  // holds one, it takes the last one only if the share has room: a flood
  // of new clients, each one long statement, would otherwise hold every
  // connection until their statements end, and keep the clients known to
  // use little out for that long.
  if (!use.known && free < 2 && newHeld() > 0 && restrictedHeld(now) >= share_) return false;
  // The last free connection goes to a client that holds none while others
  // hold the rest: a client's further statement (a list's count beside its
  // page) waits for the next one given back, which goes to the client that
  // used least, where taking the last would leave none for anyone else
  // until one of its statements ends (a user's two views at once, each
  // held long by a costly rule, take the last two).
  if (free < 2 && use.held > 0 && holding_.size() > 1) return false;
  return true;
}

bool ClientShare::mayWait(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client || waiting_ <= 0) return true;
  Use& use = useEntry(*client, now);
  // A light client's statements wait as they come (a page loading its
  // lists at once); a restricted one's only up to the bounds, so that the
  // threads waiting for a busy pool are mostly not theirs.
  if (!restricted(use, now)) return true;
  // One new to the pool that holds a connection has shown nothing of what
  // it uses yet: its further statements (a list's count beside its page)
  // wait as a light client's do, up to a bound of their own, and are not
  // refused because known heavy clients wait.
  if (!use.known) return use.waiting < 2 * waiting_;
  // One kept out only for what it used, its statements short: its
  // statements wait as they come, up to a bound of their own (a waiting
  // statement holds no handler thread); the bounds in time and in all
  // are for clients whose statements are long.
  if (!longHolds(use, now)) return use.waiting < 2 * waiting_;
  return use.waiting < waiting_ && restrictedWaiting_ < std::max(share_, waiting_);
}

ClientShare::Hold ClientShare::take(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  Hold hold{client, now};
  // In a pool of two or more, the server's own statements and those of
  // clients that may take a connection beyond the bound are the short
  // ones; every other client's statement gives way to them.
  const bool shared = connections_ >= 2;
  if (!client) {
    hold.shortStatement = shared;
    return hold;
  }
  Use& use = useEntry(*client, now);
  hold.shortStatement = shared && runsShort(use, now);
  hold.givesWay = shared && !hold.shortStatement;
  if (use.held++ == 0) holding_.push_back(&use);
  use.heldSince.insert(std::upper_bound(use.heldSince.begin(), use.heldSince.end(), now), now);
  return hold;
}

namespace {

// How long the calling thread has waited for a core so far, in
// nanoseconds (the scheduler's own count, the second figure of the
// thread's schedstat); -1 when the system does not tell. The file stays
// open for the thread's life: a read of it is one system call.
int64_t runWaitNs() {
  struct File {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local File file;
  if (file.fd < 0) return -1;
  char buf[96];
  const ssize_t n = ::pread(file.fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* end = nullptr;
  (void)std::strtoll(buf, &end, 10);  // the time on a core
  if (end == buf) return -1;
  char* waitEnd = nullptr;
  const long long wait = std::strtoll(end, &waitEnd, 10);
  if (waitEnd == end || wait < 0) return -1;
  return wait;
}

}  // namespace

void ClientShare::Hold::stamp() {
  if (!client) return;
  runWaitSinceNs = runWaitNs();
  stampedAt = Clock::now();
  thread = std::this_thread::get_id();
}

ClientShare::Clock::duration ClientShare::Hold::took(Clock::time_point now) const {
  const Clock::duration wall = now - since;
  if (runWaitSinceNs < 0 || thread != std::this_thread::get_id()) return wall;
  const int64_t waitNow = runWaitNs();
  if (waitNow < runWaitSinceNs) return wall;
  const Clock::duration used = (now - stampedAt) - std::chrono::nanoseconds(waitNow - runWaitSinceNs);
  return std::clamp<Clock::duration>(used, Clock::duration::zero(), wall);
}

void ClientShare::giveBack(const Hold& hold, Clock::time_point now, Clock::duration tookTime) {
  if (!hold.client) return;
  auto it = uses_.find(*hold.client);
  if (it == uses_.end()) return;
  Use& use = it->second;
  decay(use, now);
  --use.held;
  if (auto since = std::find(use.heldSince.begin(), use.heldSince.end(), hold.since); since != use.heldSince.end()) {
    use.heldSince.erase(since);
  }
  // Counted from when it was taken, decayed only from now on: a long hold
  // weighs what it took.
  const double took = msOf(tookTime);
  const double before = use.ms;
  const double typicalBefore = use.typicalHoldMs;
  use.ms += took;
  // Half from the last hold: a client whose one statement was long and
  // whose next ones are short counts as short again after a few.
  use.typicalHoldMs = use.known ? 0.5 * use.typicalHoldMs + 0.5 * took : took;
  countUse(use, before, typicalBefore, now);
  use.known = true;
  if (use.held == 0) {
    use.heldSince.clear();
    std::erase(holding_, &use);
  }
}

int ClientShare::newHeld() const {
  int held = 0;
  for (const Use* use : holding_) {
    if (!use->known) held += use->held;
  }
  return held;
}

int ClientShare::restrictedHeld(Clock::time_point now) {
  int held = 0;
  for (Use* use : holding_) {
    if (restricted(*use, now)) held += use->held;
  }
  return held;
}

int ClientShare::roomBeyond(Clock::time_point now) {
  if (connections_ < 2) return 0;
  int held = 0;
  for (Use* use : holding_) {
    if (restricted(*use, now)) {
      held += use->held;
      continue;
    }
    for (const Clock::time_point since : use->heldSince) {
      if (now - since > kShortHold) ++held;
    }
  }
  return std::clamp(held - share_, 0, connections_);
}

bool ClientShare::mayTakeBeyond(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client) return true;
  if (connections_ < 2) return false;
  return runsShort(useEntry(*client, now), now);
}

bool ClientShare::runsShort(Use& use, Clock::time_point now) {
  // Known to run short statements, and none of its own holds long now
  // (those are what keeps the others waiting).
  if (!use.known || use.typicalHoldMs > static_cast<double>(kShortHold.count()) || restricted(use, now)) return false;
  return use.heldSince.empty() || now - use.heldSince.front() <= kShortHold;
}

bool ClientShare::waitBegins(const std::shared_ptr<const std::string>& client, Clock::time_point now) {
  if (!client) return false;
  Use& use = useEntry(*client, now);
  ++use.waiting;
  const bool isRestricted = use.known && longHolds(use, now);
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
      const double before = use.ms;
      use.ms = 0;
      countUse(use, before, use.typicalHoldMs, now);
      it = uses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qs::sqldb
