// Checkout, checkout cancel and the billing portal, with the checkout
// reservation that keeps one account from buying twice.

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/billing.h"
#include "internal/control/dedicated_allocations.h"
#include "internal/control/product_reply.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

using qs::core::RequestEvent;

// Both sentinels are matched by identity in billingCheckoutCancel, and their text is sent to the
// user as it stands, so a change of wording changes the reply.
inline constexpr qs::Sentinel errCheckoutSessionUnknown{
    "Stripe did not say whether this Checkout was made; retry shortly, or wait for it to expire and try again."};
inline constexpr qs::Sentinel errCheckoutAlreadyCompleted{
    "This Checkout has already completed; refresh billing before starting another subscription."};

// 65536 bytes is 64 KiB. A longer body makes the read fail, which readCheckout answers as a 400.
constexpr size_t kCheckoutBodyLimit = 65536;

// Only price, appSlug and quantity come from the body. product and tier are derived from the
// price, so a caller can't pair a cheap price with another tier.
struct CheckoutRequest {
  std::string product, price, tier, appSlug;
  int64_t quantity = 1;
};

// Being mapped to a tier isn't enough: the price must also be that tier's current price or stand
// in its list. A mapped price that is in neither is refused unless it is a sellable add-on.
bool priceOffered(const stripeClient& c, const std::string& price) {
  if (price.empty()) return false;
  if (auto it = c.priceToTier.find(price); it != c.priceToTier.end()) {
    if (auto offered = c.tierToPrice.find(it->second); offered != c.tierToPrice.end() && offered->second == price) {
      return true;
    }
    if (auto list = c.tierToPrices.find(it->second); list != c.tierToPrices.end()) {
      if (std::find(list->second.begin(), list->second.end(), price) != list->second.end()) return true;
    }
  }
  return c.relaySellablePriceIDs.contains(price) || c.testEnvSellablePriceIDs.contains(price);
}

// Checks and write share one transaction, so the reservation rests on the account state it was
// tested against. The same request made again gets the reservation already in force, with its
// token, and so leads back to the same Checkout.
qs::Result<stripeCheckoutAttempt> reserveCheckoutForApp(qs::core::App& app, std::string_view accountId,
                                                        const CheckoutRequest& want, const stripeClient& c,
                                                        BillingClock::time_point now) {
  stripeCheckoutAttempt inForce;
  QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", accountId));
    if (activeBillingDeletion(*account, now).active) {
      return qs::fail("This account is being deleted; subscription Checkout is unavailable.");
    }
    QS_ASSIGN_OR_RETURN(bool live, accountHasNonterminalCheckoutProduct(tx, accountId, want.product, want.tier, c));
    if (live) return qs::fail("That subscription already exists; change or cancel it in the billing portal.");
    if (auto pending = activeCheckoutPending(*account, now)) {
      // All five fields must match. Asking again for quantity 1 resumes the pending attempt;
      // asking for 2 is refused as a conflict.
      if (pending->product == want.product && pending->price == want.price && pending->tier == want.tier &&
          pending->quantity == want.quantity && pending->appSlug == want.appSlug) {
        inForce = *pending;
        return qs::ok();
      }
      return qs::fail("A subscription checkout is already in progress; finish it or wait for it to expire.");
    }
    // 24 random bytes become 32 characters of unpadded base64url. The token names this attempt in
    // the record and goes to Stripe as the idempotency key.
    std::string raw(24, '\0');
    QS_TRY(qs::security::readRandom(raw.data(), raw.size()));
    // Rounded down to whole seconds so that the stored text and the count of seconds name the same
    // instant: 12:00:00.8 gives 12:45:00 in both.
    const auto until = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(45);
    // The empty string is the session id, which stays empty until bindCheckoutSession fills it in.
    // cancelCheckoutReservation reads that as "Stripe's answer was never saved".
    inForce = stripeCheckoutAttempt{want.product, want.price, want.tier, want.quantity, want.appSlug,
                                    qs::security::base64Encode(raw, qs::security::Base64::RawURL), "",
                                    formatRfc3339(until), until.time_since_epoch().count()};
    account->Set("stripeCheckoutAttempt", encodeCheckoutAttempt(inForce));
    account->IgnoreUnchangedFields(true);
    return tx.Save(account);
  }));
  return inForce;
}

