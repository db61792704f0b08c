/*
 * Checks Stripe subscription snapshots, works out which product each price stands for, and reads
 * the JSON fields that billing keeps on ledger rows and accounts. Questions about live
 * subscriptions go from the account's rows through the stored snapshot and durablePriceKinds to
 * sets of products and tiers. The event functions use a row's last event and a bounded list of ids
 * to recognise repeated or outdated events. Readers of ledger state return errors on malformed
 * data, while those for deadlines, checkout reservations and deletion holds treat it as absent.
 */
#include "internal/control/billing_ledger.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "framework/core/collection.h"
#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "internal/control/access.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

namespace bj = boost::json;
using qs::textfmt::toLowerAscii;
using qs::textfmt::trimSpace;

// Both length bounds are inclusive. Digits, capitals and hyphens are refused, so "past_due" passes
// and "tier2" does not.
bool lowerUnderscore(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// An empty or null field comes back as a JSON null, so callers can tell "nothing stored" from text
// that fails to parse, which is an error.
qs::Result<bj::value> decodeRecordJSON(const qs::core::Record& record, std::string_view field) {
  const std::string text = recordJSONText(record, field);
  if (text.empty()) return bj::value(nullptr);
  return qs::json::parse(text);
}

std::string metadata(const stripeSubscriptionSnapshot& s, const std::string& key) {
  auto it = s.Metadata.find(key);
  return it == s.Metadata.end() ? std::string() : it->second;
}

// One entry that is not a string fails the whole list. Skipping it would make the ledger look
// shorter and could let an event be applied twice.
qs::Result<std::vector<std::string>> processedIDs(const qs::core::Record& row) {
  QS_ASSIGN_OR_RETURN(auto v, decodeRecordJSON(row, "processedEventIds"));
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return qs::fail("json: cannot unmarshal processedEventIds");
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return qs::fail("json: cannot unmarshal processedEventIds");
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

// An empty status counts as ended here, so a caller for which it means a damaged row must test for
// it first, as accountHasAnyNonterminalStripeSubscription does.
bool terminalStripeStatus(std::string_view s) { return s.empty() || s == "canceled" || s == "incomplete_expired"; }

qs::Status saveChangedColumns(qs::core::App& app, const qs::core::RecordPtr& record) {
  record->IgnoreUnchangedFields(true);
  return app.Save(record);
}

// The field may hold raw JSON, a string or a decoded value. A string is returned as it is and
// taken to be JSON text already, while other values are marshalled; a value that cannot be
// marshalled reads as empty.
std::string recordJSONText(const qs::core::Record& record, std::string_view field) {
  const qs::Any raw = record.GetRaw(field);
  if (const auto* v = qs::types::objectValue<qs::types::JSONRaw>(raw)) {
    std::string text = v->String();
    return text == "null" ? std::string() : text;
  }
  if (raw.isString()) return raw.asString();
  if (raw.isNull()) return {};
  auto text = qs::json::marshal(raw);
  return text && *text != "null" ? *text : std::string();
}

qs::Result<stripeSubscriptionSnapshot> decodeRecordSnapshot(const qs::core::Record& row) {
  return decodeStripeSubscription(recordJSONText(row, "snapshot"));
}

qs::Status validateStripeSubscription(const stripeSubscriptionSnapshot& s) {
  if (!validStripeID(s.ID, "sub_") || !validStripeID(s.Customer, "cus_")) {
    return qs::fail("invalid Stripe subscription/customer id");
  }
  if (!lowerUnderscore(s.Status, 1, 64)) return qs::fail("invalid Stripe subscription status");
  if (!s.LatestInvoice.ID.empty() && !validStripeID(s.LatestInvoice.ID, "in_")) {
    return qs::fail("invalid Stripe latest invoice id");
  }
  if (!s.LatestInvoice.Status.empty() && !lowerUnderscore(s.LatestInvoice.Status, 1, 64)) {
    return qs::fail("invalid Stripe latest invoice status");
  }
  // A snapshot whose item list has further pages is refused, because products and period ends
  // worked out from part of the items would be incomplete.
  if (s.CurrentPeriodEnd < 0 || s.CurrentPeriodEnd > kMaxSafeInteger || s.Items.HasMore || s.Items.Data.size() > 1000) {
    return qs::fail("invalid Stripe subscription period/items");
  }
  const std::string kind = metadata(s, "tavix_product_kind");
  // The tier must be well formed because durablePriceKinds may store it as the price's lasting
  // kind. Missing product metadata is allowed, since configured prices can identify the
  // subscription without it.
  if (kind == "builder" && !lowerUnderscore(metadata(s, "tavix_builder_tier"), 1, 64)) {
    return qs::fail("invalid Stripe Builder metadata");
  }
  if (!kind.empty() && kind != "builder" && kind != "relay" && kind != "testenv") {
    return qs::fail("invalid Stripe product metadata");
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < s.Items.Data.size(); ++i) {
    const auto& item = s.Items.Data[i];
    // Item ids must be unique within the subscription, but two items may share a price.
    if (!validStripeID(item.ID, "si_") || !seen.insert(item.ID).second || !validStripeID(item.Price.ID, "price_")) {
      return qs::fail(fmt::format("invalid Stripe subscription item {}", i));
    }
    // An absent quantity is accepted, while an explicit 0 is an error.
    if (item.Quantity && (*item.Quantity < 1 || *item.Quantity > 1000000)) {
      return qs::fail(fmt::format("invalid Stripe subscription item quantity {}", i));
    }
    if (item.CurrentPeriodEnd < 0 || item.CurrentPeriodEnd > kMaxSafeInteger) {
      return qs::fail(fmt::format("invalid Stripe subscription item period {}", i));
    }
    if (item.Price.UnitAmount && (*item.Price.UnitAmount < 0 || *item.Price.UnitAmount > 1000000000000)) {
      return qs::fail(fmt::format("invalid Stripe price amount {}", i));
    }
    if (item.Price.Recurring && (item.Price.Recurring->IntervalCount < 0 || item.Price.Recurring->IntervalCount > 10000)) {
      return qs::fail(fmt::format("invalid Stripe recurring interval count {}", i));
    }
  }
  return qs::ok();
}

// Maps each price to "relay", "testenv" or "builder:" plus a tier. It starts from the kinds stored
// on the row, lets the configured prices override them, and turns to metadata or the row's tier
// only for a single unknown price. It returns the map and leaves the row unchanged; row may be
// null.
qs::Result<stripePriceKinds> durablePriceKinds(const stripeClient& c, const qs::core::Record* row,
                                               const stripeSubscriptionSnapshot& s) {
  stripePriceKinds kinds;
  if (row) {
    QS_ASSIGN_OR_RETURN(auto stored, decodeRecordJSON(*row, "priceKinds"));
    if (!stored.is_null()) {
      if (!stored.is_object()) return qs::fail("json: cannot unmarshal priceKinds");
      for (const auto& kv : stored.get_object()) {
        if (!kv.value().is_string()) return qs::fail("json: cannot unmarshal priceKinds");
        kinds[std::string(kv.key())] = std::string(kv.value().get_string());
      }
    }
  }
  // Counted before the loop adds configured prices, so it reflects only what the row already knew.
  const size_t storedCount = kinds.size();
  std::vector<std::string> unknown;
  size_t recognised = 0;
  for (const auto& item : s.Items.Data) {
    const std::string& price = item.Price.ID;
    if (auto it = c.priceToTier.find(price); it != c.priceToTier.end()) {
      kinds[price] = "builder:" + it->second;
      ++recognised;
    } else if (c.relayPriceIDs.contains(price)) {
      kinds[price] = "relay";
      ++recognised;
    } else if (c.testEnvPriceIDs.contains(price)) {
      kinds[price] = "testenv";
      // A price dropped from the configuration but stored on the row keeps its stored kind and is
      // not unknown.
      ++recognised;
    } else if (!kinds.contains(price)) {
      unknown.push_back(price);
    }
  }
  // An ended subscription is not refused over an unknown price. That price is simply missing from
  // the map, and currentProductIdentity passes over it.
  if (unknown.empty() || terminalStripeStatus(s.Status)) return kinds;
  const auto identityError = [&](std::string_view what) {
    return qs::fail(qs::Error::wrapWithText(
        fmt::format("{}: subscription {} contains {}", errStripeSubscriptionPriceIdentity.text, s.ID, what),
        qs::Error(errStripeSubscriptionPriceIdentity)));
  };
  // Once the row has stored kinds, metadata is no longer consulted for a new price: it could still
  // describe the price that was replaced.
  if (storedCount > 0) return identityError("an unrecognized replacement price");
  // Metadata describes the subscription as a whole, so it can settle a price only when that price
  // belongs to the sole item.
  if (s.Items.Data.size() != 1 || unknown.size() != 1 || recognised != 0) {
    return identityError("ambiguous unrecognized prices");
  }
  const std::string price = unknown.front();
  const std::string kind = metadata(s, "tavix_product_kind");
  if (kind == "relay" || kind == "testenv") {
    kinds[price] = kind;
  } else if (kind == "builder") {
    kinds[price] = "builder:" + metadata(s, "tavix_builder_tier");
  } else if (!kind.empty()) {
    return identityError("invalid product metadata");
  } else {
    // Without metadata, the row's builderTier is believed only if the row's earlier snapshot
    // already contained this same price. A snapshot that cannot be decoded counts as no match, and
    // the price is then refused.
    bool fromRow = false;
    if (row && !row->GetString("builderTier").empty()) {
      if (auto prior = decodeRecordSnapshot(*row)) {
        for (const auto& item : prior->Items.Data) fromRow = fromRow || item.Price.ID == price;
      }
    }
    if (!fromRow) return identityError("an unrecognized price");
    kinds[price] = "builder:" + row->GetString("builderTier");
  }
  return kinds;
}

ProductIdentity currentProductIdentity(const stripePriceKinds& kinds, const stripeSubscriptionSnapshot& s) {
  ProductIdentity out;
  for (const auto& item : s.Items.Data) {
    auto it = kinds.find(item.Price.ID);
    if (it == kinds.end() || it->second.empty()) continue;
    if (it->second.starts_with("builder:")) {
      out.products.insert("builder");
      // The prefix "builder:" is 8 characters long, so "builder:pro" yields the tier "pro".
      out.tiers.insert(it->second.substr(8));
    } else {
      out.products.insert(it->second);
    }
  }
  return out;
}

ProductIdentity productIdentityWithAddOns(const stripeClient& c, const stripePriceKinds& kinds,
                                          const stripeSubscriptionSnapshot& s) {
  ProductIdentity id = currentProductIdentity(kinds, s);
  for (const auto& tier : id.tiers) {
    // An entry set to false adds nothing; the tier must be listed with a true value to bring the
    // add-on.
    if (auto it = c.relayByTier.find(tier); it != c.relayByTier.end() && it->second) id.products.insert("relay");
    if (auto it = c.testEnvByTier.find(tier); it != c.testEnvByTier.end() && it->second) id.products.insert("testenv");
  }
  return id;
}

int64_t subscriptionPeriodEnd(const stripeSubscriptionSnapshot& s) {
  int64_t end = s.CurrentPeriodEnd;
  for (const auto& item : s.Items.Data) end = std::max(end, item.CurrentPeriodEnd);
  return end;
}

// Lenient by design of its result: malformed JSON gives an empty map, and entries that are not
// strings or are blank after trimming are dropped. Keys are lowercased, so " Pro " and "pro"
// become one entry and the later one wins.
std::map<std::string, std::string> recordTierStringMap(const qs::core::Record& account, std::string_view field) {
  std::map<std::string, std::string> out;
  auto v = decodeRecordJSON(account, field);
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) continue;
    std::string key = lowerTrim(kv.key());
    std::string value(trimSpace(kv.value().get_string()));
    if (!key.empty() && !value.empty()) out[key] = value;
  }
  return out;
}

