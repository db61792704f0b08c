// The REST calls of the Stripe client and the webhook signature check.

#include <curl/curl.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <set>

#include "framework/tools/json/json.h"
#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/stripe_client.h"
#include "internal/stripesig/stripesig.h"

namespace tavix::control {

namespace {

namespace bj = boost::json;

// 1,048,576 bytes. A JSON document cut off in the middle at this size then fails the validity
// check in getJSON.
constexpr size_t kMaxStripeBody = 1 << 20;

struct StripeExchange {
  std::string body;
  int status = 0;
};

// Reports all `n` bytes as taken even when some are dropped, because curl aborts the transfer on a
// smaller count. With 1,048,570 bytes held and 100 arriving, 6 are appended and 100 is returned.
size_t onStripeBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Past the first MiB the rest is read and dropped.
  if (body->size() < kMaxStripeBody) body->append(data, std::min(n, kMaxStripeBody - body->size()));
  return n;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A client that goes straight to its host: no proxy from the environment,
// no redirects followed (a 3xx comes back as the answer), `timeout` in all.
// Null when curl cannot start one.
std::unique_ptr<CURL, CurlFree> newDirectHTTPClient(std::chrono::milliseconds timeout) {
  // Global setup has to precede the first handle; otherwise curl_easy_init does it implicitly,
  // which is not thread-safe in every curl build.
  qs::osutils::initCurlGlobal();
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The empty string is what turns proxies off; a null here would bring back the lookup in the
  // environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl reads 0 as "no limit", so `timeout` must be above zero to have an effect.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  return handle;
}

// Success means only that an HTTP answer arrived, whatever its status; postWithIdempotency and
// getJSON decide which statuses count as failures.
qs::Result<StripeExchange> stripeRequest(const stripeClient& c, bool post, std::string_view path,
                                         const std::string& body, std::string_view idempotencyKey) {
  // The secret key goes out with every request: never to an origin the
  // configuration refused, whoever calls.
  if (!acceptableStripeAPIBase(c.apiBase)) return qs::fail(ErrStripeOriginRefused);
  // The remaining time is asked for anew on each request, so a read over several pages gets a
  // current figure for every page.
  auto handle = newDirectHTTPClient(StripeCallDeadline::remaining(c.timeout));
  if (!handle) return qs::fail("cannot start a request");
  CURL* h = handle.get();
  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      // curl_slist_append returns the head of the list, which after the first call is the pointer
      // already held. Ownership is released beforehand because reset would otherwise free the very
      // list it is about to keep.
      headers.reset(next);
    }
  };
  add("Authorization: Bearer " + c.secretKey);
  add(std::string("Stripe-Version: ") + kStripeAPIVersion);
  // A header name with nothing after the colon removes curl's own header. Without this, curl may
  // send "Expect: 100-continue" on larger posts and wait for a go-ahead before sending the body.
  add("Expect:");
  if (post) {
    add("Content-Type: application/x-www-form-urlencoded");
    // Stripe answers a repeated key with the result of the first request instead of acting twice.
    // An empty key means each call acts anew.
    if (!idempotencyKey.empty()) add("Idempotency-Key: " + std::string(idempotencyKey));
  }
  const std::string url = c.apiBase + std::string(path);
  StripeExchange ex;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tavix-Billing/1.0");
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // An explicit size keeps curl from measuring the body with strlen and makes an empty form a
    // valid post of zero bytes. CURLOPT_POSTFIELDS does not copy, so `body` must stay alive until
    // the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onStripeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // curl does not fill the buffer for every failure, so an empty one falls back to the general
    // text for the code.
    std::string detail = errorText[0] ? errorText : curl_easy_strerror(rc);
    return qs::fail(qs::Error::wrapWithText("stripe request failed: " + detail, qs::Error(detail)));
  }
  // curl writes a long through this pointer, so the variable cannot be an int like
  // StripeExchange::status.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.status = static_cast<int>(status);
  return ex;
}