// Saves the session id on the attempt it was made for. Binding the same id twice succeeds, which a
// resumed checkout needs; a different id is refused so that the first session isn't lost from the
// record.
qs::Status bindCheckoutSession(qs::core::App& app, std::string_view accountId, std::string_view token,
                               std::string_view sessionId) {
  if (token.empty() || !validStripeID(sessionId, "cs_")) return qs::fail("invalid Checkout session binding");
  return app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", accountId));
    QS_ASSIGN_OR_RETURN(auto attempt, decodeCheckoutAttempt(*account));
    // Another request may have cleared or replaced the attempt while Stripe was answering; the
    // session must not be tied to that newer one.
    if (attempt.token != token) return qs::fail("Checkout attempt changed before its session was saved");
    if (!attempt.sessionId.empty() && attempt.sessionId != sessionId) {
      return qs::fail("Checkout attempt already has a different session");
    }
    attempt.sessionId = std::string(sessionId);
    account->Set("stripeCheckoutAttempt", encodeCheckoutAttempt(attempt));
    account->IgnoreUnchangedFields(true);
    return tx.Save(account);
  });
}

// Clears only the attempt with this token. If another has taken its place the result is false, not
// an error, so a late cleanup can't remove a newer reservation.
qs::Result<bool> clearCheckoutReservationExact(qs::core::App& app, std::string_view accountId, std::string_view token) {
  bool cleared = false;
  QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", accountId));
    QS_ASSIGN_OR_RETURN(auto attempt, decodeCheckoutAttempt(*account));
    if (token.empty() || attempt.token != token) return qs::ok();
    account->Set("stripeCheckoutAttempt", nullptr);
    account->IgnoreUnchangedFields(true);
    QS_TRY(tx.Save(account));
    cleared = true;
    return qs::ok();
  }));
  return cleared;
}

// For paths that already have an error to return. If the clearing fails too, the reservation stays
// until it lapses.
void clearQuietly(qs::core::App& app, std::string_view accountId, std::string_view token) {
  (void)clearCheckoutReservationExact(app, accountId, token);
}

// The first stored customer wins. The id returned may differ from the one passed in, so callers
// must go on with the result.
qs::Result<std::string> persistStripeCustomer(qs::core::App& app, std::string_view accountId, std::string_view customer) {
  std::string inForce;
  QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", accountId));
    inForce = account->GetString("stripeCustomerId");
    if (!inForce.empty()) return qs::ok();
    inForce = std::string(customer);
    account->Set("stripeCustomerId", inForce);
    account->IgnoreUnchangedFields(true);
    return tx.Save(account);
  }));
  return inForce;
}

// The customer id, or none when the error answer has been written.
std::optional<std::string> ensureStripeCustomer(RequestEvent& e, const stripeClient& c, qs::Status& written) {
  // This record was loaded for the request and may be behind the database, which is why
  // persistStripeCustomer looks again inside its transaction.
  std::string customer = e.Auth->GetString("stripeCustomerId");
  if (!customer.empty()) return customer;
  auto created = c.createCustomer(e.Auth->Email(), e.Auth->Id);
  if (!created) {
    written = writeProductError(e, 502, "stripe-error", c.redactSecrets(created.error().message()));
    return std::nullopt;
  }
  auto stored = persistStripeCustomer(*e.App, e.Auth->Id, *created);
  if (!stored) {
    written = writeProductError(e, 500, "server-error", "could not reload billing account");
    return std::nullopt;
  }
  return *stored;
}