// Compares instants, not text, because offsets can reverse the order: "2030-01-01T01:00:00+02:00"
// is earlier than "2030-01-01T00:00:00Z". The chosen text is returned unchanged. Entries that do
// not parse are skipped, a tie keeps the first tier in key order, and no valid entry gives "".
std::string earliestTierDeadline(const std::map<std::string, std::string>& deadlines) {
  std::string best;
  std::optional<Rfc3339Time> bestAt;
  for (const auto& [tier, text] : deadlines) {
    auto t = parseRfc3339(text);
    if (!t) continue;
    if (!bestAt || t->seconds < bestAt->seconds ||
        (t->seconds == bestAt->seconds && t->nanoseconds < bestAt->nanoseconds)) {
      bestAt = t;
      best = text;
    }
  }
  return best;
}

std::string encodeCheckoutAttempt(const stripeCheckoutAttempt& a) {
  qs::json::Writer w;
  w.beginObject();
  w.key("product");
  w.string(a.product);
  w.key("price");
  w.string(a.price);
  // Optional fields are left out when empty or 0, and decodeCheckoutAttempt then restores them as
  // the struct's defaults.
  if (!a.tier.empty()) {
    w.key("tier");
    w.string(a.tier);
  }
  if (a.quantity != 0) {
    w.key("quantity");
    w.integer(a.quantity);
  }
  if (!a.appSlug.empty()) {
    w.key("appSlug");
    w.string(a.appSlug);
  }
  w.key("token");
  w.string(a.token);
  if (!a.sessionId.empty()) {
    w.key("sessionId");
    w.string(a.sessionId);
  }
  w.key("pendingUntil");
  w.string(a.pendingUntil);
  w.key("sessionExpiresAt");
  w.integer(a.sessionExpiresAt);
  w.endObject();
  return w.take();
}