// Prefers Stripe's own error.message. A body of another shape, such as an HTML page from a gateway
// with status 502, gives "stripe returned 502".
std::string stripeErrorMessage(std::string_view body, int status) {
  auto doc = qs::json::parse(body);
  if (doc && doc->is_object()) {
    const auto& o = doc->get_object();
    if (auto it = o.find("error"); it != o.end() && it->value().is_object()) {
      const auto& e = it->value().get_object();
      if (auto m = e.find("message"); m != e.end() && m->value().is_string() && !m->value().get_string().empty()) {
        return std::string(m->value().get_string());
      }
    }
  }
  return fmt::format("stripe returned {}", status);
}

// As an HTML form writes a value: blanks as "+", every other byte outside
// the unreserved set as %XX. Every "%" of the percent-encoded text starts
// one escape, so "%20" there stands for a blank and nothing else.
std::string queryEscape(std::string_view s) {
  // For example "a b+c" is encoded to "a%20b%2Bc" and ends as "a+b%2Bc", so a real plus stays
  // distinct from a blank.
  return qs::textfmt::replaceAll(qs::textfmt::percentEncode(s), "%20", "+");
}

// Reads the text members named in `keys` of a JSON object answer.
qs::Result<std::map<std::string, std::string>> textMembers(std::string_view body,
                                                           std::initializer_list<std::string_view> keys) {
  // Absent and null members are left out of the map. Callers read it with operator[], so both show
  // up there as an empty string; a member of another type is an error.
  QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(body));
  if (!doc.is_object()) return qs::fail("json: cannot decode object");
  std::map<std::string, std::string> out;
  for (auto key : keys) {
    auto it = doc.get_object().find(key);
    if (it == doc.get_object().end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return qs::fail("json: cannot decode " + std::string(key));
    out[std::string(key)] = std::string(it->value().get_string());
  }
  return out;
}

qs::Result<stripeCheckoutSession> decodeSession(std::string_view body) {
  QS_ASSIGN_OR_RETURN(auto m, textMembers(body, {"id", "url", "status", "payment_status"}));
  // The values are matched to the fields by position, so their order must follow the declaration
  // of stripeCheckoutSession.
  return stripeCheckoutSession{m["id"], m["url"], m["status"], m["payment_status"]};
}

// The whole text must match, so "open" passes while an empty status or "Open" does not. The
// pattern is compiled once, on first use.
bool sessionStatusShape(std::string_view s) {
  static const RE2 kStatus("[a-z_]+");
  return RE2::FullMatch(s, kStatus);
}

}  // namespace