qs::Status notConfigured(RequestEvent& e) {
  return writeProductError(e, 503, "billing-not-configured", "Billing isn't enabled yet.");
}

// Reads the checkout body; none when a refusal was written.
std::optional<CheckoutRequest> readCheckout(RequestEvent& e, const stripeClient& c, qs::Status& written) {
  auto text = qs::router::ReadAll(*e.Request->Body, kCheckoutBodyLimit);
  std::optional<boost::json::value> doc;
  if (text) {
    // Only the first JSON value counts; the rest of the body is not read.
    if (auto parsed = qs::json::parseFirst(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  // An oversized or unreadable body, broken JSON and a value that isn't an object all get this one
  // answer.
  if (!doc) {
    written = writeProductError(e, 400, "bad-request", "could not read request");
    return std::nullopt;
  }
  const auto& o = doc->get_object();
  // Points into doc, which must outlive it. The value is judged only after the price, so a bad
  // price is reported before a bad quantity.
  const boost::json::value* quantity = nullptr;
  CheckoutRequest req;
  for (const auto& kv : o) {
    // Keys match in any letter case and unknown ones are ignored. With both "Price" and "price"
    // present the later string wins, while a null leaves the earlier value.
    const std::string key = qs::textfmt::toLowerAscii(kv.key());
    const auto& v = kv.value();
    auto text = [&](std::string& out) -> bool {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      out = std::string(v.get_string());
      return true;
    };
    bool ok = true;
    if (key == "price") ok = text(req.price);
    if (key == "appslug") ok = text(req.appSlug);
    if (key == "quantity") quantity = &v;
    if (!ok) {
      written = writeProductError(e, 400, "bad-request", "could not read request");
      return std::nullopt;
    }
  }
  const auto refuse = [&](int status, std::string_view code, std::string_view message) {
    written = writeProductError(e, status, code, message);
    return std::optional<CheckoutRequest>();
  };
  if (!priceOffered(c, req.price)) return refuse(422, "invalid-price", "That price isn't offered here.");
  if (auto it = c.priceToTier.find(req.price); it != c.priceToTier.end()) {
    req.product = "builder";
    req.tier = it->second;
  } else if (c.relayPriceIDs.contains(req.price)) {
    req.product = "relay";
  } else {
    // priceOffered has let through only tier, relay and test environment prices, so what is left
    // after the first two is the third.
    req.product = "testenv";
  }
  req.appSlug = lowerTrim(req.appSlug);
  const bool dedicated = req.product == "builder" && req.tier == "dedicated";
  if (dedicated && !dedicatedProvisioningEnabled()) {
    return refuse(503, "dedicated-not-configured", "Dedicated provisioning is not enabled yet.");
  }
  if (quantity && !quantity->is_null()) {
    // Only a JSON integer passes: 2 is accepted, while 2.0 and "2" are refused. A missing or null
    // quantity keeps the default of 1.
    if (quantity->is_int64()) {
      req.quantity = quantity->get_int64();
    } else {
      return refuse(422, "invalid-quantity", "App slot quantity must be a whole number.");
    }
  }
  if (req.quantity < 1 || req.quantity > 99) return refuse(422, "invalid-quantity", "Choose between 1 and 99 app slots.");
  if (req.product != "builder" && req.quantity != 1) {
    return refuse(422, "invalid-quantity", "This subscription has a fixed quantity.");
  }
  if (!req.appSlug.empty()) {
    if (!dedicated) return refuse(422, "invalid-app-selection", "An initial app can only be selected for Dedicated.");
    // The form of the slug is tested first, so the ownership lookup runs only for a well-formed
    // one.
    if (!validDedicatedSlug(req.appSlug) || !dedicatedSlugBelongsToAccount(*e.App, req.appSlug, e.Auth->Id)) {
      return refuse(422, "invalid-app-selection", "Choose an active app owned by this account.");
    }
  }
  return req;
}

// True means the reservation was cleared, false that none was pending. On an error the code here
// leaves the reservation in place, because a session that can still be paid may exist.
qs::Result<bool> cancelCheckoutReservation(qs::core::App& app, std::string_view accountId, const stripeClient& c,
                                           BillingClock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto account, app.FindRecordById("users", accountId));
  auto pending = activeCheckoutPending(*account, now);
  if (!pending) return false;
  if (pending->sessionId.empty()) {
    // No session was bound: Stripe's answer to the create may have come
    // too late (or not at all) while Stripe made the session. Without a
    // customer no session can exist. With one, the create made again
    // under the reservation's idempotency key finds the session Stripe
    // made (or makes it), so it can be expired like any other.
    const std::string customer = account->GetString("stripeCustomerId");
    if (customer.empty()) {
      QS_TRY(clearCheckoutReservationExact(app, accountId, pending->token));
      return true;
    }
    // Repeats the stored values, the expiry included. Stripe refuses an idempotency key that comes
    // back with different parameters, so a freshly computed expiry would not find the session.
    auto found = c.createCheckoutSessionForApp(customer, pending->price, pending->quantity, pending->token,
                                               pending->product, pending->tier, accountId, pending->appSlug,
                                               pending->sessionExpiresAt);
    if (!found) return qs::fail(errCheckoutSessionUnknown);
    // The id is saved before the session is expired, so if a later step fails the next cancel can
    // start from the session itself.
    if (auto st = bindCheckoutSession(app, accountId, pending->token, found->ID); !st) return qs::fail(st.error());
    pending->sessionId = found->ID;
  }
  QS_ASSIGN_OR_RETURN(auto session, c.retrieveCheckoutSession(pending->sessionId));
  std::string status = session.Status;
  if (status == "open") {
    // Expiring can fail because the customer paid in the meantime, so the status is read again
    // rather than assumed. If it is still "open", the last return reports it as unexpected.
    if (c.expireCheckoutSession(pending->sessionId)) {
      status = "expired";
    } else {
      QS_ASSIGN_OR_RETURN(auto again, c.retrieveCheckoutSession(pending->sessionId));
      status = again.Status;
    }
  }
  if (status == "expired") {
    QS_TRY(clearCheckoutReservationExact(app, accountId, pending->token));
    return true;
  }
  if (status == "complete") {
    // A completed session means a purchase, so the ledger is brought up to date with Stripe before
    // the cancel is refused.
    if (auto st = reconcileStripeAccount(c, app, accountId, now); !st) {
      recordStripeReconcileError(app, accountId, st.error());
      return qs::fail(st.error());
    }
    return qs::fail(errCheckoutAlreadyCompleted);
  }
  return qs::fail("Stripe Checkout Session has unexpected status " + qs::textfmt::quote(status));
}

}  // namespace

// The order matters: reserve, find the customer, reconcile with Stripe, check again for a live
// subscription, create the session, bind it. Failures before the create release the reservation;
// from the create on, it goes only once the session is known to be expired.
qs::Status billingCheckout(RequestEvent& e, const stripeClient& c) {
  if (!c.configured()) return notConfigured(e);
  qs::Status written;
  auto req = readCheckout(e, c, written);
  if (!req) return written;
  const std::string accountId = e.Auth->Id;
  auto slot = admitStripeWait(e, c, accountId, written);
  if (!slot) return written;
  auto reservation = reserveCheckoutForApp(*e.App, accountId, *req, c, BillingClock::now());
  if (!reservation) return writeProductError(e, 409, "checkout-conflict", reservation.error().message());
  const std::string token = reservation->token;
  auto customer = ensureStripeCustomer(e, c, written);
  if (!customer) {
    clearQuietly(*e.App, accountId, token);
    return written;
  }
  // The ledger is trusted only after Stripe has been asked.
  if (auto st = reconcileStripeAccount(c, *e.App, accountId, BillingClock::now()); !st) {
    recordStripeReconcileError(*e.App, accountId, st.error());
    clearQuietly(*e.App, accountId, token);
    return writeProductError(e, 503, "billing-sync-failed", "Billing state could not be verified with Stripe; retry later.");
  }
  // The reservation tested the ledger as it was before the reconcile. A subscription that only
  // Stripe knew of shows up now, and this second look stops a double purchase.
  auto live = accountHasNonterminalCheckoutProduct(*e.App, accountId, req->product, req->tier, c);
  if (!live || *live) {
    clearQuietly(*e.App, accountId, token);
    if (!live) return writeProductError(e, 503, "billing-sync-failed", "Billing state could not be verified; retry later.");
    return writeProductError(e, 409, "subscription-exists", "That subscription already exists; manage it in the billing portal.");
  }
  auto session = c.createCheckoutSessionForApp(*customer, reservation->price, reservation->quantity, token,
                                               reservation->product, reservation->tier, accountId,
                                               reservation->appSlug, reservation->sessionExpiresAt);
  // The reservation is kept on purpose: Stripe may have made the session although its answer
  // failed. A retry or a cancel with the same token can still find it.
  if (!session) return writeProductError(e, 502, "stripe-error", c.redactSecrets(session.error().message()));
  if (auto st = bindCheckoutSession(*e.App, accountId, token, session->ID); !st) {
    // Cleared only if Stripe confirms the expiry. Otherwise a session that can still be paid would
    // be left with no reservation to block a second one.
    if (c.expireCheckoutSession(session->ID)) clearQuietly(*e.App, accountId, token);
    return writeProductError(e, 503, "checkout-state-failed", "Checkout could not be saved safely; retry later.");
  }
  qs::json::Writer w;
  w.beginObject();
  w.key("url");
  w.string(session->URL);
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

qs::Status billingCheckoutCancel(RequestEvent& e, const stripeClient& c) {
  if (!c.configured()) return notConfigured(e);
  qs::Status written;
  auto slot = admitStripeWait(e, c, e.Auth->Id, written);
  if (!slot) return written;
  auto cancelled = cancelCheckoutReservation(*e.App, e.Auth->Id, c, BillingClock::now());
  if (!cancelled) {
    // The two known outcomes get their own codes; any other error falls to the general 502, whose
    // fixed text leaves out the underlying message.
    if (qs::is(cancelled.error(), errCheckoutSessionUnknown)) {
      e.Response->ResponseHeader().Set("Retry-After", "5");
      return writeProductError(e, 503, "checkout-session-unknown", errCheckoutSessionUnknown.text);
    }
    if (qs::is(cancelled.error(), errCheckoutAlreadyCompleted)) {
      return writeProductError(e, 409, "checkout-complete", errCheckoutAlreadyCompleted.text);
    }
    return writeProductError(e, 502, "stripe-error", "Stripe could not cancel Checkout; retry later.");
  }
  // Both results are a 200: with nothing pending, cancelling again is harmless and answers false.
  return writeRawJSON(e, 200, *cancelled ? R"({"cancelled":true})" : R"({"cancelled":false})");
}

// Takes no reservation, since nothing is bought here. An account without a Stripe customer gets
// one first, because a portal session is opened for a customer.
qs::Status billingPortal(RequestEvent& e, const stripeClient& c) {
  if (!c.configured()) return notConfigured(e);
  qs::Status written;
  auto slot = admitStripeWait(e, c, e.Auth->Id, written);
  if (!slot) return written;
  auto customer = ensureStripeCustomer(e, c, written);
  if (!customer) return written;
  auto url = c.createPortalSession(*customer);
  if (!url) return writeProductError(e, 502, "stripe-error", c.redactSecrets(url.error().message()));
  qs::json::Writer w;
  w.beginObject();
  w.key("url");
  w.string(*url);
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

}  // namespace tavix::control
