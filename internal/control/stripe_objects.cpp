// Stripe's objects as billing reads and stores them.

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "internal/control/shared_text.h"
#include "internal/control/stripe_client.h"

namespace tavix::control {

namespace {

namespace bj = boost::json;

// Takes the member's name and not its value, so payload content stays out of the error text.
qs::Error decodeError(std::string_view what) { return qs::Error("json: cannot decode " + std::string(what)); }

// Null means the key is absent; a JSON null comes back as a pointer to a null value, which is why
// callers test for both. The pointer reaches into `o` and lasts only as long as that object.
const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// An absent or null member leaves `out` as it was, so the default in the caller's struct stands;
// only a wrong type is an error. readBool and the object form of readInt keep the same rule.
qs::Status readText(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return qs::ok();
  if (!v->is_string()) return qs::fail(decodeError(key));
  out = std::string(v->get_string());
  return qs::ok();
}

qs::Status readBool(const bj::object& o, std::string_view key, bool& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return qs::ok();
  if (!v->is_bool()) return qs::fail(decodeError(key));
  out = v->get_bool();
  return qs::ok();
}

// The parser holds whole numbers as int64 and turns to uint64 only above that range, so
// 9223372036854775807 passes and 9223372036854775808 is refused. A number written with a fraction
// or exponent, such as 1.0, is a double and is refused too.
qs::Status readInt(const bj::value& v, std::string_view key, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
  } else {
    return qs::fail(decodeError(key));
  }
  return qs::ok();
}

qs::Status readInt(const bj::object& o, std::string_view key, int64_t& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return qs::ok();
  return readInt(*v, key, out);
}

// Unlike readInt, this clears `out` when the member is absent or null, so "no value" stays
// distinct from 0.
qs::Status readOptInt(const bj::object& o, std::string_view key, std::optional<int64_t>& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) {
    out.reset();
    return qs::ok();
  }
  // Read into a local first, so a failed decode leaves `out` unchanged.
  int64_t n = 0;
  QS_TRY(readInt(*v, key, n));
  out = n;
  return qs::ok();
}

// A bare id or an expanded object with "id".
qs::Status readExpandableID(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return qs::ok();
  if (v->is_string()) {
    out = std::string(v->get_string());
    return qs::ok();
  }
  if (!v->is_object()) return qs::fail(decodeError(key));
  // An expanded object without an "id" still succeeds and leaves `out` untouched.
  return readText(v->get_object(), "id", out);
}

// Accepts a bare id or an expanded price. With a bare id only p.ID is set, and amount, currency
// and recurring keep what they held.
qs::Status readPrice(const bj::value& v, stripeSubscriptionPrice& p) {
  if (v.is_null()) return qs::ok();
  if (v.is_string()) {
    p.ID = std::string(v.get_string());
    return qs::ok();
  }
  if (!v.is_object()) return qs::fail(decodeError("price"));
  const auto& o = v.get_object();
  QS_TRY(readText(o, "id", p.ID));
  QS_TRY(readOptInt(o, "unit_amount", p.UnitAmount));
  QS_TRY(readText(o, "currency", p.Currency));
  const bj::value* r = member(o, "recurring");
  if (!r || r->is_null()) {
    p.Recurring.reset();
  } else if (!r->is_object()) {
    return qs::fail(decodeError("recurring"));
  } else {
    // Filled on the side and assigned once both reads pass, so a failure never leaves a half-read
    // Recurring in the price.
    stripeRecurringPrice rec;
    QS_TRY(readText(r->get_object(), "interval", rec.Interval));
    QS_TRY(readInt(r->get_object(), "interval_count", rec.IntervalCount));
    p.Recurring = rec;
  }
  return qs::ok();
}

// A null element in the item list is an error, whereas a null price inside an item is accepted by
// readPrice.
qs::Status readItem(const bj::value& v, stripeSubscriptionItem& item) {
  if (!v.is_object()) return qs::fail(decodeError("item"));
  const auto& o = v.get_object();
  QS_TRY(readText(o, "id", item.ID));
  QS_TRY(readOptInt(o, "quantity", item.Quantity));
  QS_TRY(readInt(o, "current_period_end", item.CurrentPeriodEnd));
  if (const bj::value* p = member(o, "price")) QS_TRY(readPrice(*p, item.Price));
  return qs::ok();
}

// Serves both the list embedded in a subscription and a separately fetched page, since the two
// share the has_more/data layout. Members missing from the JSON leave `items` as it was.
qs::Status readItems(const bj::value& v, stripeSubscriptionItems& items) {
  if (v.is_null()) return qs::ok();
  if (!v.is_object()) return qs::fail(decodeError("items"));
  const auto& o = v.get_object();
  QS_TRY(readBool(o, "has_more", items.HasMore));
  if (const bj::value* data = member(o, "data"); data && !data->is_null()) {
    if (!data->is_array()) return qs::fail(decodeError("data"));
    // The list is replaced, not extended; retrieveSubscription does the merging of pages itself.
    items.Data.clear();
    for (const auto& e : data->get_array()) {
      stripeSubscriptionItem item;
      // A bad element stops here with the earlier ones already stored, so `items` is complete only
      // when ok is returned.
      QS_TRY(readItem(e, item));
      items.Data.push_back(std::move(item));
    }
  }
  return qs::ok();
}

