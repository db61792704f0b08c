// The delivery engine: one loop thread scans for due rows and claims them
// with a lease, four workers send them, one row per subscription at a
// time; every outcome is a conditional write on the row, so whatever moved
// the row meanwhile (a recovery, a pause, a finalisation) wins.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/envelope.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/outbox.h"
#include "internal/appwebhook/recovery.h"
#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/subscriptions.h"
#include "internal/appwebhook/transport.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

namespace {

// One loop thread turns due rows into work and the workers turn work into recorded outcomes.
// processDue() reserves a subscription in inflight_, claims its earliest due row in the database
// and puts it on work_; a worker takes it from there through nextWork(), and deliverClaimed()
// reloads, checks, signs, sends and records it. The reservation travels with the row, so whoever
// drops or finishes the row has to call endSubscription(), or that subscription gets no further
// deliveries. work_, the token bucket and the wake state each have their own mutex, while claims
// and releases are guarded by the row's stored status.
constexpr int kWorkers = 4;
constexpr size_t kWorkCapacity = 8;
constexpr auto kTick = std::chrono::seconds(5);
constexpr auto kMinPassGap = std::chrono::milliseconds(20);
constexpr auto kLease = std::chrono::seconds(60);
constexpr double kBucketSize = 100;
constexpr double kRefillPerSecond = 10;
constexpr int64_t kMaxAttempts = 8;

std::string nowText() { return qs::types::NowDateTime().String(); }
std::string inText(std::chrono::nanoseconds d) { return qs::types::NowDateTime().Add(d).String(); }

// The argument counts attempts already made, the failed one included, because deliverClaimed()
// increments it before finishFailure() asks. The first failure therefore waits one minute and the
// fifth eight hours; the sixth and seventh wait a day, and the eighth never gets here because
// kMaxAttempts ends the row first.
std::chrono::nanoseconds baseDelay(int64_t attempts) {
  using namespace std::chrono;
  if (attempts <= 1) return minutes(1);
  switch (attempts) {
    case 2: return minutes(5);
    case 3: return minutes(30);
    case 4: return hours(2);
    case 5: return hours(8);
    default: return hours(24);
  }
}

// A failed write is logged and not returned, so callers carry on as if the row were done with.
void persistOrWarn(qs::core::App& app, const DeliveryRow& row, const char* warning) {
  if (auto st = persistClaimedDeliveryResult(app, row); !st) {
    app.Logger().Warn(warning, {{"delivery", row.deliveryId}, {"err", st.error()}});
  }
}

// A paused row is outside the statuses the scan in processDue() selects, so it stays put until
// something else changes its status. The attempt count is left alone.
void pauseDelivery(qs::core::App& app, DeliveryRow& row, std::string reason) {
  row.status = "paused";
  row.lastError = std::move(reason);
  row.nextAttemptAt.clear();
  row.leaseUntil.clear();
  persistOrWarn(app, row, "appwebhook: paused delivery write failed");
}

// Puts the row back in the queue without touching attempts, so waiting for maintenance or for the
// rate budget does not use up one of the kMaxAttempts tries.
void deferRow(qs::core::App& app, DeliveryRow& row, const char* message, std::chrono::nanoseconds delay,
              const char* warning) {
  row.status = "retrying";
  row.lastError = message;
  row.nextAttemptAt = inText(delay);
  row.leaseUntil.clear();
  persistOrWarn(app, row, warning);
}

void finishFailure(qs::core::App& app, DeliveryRow& row, int status, std::string body, std::string message,
                   std::chrono::nanoseconds retryAfter) {
  row.responseStatus = status;
  row.responseBody = std::move(body);
  row.lastError = std::move(message);
  row.leaseUntil.clear();
  // A negative retryAfter ends the row at once, whatever its attempt count.
  if (row.attempts >= kMaxAttempts || retryAfter < std::chrono::nanoseconds(0)) {
    row.status = "dead";
    row.nextAttemptAt.clear();
  } else {
    row.status = "retrying";
    // The receiver can lengthen the wait but not shorten it, and a day is the ceiling. After the
    // second attempt a retryAfter of ten minutes beats the base five, one of 60 seconds still
    // gives five minutes, and one of 48 hours is cut to 24.
    const auto delay = std::min<std::chrono::nanoseconds>(std::max(baseDelay(row.attempts), retryAfter),
                                                          std::chrono::hours(24));
    row.nextAttemptAt = inText(delay);
  }
  persistOrWarn(app, row, "appwebhook: delivery failure write failed");
}

// Why the subscription cannot take the row, or "".
std::string pauseReason(const std::optional<Subscription>& s, const DeliveryRow& row) {
  if (!s) return "Subscription no longer exists; awaiting generation finalization.";
  // The row carries the record id and spec hash of the subscription it belongs to. A subscription
  // with the same id but another record or spec must not receive it.
  if (s->RecordID != row.subscriptionRecordId || s->SpecHash != row.subscriptionSpecHash) {
    return "Subscription configuration changed; awaiting generation finalization.";
  }
  if (!s->Enabled) return "Subscription is disabled.";
  if (!s->Invalid.empty()) return "Subscription is invalid: " + s->Invalid;
  if (s->Secret.empty()) return "Signing secret is not configured.";
  // deliverClaimed() dereferences the decoded secret without a check of its own, so this test has
  // to stay ahead of the signing.
  if (!standardWebhookSecret(s->Secret)) return "Signing secret is invalid.";
  return {};
}

// Undoes a claim that was never sent: the row is due again at once and its attempts stay as they
// were. The status condition leaves a row alone that something else has moved since the claim.
qs::Status releaseClaim(qs::core::App& app, const DeliveryRow& row) {
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  const std::string now = nowText();
  QS_TRY(writer
             ->NewQuery("UPDATE qs_webhook_deliveries SET status = 'retrying', nextAttemptAt = {:now}, "
                        "leaseUntil = '', updated = {:now} WHERE id = {:id} AND status = 'delivering'")
             .Bind({{"now", now}, {"id", row.id}})
             .Execute());
  return qs::ok();
}

// The status condition in the UPDATE decides the claim: if the row was paused, finished or claimed
// after the scan read it, no row matches and the result is false, which is not an error. Only
// status and lease are copied back into the row in memory; deliverClaimed() reloads it before use.
qs::Result<bool> claimDelivery(qs::core::App& app, DeliveryRow& row) {
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  const std::string now = nowText();
  const std::string lease = inText(kLease);
  QS_ASSIGN_OR_RETURN(auto res, writer
                                    ->NewQuery("UPDATE qs_webhook_deliveries SET status = 'delivering', "
                                               "lastAttemptAt = {:now}, leaseUntil = {:lease}, updated = {:now} "
                                               "WHERE id = {:id} AND status IN ('pending','retrying')")
                                    .Bind({{"now", now}, {"lease", lease}, {"id", row.id}})
                                    .Execute());
  if (res.rowsAffected != 1) return false;
  row.status = "delivering";
  row.leaseUntil = lease;
  return true;
}

}  // namespace

