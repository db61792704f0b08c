/*
 * Keeps one timer thread for delayed work, guards mails through app-store keys, and settles what a
 * proof of an address does to a record's password. Delays go through runAfter into the TimerQueue,
 * where the timed store functions queue their removals. Mails take another path: fireAfterCommit
 * hands them to the background sender, directly or from the transaction's completion.
 * markAddressProven and notePasswordAtProof serve the proof itself; the completions from
 * settleProvenAddress and settleShownPassword later act on the mark it left, looking first without
 * a transaction and reading the record again inside one.
 */
#include "framework/apis/record_auth_verification_detail.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "framework/apis/response_helpers.h"
#include "framework/core/base_app.h"
#include "framework/core/external_auth.h"
#include "framework/core/unproven_password.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/mailer/background_sender.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis::authflows_detail {

// One thread for every pending timer of the process: a timer waiting its
// minutes out costs an entry here, not a thread of the background pool.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void add(Clock::time_point due, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      // Started under the lock, so two first callers cannot both start it; the new thread blocks
      // on mu_ until this entry is in.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
      pending_.emplace(due, std::move(fn));
    }
    wake_.notify_all();
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        wake_.wait(lock, stop, [this] { return !pending_.empty(); });
        continue;
      }
      const auto due = pending_.begin()->first;
      if (Clock::now() < due) {
        // Sleeps until `due`, a stop, or an earlier timer at the front: with one due in 120 s,
        // adding one due in 50 ms ends the wait and the loop starts over with the new front, while
        // adding a later one lets it sleep on.
        wake_.wait_until(lock, stop, due, [this, due] { return !pending_.empty() && pending_.begin()->first < due; });
        continue;
      }
      // Taken out of the map before the lock is released, so `fn` runs without mu_ and may itself
      // call add, which would deadlock under the lock.
      auto fn = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      lock.unlock();
      try {
        fn();
      } catch (...) {  // a timer never takes the others down
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, std::function<void()>> pending_;  // guarded by mu_
  // Declared last and so destroyed first: its destructor requests the stop and joins while the
  // mutex, the condition and the map still exist.
  std::jthread thread_;                                              // started on first use; guarded by mu_
};

TimerQueue& timers() {
  static TimerQueue queue;
  return queue;
}

Status bindBodyForm(core::RequestEvent& e, router::BindDestination& form) {
  if (auto st = e.BindBody(form); !st) {
    return fail(firstApiError({st.error(), e.BadRequestError(kLoadFailedMessage, st.error())}));
  }
  return ok();
}

Error invalidForm(const core::RequestEvent& e, const Error& err, std::string_view message) {
  return firstApiError({err, e.BadRequestError(message, err)});
}

void EmailForm::DescribeFields(router::FormFields& f) { f.Field("email", "", Email); }

Status EmailForm::validate() const {
  validation::Errors errs;
  validation::setIf(errs, "email", validation::firstFailure({
                                       [&] { return validation::required(Any(Email)); },
                                       [&] { return validation::length(Any(Email), 1, kMaxEmailBytes); },
                                       [&] { return validation::isEmail(Any(Email)); },
                                   }));
  return validation::toStatus(errs);
}

core::AppPtr rootApp(const core::AppPtr& app) {
  if (auto tx = app->TxInfo()) {
    if (auto parent = tx->parent()) return parent;
  }
  return app;
}

void fireAfterCommit(const core::AppPtr& app, std::function<void(const core::AppPtr& root)> fn) {
  core::AppPtr root = rootApp(app);
  // Mutable because `fn` is moved out by the call, so `start` can run only once. The shared
  // pointer to the root keeps the app alive until the mail has been handled.
  auto start = [root, fn = std::move(fn)]() mutable {
    auto queued = mailer::BackgroundMail().Submit([root, fn = std::move(fn)] { fn(root); });
    if (!queued) root->Logger().Error("Failed to send an email", {{"error", queued.error()}});
  };
  if (auto tx = app->TxInfo()) {
    // The callback answers ok either way: neither a rollback nor a mail that found no room becomes
    // an error here.
    tx->OnComplete([start = std::move(start)](const std::optional<Error>& txErr) mutable -> Status {
      if (!txErr) start();
      return ok();
    });
    return;
  }
  start();
}

void putTimedStoreValue(const core::AppPtr& app, const std::string& key, Any value, std::chrono::milliseconds ttl) {
  core::AppPtr root = rootApp(app);
  root->Store().Set(key, std::move(value));
  // Removes by key alone, whatever value is there by then, unlike releaseTimedStoreKey; a second
  // put does not extend the first one's time.
  runAfter(ttl, [weak = std::weak_ptr<core::App>(root), key] {
    if (auto alive = weak.lock()) alive->Store().Remove(key);
  });
}

std::optional<int64_t> claimTimedStoreKey(const core::AppPtr& app, const std::string& key,
                                          std::chrono::milliseconds ttl) {
  // Every claim holds a value of its own, so that its timer (or its
  // release) never removes a later claim's key.
  static std::atomic<int64_t> lastToken{0};
  const int64_t token = ++lastToken;
  core::AppPtr root = rootApp(app);
  // Say claim 7 is made at 0 s with a ttl of 120 s, a confirmation removes the key at 30 s and
  // claim 8 takes it at 40 s: the timer of 7 fires at 120 s, finds 8 and leaves it until 160 s.
  if (!root->Store().SetIfAbsent(key, Any(token))) return std::nullopt;
  runAfter(ttl, [weak = std::weak_ptr<core::App>(root), key, token] {
    if (auto alive = weak.lock()) releaseTimedStoreKey(alive, key, token);
  });
  return token;
}