// Writes an explicit null for an empty value. readOptInt turns that back into an empty optional,
// so 0 and "no value" survive a round trip.
void writeOptInt(qs::json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  w.key(key);
  if (v) {
    w.integer(*v);
  } else {
    w.null();
  }
}

}  // namespace

// Pass a fresh `page`: whatever the answer omits keeps its earlier value. A document that is just
// null succeeds and adds no items.
qs::Status decodeStripeItemPage(std::string_view json, stripeSubscriptionItems& page) {
  QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(json));
  return readItems(doc, page);
}

qs::Result<stripeSubscriptionSnapshot> decodeStripeSubscription(std::string_view json) {
  QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(json));
  if (!doc.is_object()) return qs::fail(decodeError("subscription"));
  return decodeStripeSubscription(doc.get_object());
}

// Every member is optional here, so an empty object decodes to a snapshot of defaults. A caller
// that needs an id or status has to check for it.
qs::Result<stripeSubscriptionSnapshot> decodeStripeSubscription(const bj::object& o) {
  stripeSubscriptionSnapshot s;
  QS_TRY(readText(o, "id", s.ID));
  QS_TRY(readExpandableID(o, "customer", s.Customer));
  QS_TRY(readText(o, "status", s.Status));
  QS_TRY(readBool(o, "cancel_at_period_end", s.CancelAtPeriodEnd));
  QS_TRY(readInt(o, "current_period_end", s.CurrentPeriodEnd));
  if (const bj::value* m = member(o, "metadata"); m && !m->is_null()) {
    if (!m->is_object()) return qs::fail(decodeError("metadata"));
    for (const auto& kv : m->get_object()) {
      // One value that is not text, null included, fails the whole subscription.
      if (!kv.value().is_string()) return qs::fail(decodeError("metadata"));
      s.Metadata[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  if (const bj::value* items = member(o, "items")) QS_TRY(readItems(*items, s.Items));
  // When the invoice comes as a bare id, Status and Paid stay at their defaults, which says
  // nothing about whether it was paid.
  if (const bj::value* inv = member(o, "latest_invoice"); inv && !inv->is_null()) {
    if (inv->is_string()) {
      s.LatestInvoice.ID = std::string(inv->get_string());
    } else if (inv->is_object()) {
      QS_TRY(readText(inv->get_object(), "id", s.LatestInvoice.ID));
      QS_TRY(readText(inv->get_object(), "status", s.LatestInvoice.Status));
      QS_TRY(readBool(inv->get_object(), "paid", s.LatestInvoice.Paid));
    } else {
      return qs::fail(decodeError("latest_invoice"));
    }
  }
  return s;
}

// Writes the member names that decodeStripeSubscription reads, so stored text can be decoded by
// the same code as Stripe's answers. Customer is written as a bare id, while price and latest
// invoice are written as objects even if they were read as bare ids. A new field has to be added
// on both sides to survive storage.
std::string encodeStripeSubscription(const stripeSubscriptionSnapshot& s) {
  qs::json::Writer w;
  w.beginObject();
  w.key("id");
  w.string(s.ID);
  w.key("customer");
  w.string(s.Customer);
  w.key("status");
  w.string(s.Status);
  w.key("cancel_at_period_end");
  w.boolean(s.CancelAtPeriodEnd);
  w.key("current_period_end");
  w.integer(s.CurrentPeriodEnd);
  w.key("metadata");
  writeTextMap(w, s.Metadata);
  w.key("items");
  w.beginObject();
  w.key("data");
  w.beginArray();
  for (const auto& item : s.Items.Data) {
    w.beginObject();
    w.key("id");
    w.string(item.ID);
    writeOptInt(w, "quantity", item.Quantity);
    w.key("current_period_end");
    w.integer(item.CurrentPeriodEnd);
    w.key("price");
    w.beginObject();
    w.key("id");
    w.string(item.Price.ID);
    writeOptInt(w, "unit_amount", item.Price.UnitAmount);
    w.key("currency");
    w.string(item.Price.Currency);
    w.key("recurring");
    if (item.Price.Recurring) {
      w.beginObject();
      w.key("interval");
      w.string(item.Price.Recurring->Interval);
      w.key("interval_count");
      w.integer(item.Price.Recurring->IntervalCount);
      w.endObject();
    } else {
      w.null();
    }
    w.endObject();
    w.endObject();
  }
  w.endArray();
  w.key("has_more");
  w.boolean(s.Items.HasMore);
  w.endObject();
  w.key("latest_invoice");
  w.beginObject();
  w.key("id");
  w.string(s.LatestInvoice.ID);
  w.key("status");
  w.string(s.LatestInvoice.Status);
  w.key("paid");
  w.boolean(s.LatestInvoice.Paid);
  w.endObject();
  w.endObject();
  return w.take();
}

// Gives 0 when the error carries no HTTP status, as when the connection failed. getJSON attaches
// the status but postWithIdempotency reports text only, so a rejected POST gives 0 as well.
int stripeHTTPStatus(const qs::Error& err) {
  const auto* d = qs::as<stripeHTTPError>(err);
  return d ? d->status : 0;
}

}  // namespace tavix::control