qs::Result<stripeCheckoutAttempt> decodeCheckoutAttempt(const qs::core::Record& account) {
  QS_ASSIGN_OR_RETURN(auto v, decodeRecordJSON(account, "stripeCheckoutAttempt"));
  stripeCheckoutAttempt a;
  if (v.is_null()) return a;
  if (!v.is_object()) return qs::fail("json: cannot unmarshal stripeCheckoutAttempt");
  for (const auto& kv : v.get_object()) {
    // Keys match without regard to ASCII case and unknown keys are ignored. A null keeps the
    // field's default, but a known key with a value of the wrong type fails the whole decode.
    const std::string key = toLowerAscii(kv.key());
    const auto& val = kv.value();
    auto text = [&](std::string& out) -> qs::Status {
      if (val.is_null()) return qs::ok();
      if (!val.is_string()) return qs::fail("json: cannot unmarshal " + key);
      out = std::string(val.get_string());
      return qs::ok();
    };
    auto integer = [&](int64_t& out) -> qs::Status {
      if (val.is_null()) return qs::ok();
      if (val.is_int64()) {
        out = val.get_int64();
        return qs::ok();
      }
      if (val.is_uint64() && val.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(val.get_uint64());
        return qs::ok();
      }
      return qs::fail("json: cannot unmarshal " + key);
    };
    if (key == "product") QS_TRY(text(a.product));
    if (key == "price") QS_TRY(text(a.price));
    if (key == "tier") QS_TRY(text(a.tier));
    if (key == "quantity") QS_TRY(integer(a.quantity));
    if (key == "appslug") QS_TRY(text(a.appSlug));
    if (key == "token") QS_TRY(text(a.token));
    if (key == "sessionid") QS_TRY(text(a.sessionId));
    if (key == "pendinguntil") QS_TRY(text(a.pendingUntil));
    if (key == "sessionexpiresat") QS_TRY(integer(a.sessionExpiresAt));
  }
  return a;
}