// Returns false when the subscription already has a row queued or in a worker, and also for an
// empty id, so a row without a subscription is never claimed. Each true result needs one
// endSubscription().
bool Registrar::tryBeginSubscription(const std::string& id) {
  if (id.empty()) return false;
  std::unique_lock lock(mu_);
  return inflight_.insert(id).second;
}

void Registrar::endSubscription(const std::string& id) {
  std::unique_lock lock(mu_);
  inflight_.erase(id);
}

// The caller must hold rateMu_. Tokens are fractional: 2.5 seconds add 25, and the bucket never
// holds more than 100. A time at or before the last refill, as when another thread got the lock
// first, changes nothing.
void Registrar::refillTokens(std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - sendRefill_).count();
  if (elapsed > 0) {
    sendTokens_ = std::min(kBucketSize, sendTokens_ + elapsed * kRefillPerSecond);
    sendRefill_ = now;
  }
}

bool Registrar::takeOutboundToken(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(rateMu_);
  refillTokens(now);
  if (sendTokens_ < 1) return false;
  sendTokens_ -= 1;
  return true;
}

// Looks without taking, so workers may still empty the bucket after the scan has passed this test.
// That is why deliverClaimed() takes its own token for each send.
bool Registrar::sendBudgetLeft(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(rateMu_);
  refillTokens(now);
  return sendTokens_ >= 1;
}

