/*
 * Serves the password change of a signed-in user and limits how often, and how many at once, it
 * may run. The route requires a `users` login; its handler checks the body and hands the change to
 * one shared admission, which counts the attempt, takes a hash slot, runs the change and gives the
 * slot back. The change verifies the old password before it opens a transaction, and saves only if
 * the account's token key is still the same. Failures travel back as sentinels, which the handler
 * turns into HTTP answers.
 */
#include "internal/control/account.h"

#include "framework/apis/guards.h"
#include "framework/core/field_password.h"
#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/tools/router/http.h"
#include "internal/control/product_reply.h"

namespace tavix::control {

PasswordChangeAdmission::PasswordChangeAdmission(int limit, std::chrono::seconds window, size_t hashSlots, NowFunc now)
    : limit_(limit), window_(window), hashSlots_(hashSlots), now_(std::move(now)) {}

// Works on a copy of the window, so a refused attempt adds nothing to the count and takes no slot.
// With a limit of 5 and a window of 60 s, attempts from second 0 to 59 share one count and the
// sixth is refused; one at second 60 opens a new window.
bool PasswordChangeAdmission::countAttemptLocked(const std::string& accountId, bool takeSlot) {
  const auto now = now_();
  Window w = windows_[accountId];
  // A default start time marks an entry that the lookup above has just created.
  if (w.started == Clock::time_point{} || now - w.started >= window_) w = Window{now, 0};
  if (w.attempts >= limit_) return false;
  ++w.attempts;
  windows_[accountId] = w;
  if (takeSlot) ++slotsInUse_;
  // Sweeps at most once per window length. An entry goes two windows after its start, when it has
  // long expired, so no live count is lost.
  if (now - lastGC_ >= window_) {
    lastGC_ = now;
    std::erase_if(windows_, [&](const auto& item) { return now - item.second.started >= 2 * window_; });
  }
  return true;
}

bool PasswordChangeAdmission::allowAccount(const std::string& accountId) {
  std::lock_guard lock(mu_);
  return countAttemptLocked(accountId, false);
}

qs::Status PasswordChangeAdmission::run(const std::string& accountId, const std::function<qs::Status()>& change) {
  if (accountId.empty()) return qs::fail(ErrPasswordRateLimited);
  {
    // The slot and the attempt are taken in one step: an attempt refused
    // as busy never reached the hash, so it does not count.
    std::lock_guard lock(mu_);
    // Reads the window with find and changes nothing, so an account that has used up its attempts
    // hears that it is limited, even while the slots are taken.
    if (slotsInUse_ >= hashSlots_) {
      auto w = windows_.find(accountId);
      const bool full = w != windows_.end() && now_() - w->second.started < window_ && w->second.attempts >= limit_;
      return qs::fail(full ? ErrPasswordRateLimited : ErrPasswordBusy);
    }
    if (!countAttemptLocked(accountId, true)) return qs::fail(ErrPasswordRateLimited);
  }
  // Runs without mu_, so other accounts can be admitted or refused while this hash is computed.
  auto st = change();
  std::lock_guard lock(mu_);
  --slotsInUse_;
  return st;
}

namespace account_detail {

constexpr size_t kBodyLimit = 8192;

qs::Status changePassword(qs::core::App& app, const std::string& accountId, const std::string& oldPassword,
                          const std::string& newPassword, const PasswordCheck& check) {
  // The slow hash comparison and the new password's hash run before the
  // transaction, so the single writer is never held while they run: the
  // hash set inside is found done.
  const qs::core::PasswordWorkReuse passwordWork;
  auto loaded = app.FindRecordById("users", accountId);
  if (!loaded) return qs::fail(ErrPasswordAccountMissing);
  if (!check(**loaded, oldPassword)) return qs::fail(ErrPasswordMismatch);
  // Must be read before SetPassword, which gives the record a new token key. This copy is never
  // saved: setting its password only does the hash work ahead of the transaction.
  const std::string verifiedTokenKey = (*loaded)->TokenKey();
  (*loaded)->SetPassword(newPassword);
  return app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto account = tx.FindRecordById("users", accountId);
    if (!account) return qs::fail(ErrPasswordAccountMissing);
    // A new password or e-mail since the check gives a new token key: the
    // password just verified may no longer be the account's.
    if ((*account)->TokenKey() != verifiedTokenKey) return qs::fail(ErrPasswordAccountChanged);
    (*account)->SetPassword(newPassword);
    (*account)->IgnoreUnchangedFields(true);
    return tx.Save(*account);
  });
}