// Keys are escaped like values: "line_items[0][price]" goes out as "line_items%5B0%5D%5Bprice%5D".
// An empty form gives an empty body.
std::string stripeFormEncode(const StripeForm& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// Any status outside 200 to 299 is a failure, including a 3xx, since redirects are not followed.
// `out` may be null when the answer is not needed, and it is written only on success.
qs::Status stripeClient::postWithIdempotency(std::string_view path, const StripeForm& form,
                                             std::string_view idempotencyKey, std::string* out) const {
  QS_ASSIGN_OR_RETURN(auto ex, stripeRequest(*this, true, path, stripeFormEncode(form), idempotencyKey));
  if (ex.status < 200 || ex.status > 299) return qs::fail("stripe: " + stripeErrorMessage(ex.body, ex.status));
  if (out) *out = std::move(ex.body);
  return qs::ok();
}

qs::Status stripeClient::getJSON(std::string_view pathWithQuery, std::string& out) const {
  QS_ASSIGN_OR_RETURN(auto ex, stripeRequest(*this, false, pathWithQuery, {}, {}));
  if (ex.status < 200 || ex.status > 299) {
    std::string message = stripeErrorMessage(ex.body, ex.status);
    // The status travels inside the error so that stripeHTTPStatus can get it back, for instance
    // to tell a 404 from other failures.
    return qs::fail(qs::Error("stripe: " + message, std::make_shared<stripeHTTPError>(ex.status, message)));
  }
  if (!qs::json::valid(ex.body)) {
    return qs::fail(qs::Error::wrap("stripe returned malformed JSON", qs::Error("invalid JSON document")));
  }
  out = std::move(ex.body);
  return qs::ok();
}

// Returns the full item list or an error, never a partial list: the first answer carries the
// opening items, and the loop fetches pages until has_more is false.
qs::Result<stripeSubscriptionSnapshot> stripeClient::retrieveSubscription(std::string_view id) const {
  if (!validStripeID(id, "sub_")) return qs::fail("invalid Stripe subscription id");
  std::string body;
  // "%5B%5D" is an escaped "[]". Expanding latest_invoice brings its status and paid flag, which a
  // bare id would leave unset.
  QS_TRY(getJSON("/v1/subscriptions/" + queryEscape(id) + "?expand%5B%5D=items.data.price&expand%5B%5D=latest_invoice",
                 body));
  auto decoded = decodeStripeSubscription(body);
  if (!decoded) return qs::fail(qs::Error::wrap("stripe returned malformed JSON", decoded.error()));
  stripeSubscriptionSnapshot s = std::move(*decoded);
  // Seeded with the items of the first answer, so a later page that repeats one of them is caught
  // as well.
  std::set<std::string> held;
  for (const auto& item : s.Items.Data) {
    if (!item.ID.empty()) held.insert(item.ID);
  }
  int pages = 0;
  while (s.Items.HasMore) {
    // The empty check must come before back() below, which is undefined on an empty vector.
    // Exactly 1000 items pass if Stripe reports no more, but fail here if it does, since one more
    // would break the limit.
    if (pages >= 20 || s.Items.Data.empty() || s.Items.Data.size() >= 1000) {
      return qs::fail("stripe subscription item pagination exceeded safety limit");
    }
    // This reference points into Items.Data and must not be used after the push_back calls below,
    // which may move the elements. It is needed only for building the path.
    const std::string& last = s.Items.Data.back().ID;
    if (last.empty()) return qs::fail("stripe subscription item page has no cursor");
    std::string pageBody;
    QS_TRY(getJSON("/v1/subscription_items?subscription=" + queryEscape(id) + "&limit=100&starting_after=" +
                       queryEscape(last) + "&expand%5B%5D=data.price",
                   pageBody));
    ++pages;
    // Created afresh each round, because readItems leaves members missing from the answer as they
    // were.
    stripeSubscriptionItems page;
    if (auto st = decodeStripeItemPage(pageBody, page); !st) {
      return qs::fail(qs::Error::wrap("stripe returned malformed JSON", st.error()));
    }
    // The cursor is the last item held, so an empty page would lead to the same request again.
    if (page.Data.empty()) return qs::fail("stripe subscription item pagination made no progress");
    for (auto& item : page.Data) {
      if (item.ID.empty() || held.contains(item.ID)) {
        return qs::fail("stripe subscription item pagination returned an invalid duplicate");
      }
      // The id has to be recorded before the move below takes the item's contents.
      held.insert(item.ID);
      s.Items.Data.push_back(std::move(item));
      if (s.Items.Data.size() > 1000) return qs::fail("stripe subscription has too many items");
    }
    s.Items.HasMore = page.HasMore;
  }
  return s;
}

// Collects ids in every state: status=all brings in cancelled subscriptions, which Stripe's list
// leaves out by default. As with the items, a limit or a bad entry gives an error and not a
// shortened list.
qs::Result<std::vector<std::string>> stripeClient::listCustomerSubscriptionIDs(std::string_view customer) const {
  if (!validStripeID(customer, "cus_")) return qs::fail("invalid Stripe customer id");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (int page = 0;; ++page) {
    // Full pages of 100 reach the 500-id limit first, with the first id of the sixth page; this
    // limit counts when pages come back short.
    if (page >= 10) return qs::fail("Stripe subscription list exceeded pagination limit");
    std::string path = "/v1/subscriptions?customer=" + queryEscape(customer) + "&status=all&limit=100";
    if (!ids.empty()) path += "&starting_after=" + queryEscape(ids.back());
    std::string body;
    QS_TRY(getJSON(path, body));
    QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(body));
    if (!doc.is_object()) return qs::fail("stripe returned malformed JSON: json: cannot decode object");
    const auto& o = doc.get_object();
    bool hasMore = false;
    if (auto it = o.find("has_more"); it != o.end() && it->value().is_bool()) hasMore = it->value().get_bool();
    const bj::array* data = nullptr;
    if (auto it = o.find("data"); it != o.end() && it->value().is_array()) data = &it->value().get_array();
    // An empty answer is fine when nothing more is promised, as for a customer without
    // subscriptions. With has_more set, the cursor could not advance.
    if ((!data || data->empty()) && hasMore) return qs::fail("Stripe subscription list made no progress");
    if (data) {
      for (const auto& e : *data) {
        std::string id;
        if (e.is_object()) {
          if (auto it = e.get_object().find("id"); it != e.get_object().end() && it->value().is_string()) {
            id = std::string(it->value().get_string());
          }
        }
        // An element that is not an object, or has no text id, leaves `id` empty and goes through
        // this same check.
        if (!validStripeID(id, "sub_") || seen.contains(id)) {
          return qs::fail("Stripe subscription list returned an invalid duplicate");
        }
        seen.insert(id);
        ids.push_back(id);
        if (ids.size() > 500) return qs::fail("Stripe customer has too many subscriptions");
      }
    }
    if (!hasMore) return ids;
  }
}