// The wake is set to the same second as the deferral, otherwise the row could sit until the next
// five-second tick.
void Registrar::deferForRateLimit(qs::core::App& app, DeliveryRow& row) {
  deferRow(app, row, "App outbound webhook rate budget is temporarily exhausted.", std::chrono::seconds(1),
           "appwebhook: rate deferral failed");
  wakeAfter(std::chrono::seconds(1));
}

// Keeps just the earliest requested time. Nothing is notified here; run() reads timerAt_ when it
// next works out how long to wait.
void Registrar::wakeAfter(std::chrono::milliseconds delay) {
  std::lock_guard lock(wakeMu_);
  const auto at = std::chrono::steady_clock::now() + delay;
  if (!timerAt_ || at < *timerAt_) timerAt_ = at;
}

void Registrar::start() {
  std::call_once(startOnce_, [this] {
    std::lock_guard lock(threadMu_);
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    threads_.emplace_back([this](std::stop_token stop) { cleanupLoop(stop); });
    for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this](std::stop_token stop) { worker(stop); });
  });
}

// The flag is set before the threads are woken, so that the predicate in nextWork() and the loop
// conditions see it. The threads are moved out under threadMu_ and joined without it.
void Registrar::stop() {
  std::call_once(stopOnce_, [this] {
    stopped_.store(true);
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(threadMu_);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.request_stop();
    wakeCv_.notify_all();
    workCv_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    // All threads have been joined, so nobody adds to or takes from the queue any more. The rows
    // left in it are already marked 'delivering' in the database; releasing them makes them due at
    // once instead of leaving them under a lease nobody serves.
    std::deque<DeliveryRow> left;
    {
      std::lock_guard lock(workMu_);
      left.swap(work_);
    }
    auto app = app_.lock();
    for (const auto& row : left) {
      if (app) (void)releaseClaim(*app, row);
      endSubscription(row.subscriptionId);
    }
  });
}

void Registrar::run(std::stop_token stop) {
  if (auto app = app_.lock(); app && !migrationFenced(*app)) recoverInterrupted(*app);
  while (!stop.stop_requested() && !stopped()) {
    if (auto app = app_.lock()) processDue(*app);
    const auto lastPass = std::chrono::steady_clock::now();
    std::unique_lock lock(wakeMu_);
    // The wait ends at the tick, at an earlier timer or at a wake. A timer 100 ms ahead cuts the
    // five seconds to 100 ms.
    auto until = lastPass + kTick;
    if (timerAt_ && *timerAt_ < until) until = *timerAt_;
    wakeCv_.wait_until(lock, stop, until, [this] { return wakePending_; });
    // A busy app wakes the loop at every write: wakes closer together than
    // the gap are served by one pass, so the scan does not run per write.
    wakeCv_.wait_until(lock, stop, lastPass + kMinPassGap, [] { return false; });
    // Cleared after the gap, so wakes that came during it are absorbed, and before the lock is
    // released, so a wake during the next pass is kept for the following wait.
    wakePending_ = false;
    if (timerAt_ && *timerAt_ <= std::chrono::steady_clock::now()) timerAt_.reset();
  }
}

