// Billing-safe account deletion in three transactions: begin (checks and a
// 300-second hold), finalize (the checks again under the hold, the
// authorisation the database trigger asks for, the delete), and the
// clean-up of this request's own hold after any refusal.

#include "internal/control/account_deletion.h"

#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/app_slots.h"
#include "internal/control/billing.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/product_reply.h"
#include "internal/control/rfc3339.h"

namespace tavix::control {

namespace deletion_detail {

using qs::sqldb::Value;

// Also the time the Stripe check may take: finalize refuses once the hold is no longer active.
constexpr auto kHold = std::chrono::seconds(300);
constexpr auto kCheckoutGrace = std::chrono::seconds(300);

// ErrHold has two meanings. From begin it says that another deletion holds the account, which the
// handler answers with 409; from finalize it says that this request's hold has run out or been
// replaced, which writeFailure answers with 502.
inline constexpr qs::Sentinel ErrOperator{"control operator is protected"};
inline constexpr qs::Sentinel ErrCheckout{"billing Checkout is active"};
inline constexpr qs::Sentinel ErrHold{"billing deletion is active"};
inline constexpr qs::Sentinel ErrSubscription{"nonterminal Stripe subscription exists"};
inline constexpr qs::Sentinel ErrApps{"account still owns app placements"};

// An unset JSON field (no text, or null) reads as null.
bool unsetJSON(const qs::core::Record& account, std::string_view field) {
  const std::string raw(qs::textfmt::trimSpace(account.GetString(field)));
  return raw.empty() || raw == "null";
}

// `isNull` covers unset, null and unreadable values. A value of another kind, such as a list,
// gives an empty map with `isNull` false, so a caller that looks for a token in it finds none.
qs::Any::Map jsonObject(const qs::core::Record& account, std::string_view field, bool& isNull) {
  isNull = unsetJSON(account, field);
  if (isNull) return {};
  auto value = account.UnmarshalJSONField(field);
  if (!value || value->isNull()) {
    isNull = !value || value->isNull();
    return {};
  }
  return value->isMap() ? value->asMap() : qs::Any::Map{};
}

// A missing member and one that is not text both read as empty, so callers need a single test for
// either.
std::string text(const qs::Any::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->second.isString() ? it->second.asString() : std::string();
}

// Checks and hold share one transaction, so of two racing deletions the later one finds the
// earlier one's hold. The customer id comes from the same read and decides whether Stripe must be
// asked. A missing account's lookup error passes through unchanged, for the handler's 404.
qs::Result<BillingDeletionHold> beginBillingAccountDeletion(qs::core::App& app, const std::string& id, Clock::time_point start,
                                             std::string& customer) {
  BillingDeletionHold hold;
  QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", id));
    if (account->GetString("role") == "admin") return qs::fail(ErrOperator);
    if (checkoutAttemptBlocksDeletion(*account, start)) return qs::fail(ErrCheckout);
    if (activeBillingDeletion(*account, start).active) return qs::fail(ErrHold);
    QS_ASSIGN_OR_RETURN(hold.token, newLeaseToken());
    // The start is cut to whole seconds first: a start at 12:00:00.7 gives a hold until 12:05:00.
    hold.pendingUntil = formatRfc3339(std::chrono::floor<std::chrono::seconds>(start) + kHold);
    customer = account->GetString("stripeCustomerId");
    account->Set("billingDeletionAttempt",
                 qs::Any(qs::Any::Map{{"pendingUntil", qs::Any(hold.pendingUntil)}, {"token", qs::Any(hold.token)}}));
    return saveChangedColumns(tx, account);
  }));
  return hold;
}

// Repeats begin's checkout check and adds those for subscriptions and placements, because the
// account may have changed while Stripe was being read.
qs::Status finalizeBillingAccountDeletion(qs::core::App& app, const std::string& id, const BillingDeletionHold& hold) {
  return app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    // Read afresh instead of reusing the request's start, since the Stripe calls may have used up
    // the hold.
    const auto now = Clock::now();
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", id));
    const BillingDeletionHold current = activeBillingDeletion(*account, now);
    // The token matters as well as the active state: after this hold expired, another request may
    // have placed its own.
    if (!current.active || current.token != hold.token) return qs::fail(ErrHold);
    if (checkoutAttemptBlocksDeletion(*account, now)) return qs::fail(ErrCheckout);
    QS_ASSIGN_OR_RETURN(bool subscribed, accountHasAnyNonterminalStripeSubscription(tx, id));
    if (subscribed) return qs::fail(ErrSubscription);
    QS_ASSIGN_OR_RETURN(auto placements, tx.FindCachedCollectionByNameOrId("placements"));
    // One record is enough to refuse, hence the limit of 1. Reserved and aborting placements count
    // too; only retired ones do not.
    QS_ASSIGN_OR_RETURN(auto owned, tx.FindRecordsByFilter(placements, "owner = {:owner} && status != 'retired'", "", 1,
                                                           0, {{{"owner", Value(id)}}}));
    if (!owned.empty()) return qs::fail(ErrApps);
    // Saved before the delete so that the trigger finds it in the row. Both are in one
    // transaction, so a failed delete also takes the authorisation back.
    account->Set("billingDeletionAuthorization", hold.token);
    QS_TRY(saveChangedColumns(tx, account));
    return tx.Delete(account);
  });
}

