// The billing routes under /api/tavix/billing/: status, reconciliation
// health and the Stripe webhook here; checkout, portal, app selection and
// Dedicated in their own files.

#include <cmath>
#include <cstdlib>

#include "framework/apis/guards.h"
#include "framework/core/serve_event.h"
#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/router/http.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/access.h"
#include "internal/control/billing.h"
#include "internal/control/dedicated_allocations.h"
#include "internal/control/product_reply.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

using qs::core::RequestEvent;

// 1 << 20 is 1,048,576 bytes. stripeWebhook answers a longer body as a bad signature, not as a
// failed read.
constexpr size_t kWebhookBodyLimit = 1 << 20;

// Writes only the object itself, so the caller must have written its key first. An empty map still
// gives an object, never null.
void writePriceLists(qs::json::Writer& w, const std::map<std::string, std::vector<std::string>>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) qs::json::writeStrings(w, k, v);
  w.endObject();
}

// A stored tier entry in its declared shape (unknown keys dropped).
builderTierBillingStatus tierStatusOf(const qs::Any& entry) {
  builderTierBillingStatus b;
  // An entry that isn't a map yields the struct's defaults, so one damaged tier doesn't fail the
  // whole status reply.
  if (!entry.isMap()) return b;
  const auto& m = entry.asMap();
  // A missing key or a value of another type leaves the field at its default; nothing is
  // converted. The flag helper below is as strict: a stored 1 or "true" doesn't count as true.
  auto text = [&](const char* k, std::string& out) {
    if (auto it = m.find(k); it != m.end() && it->second.isString()) out = it->second.asString();
  };
  // A figure beyond what a double holds exactly (a hand-edited 1e300) is
  // none: converting it would be undefined.
  auto integer = [&](const char* k, int64_t& out) {
    auto it = m.find(k);
    if (it == m.end() || !it->second.isNumber()) return;
    // The fraction goes before the range test: 2.9 becomes 2 and -2.9 becomes -2. Outside plus or
    // minus kMaxSafeInteger the field keeps its default.
    const double n = std::trunc(it->second.numberAsDouble());
    if (auto whole = qs::json::wholeNumber(n, -kMaxSafeInteger, kMaxSafeInteger)) out = *whole;
  };
  auto flag = [&](const char* k, bool& out) {
    if (auto it = m.find(k); it != m.end() && it->second.isBool()) out = it->second.asBool();
  };
  text("subscriptionStatus", b.SubscriptionStatus);
  text("billingState", b.BillingState);
  flag("cancelAtPeriodEnd", b.CancelAtPeriodEnd);
  text("periodEnd", b.PeriodEnd);
  text("graceEndsAt", b.GraceEndsAt);
  text("lastSyncedAt", b.LastSyncedAt);
  integer("capacity", b.Capacity);
  integer("monthlyCents", b.MonthlyCents);
  integer("cronsPerApp", b.CronsPerApp);
  flag("cronsManaged", b.CronsManaged);
  integer("rollbackDepth", b.RollbackDepth);
  flag("rollbackManaged", b.RollbackManaged);
  integer("customDomains", b.CustomDomains);
  flag("customDomainsManaged", b.CustomDomainsManaged);
  return b;
}