// Returns the reservation only while it still holds; unreadable, incomplete or expired data all
// give nullopt, so callers cannot tell these apart.
std::optional<stripeCheckoutAttempt> activeCheckoutPending(const qs::core::Record& account,
                                                           BillingClock::time_point now) {
  auto a = decodeCheckoutAttempt(account);
  if (!a) return std::nullopt;
  // The encoder omits a quantity of 0, and such a reservation counts as one unit.
  if (a->quantity == 0) a->quantity = 1;
  if (a->token.empty() || a->product.empty()) return std::nullopt;
  auto until = parseRfc3339(a->pendingUntil);
  if (!until || !instantBefore(now, *until)) return std::nullopt;
  if (a->quantity < 1 || a->quantity > 99) return std::nullopt;
  // Two limits must both lie ahead: pendingUntil and the session's expiry in Unix seconds.
  // Rounding down keeps an expiry of 101 valid at 100.9 and ends it at exactly 101.
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (!(nowSeconds < a->sessionExpiresAt)) return std::nullopt;
  return *a;
}

// The creation time is stored as a float, so its fraction is cut off before the range check. A row
// that has recorded no event has no valid time or id and gives an error, not a cursor with exists
// set to false.
qs::Result<stripeEventCursor> stripeRecordCursor(const qs::core::Record& row) {
  const auto created = qs::json::wholeNumber(std::trunc(row.GetFloat("lastEventCreated")), 1, kMaxSafeInteger);
  const std::string id = row.GetString("lastEventId");
  if (!created || !validStripeID(id, "evt_")) return qs::fail("invalid durable Stripe event cursor");
  return stripeEventCursor{true, *created, id};
}