void Registrar::processDue(qs::core::App& app) {
  if (stopped() || migrationFenced(app)) return;
  // Runs ahead of the scan, so that a row it makes due can be picked up in this same pass. It can
  // take a while, hence the second look at the stop flag and the fence.
  recoverExpiredLeases(app);
  if (stopped() || migrationFenced(app)) return;
  // With the budget spent, claiming rows would only defer them one by one;
  // they stay queued until the budget refills.
  if (!sendBudgetLeft(std::chrono::steady_clock::now())) {
    // 1000 / 10 gives 100 ms, the time in which one token comes back.
    wakeAfter(std::chrono::milliseconds(1000 / static_cast<int>(kRefillPerSecond)));
    return;
  }
  // Counts free queue places only; rows already in a worker's hands are not part of work_.
  int64_t free = 0;
  {
    std::lock_guard lock(workMu_);
    free = static_cast<int64_t>(kWorkCapacity) - static_cast<int64_t>(work_.size());
  }
  if (free <= 0) return;
  auto db = app.DB();
  if (!db) return;
  // Each subscription offers just its earliest due row, and an empty nextAttemptAt counts as due.
  // Times are compared as text, so nextAttemptAt must be written in the form nowText() and
  // inText() produce. The four ids beyond the free places make up for candidates skipped below
  // because their subscription is busy.
  auto ids = (*db)
                 ->NewQuery(
                     "SELECT id FROM (SELECT id, nextAttemptAt, created, ROW_NUMBER() OVER (PARTITION BY "
                     "subscriptionId ORDER BY nextAttemptAt, created, id) AS rn FROM qs_webhook_deliveries WHERE "
                     "status IN ('pending','retrying') AND (COALESCE(nextAttemptAt, '') = '' OR nextAttemptAt <= "
                     "{:now})) WHERE rn = 1 ORDER BY nextAttemptAt, created, id LIMIT {:limit}")
                 .Bind({{"now", nowText()}, {"limit", free + 4}})
                 .All();
  if (!ids) {
    app.Logger().Warn("appwebhook: delivery queue scan failed", {{"err", ids.error()}});
    return;
  }
  for (const auto& r : *ids) {
    if (free <= 0 || stopped() || migrationFenced(app)) return;
    auto row = loadDeliveryRow(app, r["id"].toText());
    if (!row) continue;
    // Reserved before the claim, so a second row of the same subscription cannot be claimed while
    // one is under way. Each exit below this line that does not hand the row over must end the
    // reservation.
    if (!tryBeginSubscription(row->subscriptionId)) continue;
    if (stopped() || migrationFenced(app)) {
      endSubscription(row->subscriptionId);
      return;
    }
    auto won = claimDelivery(app, *row);
    if (!won) {
      endSubscription(row->subscriptionId);
      app.Logger().Warn("appwebhook: delivery claim failed", {{"delivery", row->deliveryId}, {"err", won.error()}});
      continue;
    }
    if (!*won) {
      endSubscription(row->subscriptionId);
      continue;
    }
    bool handed = false;
    {
      std::lock_guard lock(workMu_);
      if (!stopped() && work_.size() < kWorkCapacity) {
        work_.push_back(*row);
        handed = true;
      }
    }
    // The row was copied into the queue, not moved, so it is still usable here. The claim goes
    // back to the database before the subscription is opened again.
    if (!handed) {
      (void)releaseClaim(app, *row);
      endSubscription(row->subscriptionId);
      return;
    }
    workCv_.notify_one();
    --free;
  }
}

// Returns nullopt only when the wait ended with an empty queue, which means a stop. A row still
// queued at that point is handed out, and worker() releases it.
std::optional<DeliveryRow> Registrar::nextWork(std::stop_token stop) {
  std::unique_lock lock(workMu_);
  workCv_.wait(lock, stop, [this] { return !work_.empty() || stopped(); });
  if (work_.empty()) return std::nullopt;
  DeliveryRow row = std::move(work_.front());
  work_.pop_front();
  return row;
}

void Registrar::worker(std::stop_token stop) {
  while (!stop.stop_requested() && !stopped()) {
    auto row = nextWork(stop);
    if (!row) return;
    auto app = app_.lock();
    if (!app || stopped()) {
      if (app) (void)releaseClaim(*app, *row);
      endSubscription(row->subscriptionId);
      return;
    }
    deliverClaimed(*app, *row);
    endSubscription(row->subscriptionId);
    // Comes after endSubscription(), because a pass started earlier would still find the
    // subscription reserved and skip its next row.
    kick();
  }
}