qs::Status handleChangePassword(const std::shared_ptr<PasswordChangeAdmission>& admission, qs::core::RequestEvent& e) {
  auto body = readStrictBody(e, kBodyLimit, {"oldPassword", "newPassword"});
  if (body.fault == BodyFault::kTooLarge) {
    return writeProductError(e, 413, "request-too-large", "Password-change request is too large.");
  }
  std::string oldPassword, newPassword;
  if (body.fault != BodyFault::kNone || !readTextMember(body.values, "oldPassword", oldPassword) ||
      !readTextMember(body.values, "newPassword", newPassword)) {
    return writeProductError(e, 400, "bad-request", "could not read request");
  }
  // The length checks come before the admission, so a body refused here uses up neither an attempt
  // nor a slot.
  if (oldPassword.empty() || oldPassword.size() > 72) {
    return writeProductError(e, 400, "bad-request", "Current password is required and must be at most 72 bytes.");
  }
  if (newPassword.size() < 8 || newPassword.size() > 72) {
    return writeProductError(e, 400, "weak-password",
                             "New password must be at least 8 characters and at most 72 bytes.");
  }
  // Without a signed-in record the id stays empty, and the admission refuses it before the change
  // runs.
  const std::string accountId = e.Auth ? e.Auth->Id : std::string();
  auto st = admission->run(accountId, [&] {
    return changePassword(*e.App, accountId, oldPassword, newPassword,
                          [](const qs::core::Record& account, std::string_view password) {
                            return account.ValidatePassword(password);
                          });
  });
  if (st) return e.JSON(200, qs::Any(qs::Any::Map{{"ok", qs::Any(true)}}));
  const auto& err = st.error();
  if (qs::is(err, ErrPasswordRateLimited)) {
    e.Response->ResponseHeader().Set("Retry-After", "60");
    return writeProductError(e, 429, "rate-limited", "Too many password-change attempts; try again later.");
  }
  if (qs::is(err, ErrPasswordBusy)) {
    e.Response->ResponseHeader().Set("Retry-After", "1");
    return writeProductError(e, 429, "rate-limited", "Password verification is busy; try again shortly.");
  }
  if (qs::is(err, ErrPasswordMismatch)) {
    return writeProductError(e, 400, "wrong-password", "Your current password is incorrect.");
  }
  if (qs::is(err, ErrPasswordAccountMissing)) return writeProductError(e, 500, "server-error", "account not found");
  // Also reached by ErrPasswordAccountChanged, whose text asks the user to try again.
  return writeProductError(e, 400, "save-failed", err.message());
}

}  // namespace account_detail

void registerAccount(qs::core::App& app) {
  // Five attempts per account in 60 s and four changes at once. The handlers share this one object
  // through the captured pointer, which also keeps it alive.
  auto admission = std::make_shared<PasswordChangeAdmission>(5, std::chrono::seconds(60), 4);
  app.OnServe().BindFunc([admission](qs::core::ServeEvent& e) -> qs::Status {
    e.Router
        ->POST("/api/tavix/account/change-password",
               [admission](qs::core::RequestEvent& re) { return account_detail::handleChangePassword(admission, re); })
        .Bind(qs::apis::RequireAuth({"users"}));
    return e.Next();
  });
}

}  // namespace tavix::control