qs::Result<bool> containsStripeEventID(const qs::core::Record& row, std::string_view id) {
  QS_ASSIGN_OR_RETURN(auto ids, processedIDs(row));
  // appendStripeEventID never returns more than 64 ids once it has added one, so a longer list is
  // treated as damage.
  if (ids.size() > 64) return qs::fail("Stripe replay ledger exceeds its bound");
  for (const auto& e : ids) {
    // Ids are checked only up to the match; an invalid entry after it goes unnoticed by this call.
    if (!validStripeID(e, "evt_")) return qs::fail("Stripe replay ledger contains an invalid event id");
    if (e == id) return true;
  }
  return false;
}

qs::Result<std::vector<std::string>> appendStripeEventID(const qs::core::Record& row, std::string_view id) {
  QS_ASSIGN_OR_RETURN(auto ids, processedIDs(row));
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return ids;
  ids.emplace_back(id);
  // Drops from the front, where the oldest additions are: adding to a full list of 64 makes 65,
  // and the first is removed. The caller has to store the returned list.
  if (ids.size() > 64) ids.erase(ids.begin(), ids.end() - 64);
  return ids;
}

qs::Result<bool> stripeEventAlreadyApplied(const qs::core::Record& row, std::string_view id, int64_t created) {
  QS_ASSIGN_OR_RETURN(auto cursor, stripeRecordCursor(row));
  QS_ASSIGN_OR_RETURN(bool seen, containsStripeEventID(row, id));
  // An event older than the cursor counts as applied even if its id has left the list. Equal times
  // do not, since different events can share a second: with the cursor at 1700, an unseen event
  // from 1699 is skipped and one from 1700 is not.
  return seen || created < cursor.created;
}

qs::Result<std::vector<qs::core::RecordPtr>> accountLedgerRows(qs::core::App& app, std::string_view accountId) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCachedCollectionByNameOrId("stripe_subscriptions"));
  return app.FindRecordsByFilter(c, "accountId = {:account}", "", 0, 0, {{{"account", std::string(accountId)}}});
}