void Registrar::deliverClaimed(qs::core::App& app, const DeliveryRow& claimed) {
  // The whole attempt holds the configuration lock for reading; every
  // write below is a direct statement, so none of them meets it again.
  auto hold = readConfig();
  // The row may have waited in the queue since the claim, so its stored state is what counts. If
  // it is no longer 'delivering', whoever moved it owns it and nothing is sent or written.
  auto fresh = loadDeliveryRow(app, claimed.id);
  if (!fresh) {
    app.Logger().Warn("appwebhook: claimed delivery refresh failed", {{"delivery", claimed.deliveryId}, {"err", fresh.error()}});
    return;
  }
  DeliveryRow row = std::move(*fresh);
  if (row.status != "delivering") return;
  if (migrationFenced(app)) {
    deferRow(app, row, "App maintenance is in progress; delivery deferred.", std::chrono::seconds(5),
             "appwebhook: maintenance deferral failed");
    return;
  }
  const auto s = subscriptionByID(row.subscriptionId);
  if (std::string reason = pauseReason(s, row); !reason.empty()) {
    pauseDelivery(app, row, std::move(reason));
    return;
  }
  // The same re-encoded text is measured, signed and sent, so the signature covers exactly the
  // bytes of the body.
  auto body = reencodeEnvelope(row.payload);
  const char* unusable = nullptr;
  if (!qs::json::valid(row.payload)) {
    unusable = "Stored delivery payload is invalid.";
  } else if (!body) {
    unusable = "Stored delivery payload could not be encoded.";
  } else if (body->size() > kMaxEnvelopeBytes) {
    unusable = "Stored delivery payload exceeds the outbound size limit.";
  }
  if (unusable) {
    // Another try would meet the same stored payload, so no retry is asked for and no attempt is
    // counted.
    finishFailure(app, row, 0, "", unusable, kNoRetry);
    return;
  }
  // Taken only after every other check, so paused, fenced or unusable rows cost no budget.
  if (!takeOutboundToken(std::chrono::steady_clock::now())) {
    deferForRateLimit(app, row);
    return;
  }
  const auto key = standardWebhookSecret(s->Secret);
  const std::string timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The signed text is id, timestamp and body joined by dots, such as evt_1.1700000000.{...}. The
  // id stays the same over all retries of the row, while the timestamp is new for each attempt.
  std::string signed_ = row.eventId;
  signed_.push_back('.');
  signed_.append(timestamp);
  signed_.push_back('.');
  signed_.append(*body);
  const HeaderPairs headers = {{"webhook-id", row.eventId},
                               {"webhook-timestamp", timestamp},
                               {"webhook-signature", "v1," + base64Std(hmac(MacAlgorithm::Sha256, *key, signed_))},
                               {"x-tavix-webhook-source", runtimeAppID(app)}};
  DeliveryResult result = sendWebhook(row.url, *body, headers);
  // Counted only once a send was tried, and stored by whichever write follows.
  row.attempts += 1;
  if (result.err || result.status < 200 || result.status > 299) {
    // Taken before the body is moved out of result.
    const std::string message = result.ErrorMessage();
    finishFailure(app, row, result.status, std::move(result.body), message, result.retryAfter);
    // finishFailure() has set row.status by now, so the subscription shows 'retrying' or 'dead'.
    writeSubscriptionResult(app, row.subscriptionRecordId, row.status, message);
    return;
  }
  row.status = "succeeded";
  row.responseStatus = result.status;
  row.responseBody = std::move(result.body);
  row.deliveredAt = nowText();
  row.nextAttemptAt.clear();
  row.leaseUntil.clear();
  row.lastError.clear();
  // When this write fails the subscription's own result is left as it was, so it does not report a
  // success the row does not show.
  if (auto st = persistClaimedDeliveryResult(app, row); !st) {
    app.Logger().Warn("appwebhook: delivery result write failed", {{"delivery", row.deliveryId}, {"err", st.error()}});
    return;
  }
  writeSubscriptionResult(app, row.subscriptionRecordId, "succeeded", "");
}

}  // namespace tavix::appwebhook