// The idempotency key depends on the account alone, so a retry gets the customer already created
// instead of a second one. Stripe rejects a reused key whose parameters differ, so a retry with
// another email fails while the key is remembered.
qs::Result<std::string> stripeClient::createCustomer(std::string_view email, std::string_view accountId) const {
  std::string body;
  QS_TRY(postWithIdempotency("/v1/customers",
                             {{"email", std::string(email)}, {"metadata[tavix_account_id]", std::string(accountId)}},
                             "tavix-customer-" + std::string(accountId), &body));
  QS_ASSIGN_OR_RETURN(auto m, textMembers(body, {"id"}));
  if (!validStripeID(m["id"], "cus_")) return qs::fail("stripe customer create returned an invalid id");
  return m["id"];
}

// Sent without an idempotency key, so each call asks for a new portal session.
qs::Result<std::string> stripeClient::createPortalSession(std::string_view customer) const {
  std::string body;
  QS_TRY(postWithIdempotency("/v1/billing_portal/sessions",
                             {{"customer", std::string(customer)}, {"return_url", returnURL}}, "", &body));
  QS_ASSIGN_OR_RETURN(auto m, textMembers(body, {"url"}));
  if (m["url"].empty()) return qs::fail("stripe portal session returned no url");
  return m["url"];
}