namespace {

// The product and tier sets of each live row, add-ons of its tiers added.
qs::Result<std::vector<ProductIdentity>> liveIdentities(qs::core::App& app, std::string_view accountId,
                                                        const stripeClient& c) {
  QS_ASSIGN_OR_RETURN(auto rows, accountLedgerRows(app, accountId));
  std::vector<ProductIdentity> out;
  for (const auto& row : rows) {
    const std::string status = row->GetString("status");
    // Ended rows are skipped before decoding, so an old snapshot that no longer decodes cannot
    // block the account. A live row that fails makes the whole call fail.
    if (terminalStripeStatus(status)) continue;
    QS_ASSIGN_OR_RETURN(auto snapshot, decodeRecordSnapshot(*row));
    QS_ASSIGN_OR_RETURN(auto kinds, durablePriceKinds(c, row.get(), snapshot));
    out.push_back(productIdentityWithAddOns(c, kinds, snapshot));
  }
  return out;
}

}  // namespace

qs::Result<bool> accountHasNonterminalCheckoutProduct(qs::core::App& app, std::string_view accountId,
                                                      std::string_view product, std::string_view tier,
                                                      const stripeClient& c) {
  QS_ASSIGN_OR_RETURN(auto ids, liveIdentities(app, accountId, c));
  const std::string wantedTier = lowerTrim(tier);
  for (const auto& id : ids) {
    // With mixed tiers enabled, a Builder checkout clashes only with a live subscription to the
    // same tier; otherwise any live Builder subscription clashes. An account on "pro" asking for
    // "team" gets false in the first case and true in the second. For other products, an add-on
    // included in a live tier counts as already held.
    if (product == "builder" && !tier.empty() && c.mixedTiersEnabled) {
      if (id.tiers.contains(wantedTier)) return true;
    } else if (id.products.contains(std::string(product))) {
      return true;
    }
  }
  return false;
}

qs::Result<std::set<std::string>> accountNonterminalBuilderTiers(qs::core::App& app, std::string_view accountId,
                                                                 const stripeClient& c) {
  QS_ASSIGN_OR_RETURN(auto ids, liveIdentities(app, accountId, c));
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(id.tiers.begin(), id.tiers.end());
  return out;
}

// Relies on the status column alone, so it answers even when a snapshot or price cannot be
// resolved. An empty status is an error if reached before a live row, so that damage is not
// mistaken for an ended subscription.
qs::Result<bool> accountHasAnyNonterminalStripeSubscription(qs::core::App& app, std::string_view accountId) {
  QS_ASSIGN_OR_RETURN(auto rows, accountLedgerRows(app, accountId));
  for (const auto& row : rows) {
    const std::string status = row->GetString("status");
    if (status.empty()) return qs::fail("Stripe subscription ledger contains an invalid empty status");
    if (!terminalStripeStatus(status)) return true;
  }
  return false;
}

std::map<std::string, int64_t> effectiveRecordAppTierCapacity(const qs::core::Record& account,
                                                              BillingClock::time_point now) {
  auto capacity = recordAppTierCapacity(account);
  for (auto& [tier, slots] : capacity) {
    // The slots become 0 but the tier stays in the map. App selection takes an empty map to mean
    // that no per-tier capacity is recorded, and removing lapsed tiers would send it down the
    // quotaApps path.
    if (!controlBuilderTierAccessAllowed(account, tier, now)) slots = 0;
  }
  return capacity;
}

BillingDeletionHold activeBillingDeletion(const qs::core::Record& account, BillingClock::time_point now) {
  auto v = decodeRecordJSON(account, "billingDeletionAttempt");
  if (!v || !v->is_object()) return {};
  std::string token, until;
  if (auto it = v->get_object().find("token"); it != v->get_object().end() && it->value().is_string()) {
    token = std::string(it->value().get_string());
  }
  if (auto it = v->get_object().find("pendingUntil"); it != v->get_object().end() && it->value().is_string()) {
    until = std::string(it->value().get_string());
  }
  auto t = parseRfc3339(until);
  // A hold needs a token and a pendingUntil still ahead of now. At the exact moment of
  // pendingUntil it is over, and missing or malformed data gives an inactive hold with empty
  // fields.
  if (token.empty() || !t || !instantBefore(now, *t)) return {};
  return {token, until, true};
}

}  // namespace tavix::control