// Builds the whole reply from the signed-in account's record and the client's price settings.
// Lapsed tiers and plans are corrected in local copies only; nothing is saved here. One reading of
// the clock serves every access check, so the parts of a reply can't disagree about the time.
qs::Status billingStatus(RequestEvent& e, const stripeClient& c) {
  const auto now = BillingClock::now();
  const qs::core::Record& account = *e.Auth;
  std::string planTier = account.GetString("planTier");
  int64_t quotaApps = account.GetInt("quotaApps");
  std::string planState = account.GetString("planBillingState");
  bool cancelAtPeriodEnd = account.GetBool("planCancelAtPeriodEnd");
  auto builderTiers = accountNonterminalBuilderTiers(*e.App, account.Id, c);
  // This is the one lookup whose failure ends the request, and it comes before any JSON is
  // written, so the error never follows half a reply.
  if (!builderTiers) {
    return writeProductError(e, 502, "billing-status-unavailable", "Billing state is temporarily unavailable.");
  }
  auto capacity = recordAppTierCapacity(account);
  const std::string tierBillingText = recordJSONText(account, "builderTierBilling");
  qs::Any::Map tierBilling;
  // Remembers that nothing was stored, which the reply shows as null. Text that is stored but
  // doesn't parse to a map leaves tierBilling empty with this flag false, so the two cases stay
  // apart.
  bool tierBillingNull = tierBillingText.empty();
  if (!tierBillingNull) {
    auto parsed = qs::json::parseAny(tierBillingText);
    if (parsed && parsed->isMap()) tierBilling = parsed->asMap();
  }
  const auto pending = activeCheckoutPending(account, now);
  if (!tierBilling.empty()) {
    // With per-tier billing the stored total is dropped and summed again from the tiers that still
    // have access: capacities 3 and 5 give 8, and if the second has lapsed, 3.
    quotaApps = 0;
    for (auto& [tier, status] : tierBilling) {
      if (controlBuilderTierAccessAllowed(account, tier, now)) {
        auto cap = capacity.find(tier);
        const int64_t n = cap == capacity.end() ? 0 : cap->second;
        // A negative capacity turns the total into -1, and the second test keeps it there. Without
        // it, capacities 3, -1 and 5 would end at 4 instead of -1.
        if (n < 0 || quotaApps == -1) {
          quotaApps = -1;
        } else {
          quotaApps += n;
        }
        continue;
      }
      // A tier without access leaves the capacity map and shows capacity 0 in its own entry, so
      // both views in the reply agree.
      capacity.erase(tier);
      if (!status.isMap()) continue;
      auto& m = status.asMap();
      m["capacity"] = qs::Any(0);
      const std::string state = m.contains("billingState") && m["billingState"].isString() ? m["billingState"].asString() : "";
      // A conflict or a running reconciliation of the plan overrides the tier's own state.
      // Otherwise only "active" and "canceling" turn into "stale", since they would claim access
      // the tier no longer has; other states stay as stored.
      if (planState == "conflict" || planState == "reconciling") {
        m["billingState"] = qs::Any(planState);
      } else if (state == "active" || state == "canceling") {
        m["billingState"] = qs::Any("stale");
      }
    }
    if (capacity.empty()) planTier.clear();
  } else if (!controlPlanAccessAllowed(account, now)) {
    // Without per-tier entries the plan is judged as a whole: once its access is gone, capacity,
    // tier name, quota and the cancel flag are all blanked together.
    capacity.clear();
    planTier.clear();
    quotaApps = 0;
    cancelAtPeriodEnd = false;
    if (planState == "active") {
      planState = "stale";
    } else if (planState == "canceling") {
      auto end = parseRfc3339(account.GetString("planPeriodEnd"));
      // A canceling plan that lost access before its period end is "stale"; at or after the end,
      // or with an end that can't be parsed, it is "ended". Only whole seconds of the end are
      // compared, so 12:00:00.7 counts as 12:00:00.
      planState = end && instantBefore(now, Rfc3339Time{end->seconds}) ? "stale" : "ended";
    } else if (planState != "conflict" && planState != "reconciling") {
      planState = "ended";
    }
  }
  // These are copies, because the erase below must not touch the client's maps, which other
  // requests read too.
  auto tiers = c.tierToPrice;
  auto tierLists = c.tierToPrices;
  if (!dedicatedProvisioningEnabled()) {
    tiers.erase("dedicated");
    tierLists.erase("dedicated");
  }
  const std::string subscriptionStatus = account.GetString("subscriptionStatus");
  qs::json::Writer w;
  w.beginObject();
  w.key("configured");
  w.boolean(c.configured());
  w.key("subscriptionStatus");
  w.string(subscriptionStatus.empty() ? "none" : subscriptionStatus);
  w.key("planTier");
  w.string(planTier);
  w.key("currentPeriodEnd");
  w.string(account.GetString("currentPeriodEnd"));
  w.key("quotaApps");
  w.integer(quotaApps);
  w.key("appTierCapacity");
  writeIntegerMap(w, capacity);
  w.key("planBillingState");
  w.string(planState);
  w.key("cancelAtPeriodEnd");
  w.boolean(cancelAtPeriodEnd);
  for (const char* k : {"planPeriodEnd", "planGraceEndsAt", "appSelectionDueAt", "planLastStripeSyncAt", "planBillingError"}) {
    w.key(k);
    w.string(account.GetString(k));
  }
  w.key("hasBuilderSubscription");
  // Taken from the nonterminal tiers found above, not from the tier entries corrected in the loop,
  // so a subscription can show here although its access has lapsed.
  w.boolean(!builderTiers->empty());
  w.key("builderTiers");
  w.beginObject();
  // The tiers are written as a set, each name with the value true, as in {"dedicated":true}.
  for (const auto& t : *builderTiers) {
    w.key(t);
    w.boolean(true);
  }
  w.endObject();
  w.key("builderTierBilling");
  if (tierBillingNull) {
    w.null();
  } else {
    std::map<std::string, builderTierBillingStatus> shaped;
    for (const auto& [tier, status] : tierBilling) shaped[tier] = tierStatusOf(status);
    // The entries carry the corrections made above. encodeTierBilling returns finished JSON text,
    // so it goes in raw; written as a string it would be quoted a second time.
    w.raw(encodeTierBilling(shaped));
  }
  w.key("mixedAppTiersEnabled");
  w.boolean(c.mixedTiersEnabled);
  w.key("taxEnabled");
  w.boolean(c.taxEnabled);
  w.key("checkoutPending");
  w.boolean(pending.has_value());
  w.key("checkoutPendingProduct");
  w.string(pending ? pending->product : "");
  w.key("checkoutPendingUntil");
  w.string(pending ? pending->pendingUntil : "");
  const bool builderPending = pending && pending->product == "builder";
  w.key("builderCheckoutPending");
  w.boolean(builderPending);
  w.key("builderCheckoutPendingUntil");
  w.string(builderPending ? pending->pendingUntil : "");
  w.key("hasPaymentCustomer");
  // Tells only whether a customer exists; the id itself stays out of the reply.
  w.boolean(!account.GetString("stripeCustomerId").empty());
  w.key("prices");
  w.beginObject();
  w.key("relay");
  w.string(c.relayPrice);
  qs::json::writeStrings(w, "relayList", c.relayPriceList);
  w.key("testEnv");
  w.string(c.testEnvPrice);
  w.key("tiers");
  writeTextMap(w, tiers);
  w.key("tierLists");
  writePriceLists(w, tierLists);
  w.endObject();
  w.key("hasRelay");
  w.boolean(controlAddOnAccessAllowed(account, "quotaRelay", "relayBillingManaged", "relayLastStripeSyncAt", now));
  // A plan or tier that lapsed only because Stripe could not be read for
  // too long says so, and since when, rather than showing as paid.
  std::optional<std::string> unverified = billingUnverifiedSince(account, "", now);
  for (const auto& [tier, status] : tierBilling) {
    // The plan's own lapse comes first, then the first tier in map order that has one. The loop
    // stops there, so the reply names one time even if several tiers are unverified.
    if (unverified) break;
    (void)status;
    unverified = billingUnverifiedSince(account, tier, now);
  }
  w.key("billingVerified");
  w.boolean(!unverified);
  w.key("billingUnverifiedSince");
  w.string(unverified ? *unverified : "");
  w.key("billingNotice");
  w.string(unverified ? billingUnverifiedText(*unverified) : "");
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

// The route itself asks only for a signed-in user, so this role test is what keeps ordinary
// accounts from the reconciler's figures and error text.
qs::Status reconciliationHealth(RequestEvent& e, const stripeClient& c) {
  if (e.Auth->GetString("role") != "admin") return writeProductError(e, 403, "forbidden", "admin only");
  const auto h = c.reconciliationStatus();
  qs::json::Writer w;
  w.beginObject();
  w.key("inProgress");
  w.boolean(h.InProgress);
  w.key("accounts");
  w.integer(h.Accounts);
  w.key("lastAttempt");
  w.string(h.LastAttempt);
  w.key("lastCompleted");
  w.string(h.LastCompleted);
  w.key("lastSuccess");
  w.string(h.LastSuccess);
  w.key("lastError");
  w.string(h.LastError);
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

// Reached without a login: the signature is what proves the sender. The body must therefore pass
// verifyWebhook before a wait slot is taken or the event is applied.
qs::Status stripeWebhook(RequestEvent& e, const stripeClient& c) {
  std::string body;
  // A longer body is cut at the limit, and its signature then fails.
  auto read = qs::router::ReadAll(*e.Request->Body, kWebhookBodyLimit);
  if (read) {
    body = std::move(*read);
  } else if (qs::is(read.error(), qs::router::ErrBodyTooLarge)) {
    // The one-byte body goes on through the checks below, so an oversized request gets the same
    // 400 as any other with a bad signature.
    body.clear();
    body.push_back('\0');  // never verifies
  } else {
    return writeProductError(e, 400, "read-failed", "could not read body");
  }
  // Billing switched off by its configuration (an origin that may not
  // receive the key, a price of two tiers, a tier without its app count):
  // no event is trusted, so nothing reads Stripe or writes the ledger.
  if (!c.configured()) return writeProductError(e, 400, "bad-signature", "invalid webhook signature");
  // The signature covers the exact bytes sent, so the body is checked as read, before anything
  // parses it.
  if (auto st = c.verifyWebhook(body, e.Request->Headers.Get("Stripe-Signature")); !st) {
    return writeProductError(e, 400, "bad-signature", "invalid webhook signature");
  }
  qs::Status busy;
  // All webhook deliveries share the one key "webhook", while the checkout and portal handlers use
  // the account id. The slot stays in scope until the event has been applied.
  auto slot = admitStripeWait(e, c, "webhook", busy);
  if (!slot) return busy;
  // A value here means failure. The 200 below goes out only when there is none, because Stripe
  // stops redelivering an event once it gets a 2xx answer.
  if (auto failed = applyStripeBillingEvent(c, *e.App, body)) {
    e.App->Logger().Warn("stripe webhook sync failed",
                         {qs::logger::Attr("retryable", failed->retryable),
                          qs::logger::Attr("err", c.redactSecrets(failed->err.message()))});
    if (failed->retryable) {
      return writeProductError(e, 503, "billing-sync-failed", "Billing state could not be synchronized; retry later.");
    }
    return writeProductError(e, 400, "bad-event", "Malformed Stripe subscription event.");
  }
  return writeRawJSON(e, 200, R"({"received":true})");
}

}  // namespace

// Either returns a slot, or returns none with the 503 already in written, which the caller must
// return. Callers keep the slot in a local variable for as long as they work with Stripe.
std::optional<StripeWaitGate::Slot> admitStripeWait(RequestEvent& e, const stripeClient& c, std::string_view key,
                                                    qs::Status& written) {
  auto slot = c.admitRequestWait(key);
  if (!slot) {
    e.Response->ResponseHeader().Set("Retry-After", "5");
    written = writeProductError(e, 503, "billing-busy", "Billing is busy; retry shortly.");
  }
  return slot;
}

// Only "1" turns it on, with spaces around it allowed; unset, "0" and "true" all mean off. The
// environment is read on each call.
bool dedicatedProvisioningEnabled() {
  const char* v = std::getenv("TAVIX_DEDICATED_PROVISIONING");
  return v && qs::textfmt::trimSpace(v) == "1";
}

void registerBillingWithClient(qs::core::App& app, std::shared_ptr<stripeClient> client) {
  // The hook's copy of the shared pointer keeps the client alive; the route handlers hold only the
  // raw pointer taken from it.
  app.OnServe().BindFunc([client](qs::core::ServeEvent& e) -> qs::Status {
    auto& r = *e.Router;
    const auto auth = [] { return qs::apis::RequireAuth({"users"}); };
    const stripeClient* c = client.get();
    r.GET("/api/tavix/billing/status", [c](RequestEvent& ev) { return billingStatus(ev, *c); }).Bind(auth());
    r.GET("/api/tavix/billing/reconciliation", [c](RequestEvent& ev) { return reconciliationHealth(ev, *c); })
        .Bind(auth());
    r.GET("/api/tavix/billing/app-selection", billingAppSelectionStatus).Bind(auth());
    r.POST("/api/tavix/billing/app-selection", updateBillingAppSelection).Bind(auth());
    r.GET("/api/tavix/billing/dedicated", billingDedicatedStatus).Bind(auth());
    r.POST("/api/tavix/billing/dedicated/{id}/assignment", updateBillingDedicatedAssignment).Bind(auth());
    r.POST("/api/tavix/billing/portal", [c](RequestEvent& ev) { return billingPortal(ev, *c); }).Bind(auth());
    r.POST("/api/tavix/billing/checkout", [c](RequestEvent& ev) { return billingCheckout(ev, *c); }).Bind(auth());
    r.POST("/api/tavix/billing/checkout/cancel", [c](RequestEvent& ev) { return billingCheckoutCancel(ev, *c); })
        .Bind(auth());
    // The one route here without the auth guard, since Stripe has no user session; stripeWebhook
    // checks the signature instead.
    r.POST("/api/tavix/billing/webhook", [c](RequestEvent& ev) { return stripeWebhook(ev, *c); });
    return e.Next();
  });
}

// The routes and the reconciler get the same client, so the reconciliation route reports from the
// object the reconciler was given.
std::shared_ptr<stripeClient> registerBilling(qs::core::App& app) {
  auto client = newStripeClientFromEnv();
  registerBillingWithClient(app, client);
  registerStripeReconciler(app, client);
  return client;
}

}  // namespace tavix::control