// The caller's idempotency key must go with identical arguments on a retry, `expiresAt` included:
// Stripe refuses a known key with changed parameters, so an expiry recomputed from the clock would
// turn the retry into an error.
qs::Result<stripeCheckoutSession> stripeClient::createCheckoutSessionForApp(
    std::string_view customer, std::string_view price, int64_t quantity, std::string_view idempotencyKey,
    std::string_view productKind, std::string_view tier, std::string_view accountId, std::string_view appSlug,
    int64_t expiresAt) const {
  StripeForm form{
      {"mode", "subscription"},
      {"customer", std::string(customer)},
      {"line_items[0][price]", std::string(price)},
      {"line_items[0][quantity]", std::to_string(quantity)},
      {"integration_identifier", checkoutIntegrationIdentifier(idempotencyKey)},
      {"expires_at", std::to_string(expiresAt)},
      {"success_url", appendQuery(returnURL, "checkout=success")},
      {"cancel_url", appendQuery(returnURL, "checkout=cancelled")},
  };
  // Placed under subscription_data so that Stripe copies the entries onto the subscription itself,
  // where decodeStripeSubscription later finds them in Metadata.
  if (!productKind.empty()) {
    form["subscription_data[metadata][tavix_product_kind]"] = std::string(productKind);
    form["subscription_data[metadata][tavix_account_id]"] = std::string(accountId);
  }
  if (productKind == "builder") form["subscription_data[metadata][tavix_builder_tier]"] = std::string(tier);
  if (!appSlug.empty()) form["subscription_data[metadata][tavix_initial_app_slug]"] = std::string(appSlug);
  // The session names an existing customer, so Stripe needs permission to save what the buyer
  // enters: automatic tax relies on the address, and tax id collection on the name.
  if (taxEnabled) {
    form["automatic_tax[enabled]"] = "true";
    form["tax_id_collection[enabled]"] = "true";
    form["billing_address_collection"] = "required";
    form["customer_update[address]"] = "auto";
    form["customer_update[name]"] = "auto";
  }
  // Applies to an empty tier too; only "dedicated" goes without promotion codes.
  if (tier != "dedicated") form["allow_promotion_codes"] = "true";
  std::string body;
  QS_TRY(postWithIdempotency("/v1/checkout/sessions", form, idempotencyKey, &body));
  QS_ASSIGN_OR_RETURN(auto s, decodeSession(body));
  // Both are needed: the URL to send the buyer on, and a "cs_" id because the retrieve and expire
  // calls refuse anything else.
  if (!validStripeID(s.ID, "cs_") || s.URL.empty()) {
    return qs::fail("stripe checkout session returned an invalid id or no url");
  }
  return s;
}

qs::Result<stripeCheckoutSession> stripeClient::retrieveCheckoutSession(std::string_view id) const {
  if (!validStripeID(id, "cs_")) return qs::fail("invalid Stripe Checkout Session id");
  std::string body;
  QS_TRY(getJSON("/v1/checkout/sessions/" + queryEscape(id), body));
  auto s = decodeSession(body);
  if (!s) return qs::fail(qs::Error::wrap("stripe returned malformed JSON", s.error()));
  // The answer must be about the session asked for. The status is checked for its form and not
  // against a list, so callers have to cope with values they do not know. An empty URL is
  // accepted, as Stripe returns null there once a session is no longer open.
  if (s->ID != id || !sessionStatusShape(s->Status)) return qs::fail("stripe returned an invalid Checkout Session");
  return s;
}

// The key is derived from the session id, so repeating the call is harmless. A session that is
// already completed cannot be expired, and Stripe's refusal comes back as an error.
qs::Result<stripeCheckoutSession> stripeClient::expireCheckoutSession(std::string_view id) const {
  if (!validStripeID(id, "cs_")) return qs::fail("invalid Stripe Checkout Session id");
  std::string body;
  QS_TRY(postWithIdempotency("/v1/checkout/sessions/" + queryEscape(id) + "/expire", {},
                             "tavix-expire-" + std::string(id), &body));
  QS_ASSIGN_OR_RETURN(auto s, decodeSession(body));
  if (s.ID != id || s.Status != "expired") return qs::fail("stripe did not expire the Checkout Session");
  return s;
}

// `body` must be the raw bytes as received; JSON that was parsed and written out again would no
// longer match the signature.
qs::Status stripeClient::verifyWebhook(std::string_view body, std::string_view header,
                                       std::chrono::system_clock::time_point now) const {
  if (webhookSecret.empty()) return qs::fail("webhook secret not configured");
  // Callers see only "invalid webhook signature"; the finer texts below are
  // for tests and debugging.
  switch (stripesig::check(webhookSecret, body, header, now)) {
    // The one outcome that leads to ok. NoMatch, and any value without a case here, ends at the
    // failure after the switch.
    case stripesig::Outcome::Valid:
      return qs::ok();
    case stripesig::Outcome::Malformed:
      return qs::fail("malformed Stripe-Signature header");
    case stripesig::Outcome::BadTimestamp:
      return qs::fail("invalid signature timestamp");
    case stripesig::Outcome::OutsideWindow:
      return qs::fail("signature timestamp outside tolerance");
    case stripesig::Outcome::NoMatch:
      break;
  }
  return qs::fail("no matching signature");
}

}  // namespace tavix::control
