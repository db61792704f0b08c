#pragma once

// The control plane's one Stripe client: the billing configuration of the
// fleet (prices, tiers and what each tier grants) read once from the
// environment, the REST calls made with the secret key, the webhook
// signature check and the health record of the periodic reconciliation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "framework/tools/errors/error.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control {

inline constexpr const char* kStripeAPIVersion = "2026-06-24.dahlia";
inline constexpr const char* kDefaultStripeAPIBase = "https://api.stripe.com";
inline constexpr const char* kDefaultStripeReturnURL = "https://app.tavix.dev/?view=settings";

struct stripeReconciliationHealth {
  bool InProgress = false;
  int64_t Accounts = 0;
  std::string LastAttempt;
  std::string LastCompleted;
  std::string LastSuccess;
  std::string LastError;
};

// Stripe objects as billing reads them.
struct stripeRecurringPrice {
  std::string Interval;
  int64_t IntervalCount = 0;
};
struct stripeSubscriptionPrice {
  std::string ID;
  std::optional<int64_t> UnitAmount;
  std::string Currency;
  std::optional<stripeRecurringPrice> Recurring;
};
struct stripeSubscriptionItem {
  std::string ID;
  std::optional<int64_t> Quantity;
  int64_t CurrentPeriodEnd = 0;
  stripeSubscriptionPrice Price;
};
struct stripeSubscriptionItems {
  std::vector<stripeSubscriptionItem> Data;
  bool HasMore = false;
};
struct stripeSubscriptionInvoice {
  std::string ID;
  std::string Status;
  bool Paid = false;
};
struct stripeSubscriptionSnapshot {
  std::string ID;
  std::string Customer;
  std::string Status;
  bool CancelAtPeriodEnd = false;
  int64_t CurrentPeriodEnd = 0;
  std::map<std::string, std::string> Metadata;
  stripeSubscriptionItems Items;
  stripeSubscriptionInvoice LatestInvoice;
};
struct stripeCheckoutSession {
  std::string ID;
  std::string URL;
  std::string Status;
  std::string PaymentStatus;
};

// A snapshot from Stripe's JSON (customer, price and invoice as a bare id
// or an expanded object) and back in the stored form.
[[nodiscard]] qs::Result<stripeSubscriptionSnapshot> decodeStripeSubscription(std::string_view json);
// The same read of an object already parsed (a webhook event's data.object).
[[nodiscard]] qs::Result<stripeSubscriptionSnapshot> decodeStripeSubscription(const boost::json::object& o);
[[nodiscard]] std::string encodeStripeSubscription(const stripeSubscriptionSnapshot& s);
// One page of subscription items ({"data": [...], "has_more"}).
[[nodiscard]] qs::Status decodeStripeItemPage(std::string_view json, stripeSubscriptionItems& page);

// A non-2xx answer of a GET: the status stays readable for callers that
// treat 404 as "gone".
class stripeHTTPError : public qs::ErrorDetail {
 public:
  stripeHTTPError(int s, std::string m) : status(s), message(std::move(m)) {}
  int status;
  std::string message;
};
[[nodiscard]] int stripeHTTPStatus(const qs::Error& err);

using StripeForm = std::map<std::string, std::string>;

// How many requests may wait on Stripe at once, in all and per key (an
// account, or the webhook): each holds a request worker for up to the
// client timeout, so a slow Stripe may hold only these few and every
// other route keeps its workers. Past a bound the request is refused at
// once rather than queued.
class StripeWaitGate {
 public:
  StripeWaitGate(int total, int perKey) : total_(total), perKey_(perKey) {}
  StripeWaitGate(const StripeWaitGate&) = delete;
  StripeWaitGate& operator=(const StripeWaitGate&) = delete;

  class Slot {
   public:
    Slot(StripeWaitGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->leave(key_);
    }

   private:
    StripeWaitGate* gate_;
    std::string key_;
  };

  [[nodiscard]] std::optional<Slot> tryEnter(std::string_view key);
  [[nodiscard]] int waiting() const;

 private:
  void leave(const std::string& key);

  const int total_;
  const int perKey_;
  mutable std::mutex mu_;
  int inUse_ = 0;
  std::map<std::string, int, std::less<>> byKey_;
};

// Within its scope the Stripe calls of this thread end by `deadline`
// whatever the client's own timeout: a pass over many accounts is bounded
// as a whole, not per call.
class StripeCallDeadline {
 public:
  explicit StripeCallDeadline(std::chrono::steady_clock::time_point deadline);
  ~StripeCallDeadline();
  StripeCallDeadline(const StripeCallDeadline&) = delete;
  StripeCallDeadline& operator=(const StripeCallDeadline&) = delete;