// Removes this request's hold; a hold another request put in its place
// stays. Its own failures are not reported.
void clearBillingAccountDeletion(qs::core::App& app, const std::string& id, const std::string& token) {
  (void)app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", id));
    bool isNull = false;
    const auto attempt = jsonObject(*account, "billingDeletionAttempt", isNull);
    // Ends without a write when the hold is already gone or carries another token.
    if (isNull || text(attempt, "token") != token) return qs::ok();
    account->Set("billingDeletionAttempt", qs::Any());
    return saveChangedColumns(tx, account);
  });
}

qs::Status writeFailure(qs::core::RequestEvent& e, const qs::Error& err) {
  if (qs::is(err, ErrCheckout)) {
    return writeProductError(e, 409, "builder-checkout-active",
                             "finish or expire the active Stripe Checkout before deleting this builder");
  }
  if (qs::is(err, ErrSubscription)) {
    return writeProductError(e, 409, "builder-has-subscription",
                             "cancel all Stripe subscriptions before deleting this builder");
  }
  if (qs::is(err, ErrApps)) {
    return writeProductError(e, 409, "builder-has-apps",
                             "delete or reassign all app placements before deleting this builder");
  }
  return writeProductError(e, 502, "billing-deletion-failed", err.message());
}

}  // namespace deletion_detail

// Reads the reservation strictly: content that cannot be understood blocks the deletion, because a
// purchase may still be open behind it. Only an unset or null field means that there is no
// checkout.
bool checkoutAttemptBlocksDeletion(const qs::core::Record& account, Clock::time_point now) {
  if (deletion_detail::unsetJSON(account, "stripeCheckoutAttempt")) return false;
  auto value = account.UnmarshalJSONField("stripeCheckoutAttempt");
  if (!value) return true;
  if (value->isNull()) return false;
  if (!value->isMap()) return true;
  const auto& m = value->asMap();
  auto until = parseRfc3339(deletion_detail::text(m, "pendingUntil"));
  auto session = m.find("sessionExpiresAt");
  const bool numeric = session != m.end() && session->second.isNumber();
  const double sessionExpires = numeric ? session->second.numberAsDouble() : 0;
  // Written as a negated comparison so that NaN counts as malformed too, which a test for `<= 0`
  // would let through.
  if (!until || deletion_detail::text(m, "token").empty() || deletion_detail::text(m, "product").empty() ||
      !(sessionExpires > 0)) {
    return true;
  }
  const double nowSeconds = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Both times must be at least 300 s past. With a hold until 12:00:00 and a session that expires
  // at 12:30:00, deletion is blocked up to 12:34:59 and possible from 12:35:00.
  return instantBefore(now - deletion_detail::kCheckoutGrace, *until) ||
         nowSeconds < sessionExpires + static_cast<double>(deletion_detail::kCheckoutGrace.count());
}

// Runs begin, the Stripe check and finalize in that order. Until begin succeeds there is no hold
// to give back, so its failures are answered directly; later ones go through `refuse`. After a
// successful delete the hold has gone with the record.
qs::Status tavixdDeleteUserBillingSafe(qs::core::RequestEvent& e, const stripeClient* stripe) {
  using namespace deletion_detail;  // NOLINT(google-build-using-namespace): function scope
  const std::string id(qs::textfmt::trimSpace(e.Request->PathValue("id")));
  const auto start = Clock::now();
  std::string customer;
  auto hold = beginBillingAccountDeletion(*e.App, id, start, customer);
  if (!hold) {
    const auto& err = hold.error();
    if (qs::is(err, qs::sqldb::ErrNoRows)) return writeProductError(e, 404, "builder-not-found", "no such builder");
    if (qs::is(err, ErrOperator)) {
      return writeProductError(e, 403, "operator-protected", "control admins cannot be deleted by tavixd");
    }
    if (qs::is(err, ErrCheckout)) return writeFailure(e, err);
    if (qs::is(err, ErrHold)) {
      return writeProductError(e, 409, "builder-deletion-active", "this builder is already being deleted");
    }
    return writeProductError(e, 502, "billing-deletion-failed", err.message());
  }
  // Every answer but success gives back this request's hold once written.
  auto refuse = [&](const std::function<qs::Status()>& write) {
    auto written = write();
    clearBillingAccountDeletion(*e.App, id, hold->token);
    return written;
  };
  // An account without a customer id skips Stripe, but finalize still looks for subscriptions
  // recorded here.
  if (!customer.empty()) {
    if (!stripe || !stripe->configured()) {
      return refuse([&] {
        return writeProductError(e, 503, "billing-deletion-unavailable",
                                 "Stripe billing must be configured before deleting this account");
      });
    }
    qs::Status busy;
    // Lives to the end of this block, so the slot spans the reconcile call and is given up before
    // finalize.
    auto slot = admitStripeWait(e, *stripe, id, busy);
    if (!slot) return refuse([&] { return busy; });
    // Must come before finalize, which reads the subscriptions from the database and not from
    // Stripe.
    if (auto st = reconcileStripeAccount(*stripe, *e.App, id, start); !st) {
      recordStripeReconcileError(*e.App, id, st.error());
      return refuse([&] {
        return writeProductError(e, 503, "billing-deletion-failed", "Stripe subscriptions could not be verified");
      });
    }
  }
  if (auto st = finalizeBillingAccountDeletion(*e.App, id, *hold); !st) {
    return refuse([&] { return writeFailure(e, st.error()); });
  }
  return e.NoContent(204);
}

}  // namespace tavix::control