void releaseTimedStoreKey(const core::AppPtr& app, const std::string& key, int64_t token) {
  (void)rootApp(app)->Store().RemoveIf(key,
                                       [token](const Any& held) { return held.isInt() && held.asInt() == token; });
}

void runAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Steady time, so a change of the wall clock neither delays nor hastens a timer.
  timers().add(TimerQueue::Clock::now() + delay, std::move(fn));
}

Result<core::RecordPtr> tokenRecord(core::App& app, const core::Collection& collection, std::string_view token,
                                    std::string_view kind) {
  auto record = app.FindAuthRecordByToken(token, {std::string(kind)});
  // Every failed lookup becomes this same field error, whatever its cause.
  if (!record) return fail(validation::newError("validation_invalid_token", "Invalid or expired token."));
  if ((*record)->Collection()->Id != collection.Id) {
    return fail(validation::newError("validation_token_collection_mismatch",
                                     "The provided token is for different auth collection."));
  }
  return *record;
}

bool isSignedInRecord(const core::RequestEvent& e, const core::Record& record) {
  return e.Auth && e.Auth->Id == record.Id && e.Auth->Collection()->Id == record.Collection()->Id;
}

// Changes only the record in memory; the caller has to save it. Once saved, tokens signed with the
// old key stop working, the verification link's included.
void markAddressProven(core::Record& record) {
  record.SetVerified(true);
  record.RefreshTokenKey();
}

Status notePasswordAtProof(core::App& tx, const core::Record& record, bool shown) {
  if (shown) return core::ForgetUnprovenPassword(tx, record);
  return core::MarkPasswordUnproven(tx, record);
}

namespace {

// The record as stored now, read in the completing transaction, so the
// save writes the stored columns and not the ones read before.
Result<core::RecordPtr> storedCopy(core::App& tx, const core::Record& record) {
  return tx.FindRecordById(record.Collection(), record.Id);
}

// Whether the stored record has a password that a completing sign-in
// must settle; read before any write transaction is opened, so the usual
// sign-in (a proven record, nothing to settle) holds no writer.
Result<bool> passwordToSettle(core::App& app, const core::Record& record, bool shown) {
  QS_ASSIGN_OR_RETURN(auto stored, storedCopy(app, record));
  if (shown && !stored->Verified()) return false;  // unverified stays unproven all the same
  return core::PasswordUnproven(app, *stored);
}

}  // namespace

apis::SignInCompletion settleProvenAddress(bool signedInAsRecord, std::string provider, std::string providerId) {
  // An empty RecordPtr as the result means the record passed in still stands; otherwise the
  // returned copy, with its newer token key, takes its place.
  return [signedInAsRecord, provider = std::move(provider), providerId = std::move(providerId)](
             core::App& app, const core::RecordPtr& record, std::string_view firstFactor) -> Result<core::RecordPtr> {
    const bool shown = signedInAsRecord || firstFactor == kAuthMethodPassword;
    QS_ASSIGN_OR_RETURN(const bool settle, passwordToSettle(app, *record, shown));
    if (!settle) return core::RecordPtr();
    core::RecordPtr settled;
    QS_TRY(app.RunInTransaction([&](core::App& tx) -> Status {
      // Read again, since another sign-in may have settled the record after the check above, which
      // ran outside this transaction.
      QS_ASSIGN_OR_RETURN(auto stored, storedCopy(tx, *record));
      if (shown) return core::ForgetUnprovenPassword(tx, *stored);  // shown together with the proof
      QS_ASSIGN_OR_RETURN(const bool unproven, core::PasswordUnproven(tx, *stored));
      if (!unproven) {
        // A sign-in beside this one settled it first: the token is made
        // from the key it left.
        if (stored->TokenKey() != record->TokenKey()) settled = std::move(stored);
        return ok();
      }
      stored->SetRandomPassword();  // renews the token key too
      QS_TRY(tx.Save(stored));
      QS_TRY(core::ForgetUnprovenPassword(tx, *stored));
      QS_ASSIGN_OR_RETURN(auto links, tx.FindAllExternalAuthsByRecord(*stored));
      for (const auto& link : links) {
        // Both parts must match for a link to stay: a sign-in through `a`/`1` keeps that link and
        // deletes `b`/`2` as well as `a`/`2`.
        if (link->Provider() == provider && link->ProviderId() == providerId) continue;
        QS_TRY(tx.Delete(link));
      }
      settled = std::move(stored);
      return ok();
    }));
    return settled;
  };
}

apis::SignInCompletion settleShownPassword() {
  return [](core::App& app, const core::RecordPtr& record, std::string_view firstFactor) -> Result<core::RecordPtr> {
    // Only a second factor after a code or a provider can show anything.
    if (firstFactor.empty() || firstFactor == kAuthMethodPassword) return core::RecordPtr();
    QS_ASSIGN_OR_RETURN(const bool settle, passwordToSettle(app, *record, true));
    if (!settle) return core::RecordPtr();
    QS_TRY(app.RunInTransaction([&](core::App& tx) -> Status {
      QS_ASSIGN_OR_RETURN(auto stored, storedCopy(tx, *record));
      return core::ForgetUnprovenPassword(tx, *stored);
    }));
    // The password and the token key are unchanged, so the caller's record still serves.
    return core::RecordPtr();
  };
}

std::string unverifiedClaimText(std::string_view token, std::string_view claim) {
  // Nothing here checks the signature, so the text must not decide access on its own. A null claim
  // reads the same as an absent one.
  const auto claims = security::ParseUnverifiedJWT(token).claims;
  auto it = claims.find(std::string(claim));
  if (it == claims.end() || it->second.isNull()) return "";
  return cast::ToString(it->second);
}

}  // namespace qs::apis::authflows_detail