  // The time a call of this thread may still wait, at most `limit`.
  [[nodiscard]] static std::chrono::milliseconds remaining(std::chrono::milliseconds limit);

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

inline constexpr int kStripeRequestWaits = 4;
inline constexpr int kStripeRequestWaitsPerKey = 2;

class stripeClient : public StripeReconciliationGate {
 public:
  std::string secretKey;
  std::string webhookSecret;
  std::string returnURL;
  std::string apiBase;
  std::map<std::string, std::string> priceToTier;
  std::map<std::string, int64_t> cronsByTier;
  std::map<std::string, int64_t> rollbackByTier;
  std::map<std::string, int64_t> customDomainsByTier;
  std::map<std::string, int64_t> appsByTier;
  bool mixedTiersEnabled = false;
  bool taxEnabled = false;
  std::set<std::string> testEnvPriceIDs;
  std::set<std::string> testEnvSellablePriceIDs;
  std::map<std::string, bool> testEnvByTier;
  std::set<std::string> relayPriceIDs;
  std::set<std::string> relaySellablePriceIDs;
  std::map<std::string, bool> relayByTier;
  std::string relayPrice;
  std::vector<std::string> relayPriceList;
  std::string testEnvPrice;
  std::map<std::string, std::string> tierToPrice;
  std::map<std::string, std::vector<std::string>> tierToPrices;
  std::string configurationError;
  // How long one call may wait for Stripe's answer (STRIPE_TIMEOUT_MS,
  // 100 to 20000; 20 s by default).
  std::chrono::milliseconds timeout{20'000};

  [[nodiscard]] bool configured() const;

  void beginReconciliation(std::chrono::system_clock::time_point now);
  void setReconciliationAccounts(int64_t n);
  void finishReconciliation(std::chrono::system_clock::time_point now, const std::optional<qs::Error>& err);
  [[nodiscard]] stripeReconciliationHealth reconciliationStatus() const;
  // Where the next pass begins in the list of accounts: after the last one
  // that a pass cut short by its deadline reached, so a slow Stripe does
  // not leave the same accounts unrefreshed pass after pass.
  std::atomic<size_t> reconcileResumeAt{0};
  [[nodiscard]] bool reconciliationReady(std::chrono::system_clock::time_point now) const override;

  // The text with the secret key and webhook secret blotted out, for
  // anything that leaves the process (answers, log rows).
  [[nodiscard]] std::string redactSecrets(std::string text) const;

  // A place among the requests that wait on Stripe (none: all taken, or
  // all of this key's); the reconciler's own thread takes none.
  [[nodiscard]] std::optional<StripeWaitGate::Slot> admitRequestWait(std::string_view key) const {
    return requestWaits_.tryEnter(key);
  }

  // Transport primitives. `out` receives the answer body of a 2xx.
  [[nodiscard]] qs::Status postWithIdempotency(std::string_view path, const StripeForm& form,
                                               std::string_view idempotencyKey, std::string* out) const;
  [[nodiscard]] qs::Status getJSON(std::string_view pathWithQuery, std::string& out) const;

  [[nodiscard]] qs::Result<stripeSubscriptionSnapshot> retrieveSubscription(std::string_view id) const;
  [[nodiscard]] qs::Result<std::vector<std::string>> listCustomerSubscriptionIDs(std::string_view customer) const;
  [[nodiscard]] qs::Result<std::string> createCustomer(std::string_view email, std::string_view accountId) const;
  [[nodiscard]] qs::Result<std::string> createPortalSession(std::string_view customer) const;
  [[nodiscard]] qs::Result<stripeCheckoutSession> createCheckoutSessionForApp(
      std::string_view customer, std::string_view price, int64_t quantity, std::string_view idempotencyKey,
      std::string_view productKind, std::string_view tier, std::string_view accountId, std::string_view appSlug,
      int64_t expiresAt) const;
  [[nodiscard]] qs::Result<stripeCheckoutSession> retrieveCheckoutSession(std::string_view id) const;
  [[nodiscard]] qs::Result<stripeCheckoutSession> expireCheckoutSession(std::string_view id) const;

  [[nodiscard]] qs::Status verifyWebhook(std::string_view body, std::string_view signatureHeader,
                                         std::chrono::system_clock::time_point now) const;
  [[nodiscard]] qs::Status verifyWebhook(std::string_view body, std::string_view signatureHeader) const {
    return verifyWebhook(body, signatureHeader, std::chrono::system_clock::now());
  }

 private:
  mutable std::shared_mutex reconcileMu_;
  stripeReconciliationHealth reconcileHealth_;
  mutable StripeWaitGate requestWaits_{kStripeRequestWaits, kStripeRequestWaitsPerKey};
};

// Reads the configuration from the process environment; never fails (the
// problems land in configurationError).
[[nodiscard]] std::shared_ptr<stripeClient> newStripeClientFromEnv();
// The same over "NAME=value" entries in environment order (tests).
[[nodiscard]] std::shared_ptr<stripeClient> newStripeClientFromEnvList(const std::vector<std::string>& environ);

[[nodiscard]] bool validStripeID(std::string_view id, std::string_view prefix);
[[nodiscard]] std::string usableStripeEnvValue(std::string_view value);
[[nodiscard]] std::optional<int64_t> parseRollbackDepth(std::string_view value);
[[nodiscard]] bool parseBoolish(std::string_view value);
[[nodiscard]] std::string unixToRFC3339(int64_t seconds);
[[nodiscard]] std::string appendQuery(std::string_view url, std::string_view query);
[[nodiscard]] std::string checkoutIntegrationIdentifier(std::string_view key);
// Form encoding: keys in sorted order, "+" for blanks, other reserved bytes
// as %XX.
[[nodiscard]] std::string stripeFormEncode(const StripeForm& form);
// Whether the API origin may receive the secret key: https, or plain http
// to a loopback host (the tests' peer). The configuration and every REST
// call ask it.
[[nodiscard]] bool acceptableStripeAPIBase(std::string_view base);
// A REST call refused before connecting: its origin may not receive the key.
inline constexpr qs::Sentinel ErrStripeOriginRefused{
    "stripe request refused: the API origin may not receive the secret key"};

}  // namespace tavix::control
