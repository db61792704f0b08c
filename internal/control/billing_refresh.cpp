// Writing Stripe's state into the ledger and the account: the
// authoritative refresh of an account, the application of one webhook
// event, and the reconciler that refreshes every account.

#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "framework/core/collection.h"
#include "framework/core/serve_event.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/query.h"
#include "internal/control/access.h"
#include "internal/control/billing.h"
#include "internal/control/dedicated_allocations.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

namespace bj = boost::json;
using qs::core::RecordPtr;

// One row per Stripe subscription, looked up by subscriptionId. An account may own several rows,
// and its entitlements are folded from all of them, so changing one row means folding the account
// again in the same transaction.
constexpr const char* kLedger = "stripe_subscriptions";

// A reconciliation pass refreshes this many accounts at once and ends
// within this bound, its Stripe calls included.
constexpr size_t kReconcileParallel = 4;
constexpr auto kReconcilePassBound = std::chrono::seconds(15);

// Floors to whole seconds, so 1700000000.9 becomes 1700000000.
int64_t unixNow(BillingClock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
}

// An empty list gives "[]", the same text a refresh stores in processedEventIds for a row it
// creates.
std::string jsonStrings(const std::vector<std::string>& items) {
  qs::json::Writer w;
  w.beginArray();
  for (const auto& s : items) w.string(s);
  w.endArray();
  return w.take();
}

// The fields both writers set on a ledger row from a read of Stripe.
void setLedgerFields(qs::core::Record& row, const stripeSubscriptionSnapshot& s, std::string_view customer,
                     std::string_view accountId, const stripePriceKinds& kinds, BillingClock::time_point now) {
  // The old status and start time have to be read before the Set calls below overwrite them.
  const std::string previousStatus = row.GetString("status");
  const int64_t previousSince = row.GetInt("pastDueSince");
  int64_t since = 0;
  // A subscription that stays past due keeps its first start time: past_due since 1000 and
  // refreshed at 5000 still says 1000. One that was active before gets 5000, and a status other
  // than past_due resets the value to 0.
  if (s.Status == "past_due") since = previousStatus == "past_due" && previousSince > 0 ? previousSince : unixNow(now);
  const ProductIdentity id = currentProductIdentity(kinds, s);
  std::string tier;
  // The first non-empty tier wins, so {"", "x"} gives "x". If the prices name no tier, the row
  // keeps the one it already had instead of losing it.
  for (const auto& t : id.tiers) {
    if (!t.empty()) {
      tier = t;
      break;
    }
  }
  if (tier.empty()) tier = row.GetString("builderTier");
  row.Set("subscriptionId", s.ID);
  row.Set("customerId", std::string(customer));
  row.Set("accountId", std::string(accountId));
  row.Set("status", s.Status);
  row.Set("currentPeriodEnd", subscriptionPeriodEnd(s));
  row.Set("pastDueSince", since);
  row.Set("builderTier", tier);
  row.Set("priceKinds", textMapJSON(kinds));
  row.Set("snapshot", encodeStripeSubscription(s));
  row.Set("lastSyncedAt", formatRfc3339(std::chrono::floor<std::chrono::seconds>(now)));
}

// Folds every ledger row of the account into it, moves the selection
// deadlines and the Dedicated units, and saves the account.
qs::Status refreshEntitlements(const stripeClient& c, qs::core::App& tx, const RecordPtr& account, bool clearError,
                               BillingClock::time_point now, const char* listContext, const char* saveContext) {
  // Callers save their ledger rows first and pass the same transaction, so this read includes what
  // they have just written. Run before those saves, it would fold stale rows.
  auto rows = accountLedgerRows(tx, account->Id);
  if (!rows) {
    // The two context texts may be null, in which case the error passes through unwrapped. The
    // full refresh passes null for both; the event path names its steps.
    if (listContext) return qs::fail(qs::Error::wrap(listContext, rows.error()));
    return qs::fail(rows.error());
  }
  // Each row is decoded once for both the fold and the Dedicated units; a
  // row that fails to decode fails the fold, so the units only ever see
  // rows that all decoded.
  const DecodedLedger ledger = decodeLedgerRows(c, *rows);
  QS_ASSIGN_OR_RETURN(auto aggregate,
                      aggregateDecodedStripeSubscriptionsAt(c, ledger, account->GetString("planTier"), now));
  // Has to be taken before applyStripeAggregate changes the account, because the selection step
  // below needs the capacity from before this refresh beside the new aggregate.
  const auto previous = recordAppTierCapacity(*account);
  applyStripeAggregate(c, *account, clearError, aggregate, now);
  QS_TRY(reconcileStripePlacementTierSelections(tx, *account, previous, now, aggregate));
  QS_TRY(reconcileStripeDedicatedAllocations(tx, *account, ledger.rows, now));
  account->IgnoreUnchangedFields(true);
  if (auto st = tx.Save(account); !st) {
    if (saveContext) return qs::fail(qs::Error::wrap(saveContext, st.error()));
    return st;
  }
  return qs::ok();
}

// A missing row comes back as ErrNoRows, which callers must tell apart from a real database
// failure. It takes either the app or a transaction, so the event path can use it for both its
// early look and its recheck.
qs::Result<RecordPtr> findLedgerRow(qs::core::App& app, std::string_view subscriptionId) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCachedCollectionByNameOrId(kLedger));
  return app.FindFirstRecordByData(c, "subscriptionId", std::string(subscriptionId));
}

bool cursorsEqual(const stripeEventCursor& a, const stripeEventCursor& b) {
  return a.exists == b.exists && a.created == b.created && a.id == b.id;
}

// What a writer remembers of a ledger row before it reads Stripe: the
// event cursor, which only events move, and the row version, which every
// write moves (refreshes included). The row may be written from that read
// only while both are as they were.
struct LedgerRowSeen {
  // A default-built value stands for "no row was there": applySubscriptionEvent leaves it so when
  // its first lookup finds nothing, and later tests cursor.exists.
  stripeEventCursor cursor;
  int64_t version = 0;
};

// Fails if the row's cursor cannot be read, so an unreadable row is not mistaken for an unchanged
// one.
qs::Result<LedgerRowSeen> seenLedgerRow(const qs::core::Record& row) {
  QS_ASSIGN_OR_RETURN(auto cursor, stripeRecordCursor(row));
  return LedgerRowSeen{std::move(cursor), row.GetInt("rowVersion")};
}

// Both parts must match. If a refresh moved rowVersion from 4 to 5 and left the cursor alone, a
// writer that saw 4 gets false and must not write its older read of Stripe.
qs::Result<bool> ledgerRowUnchanged(const qs::core::Record& row, const LedgerRowSeen& seen) {
  QS_ASSIGN_OR_RETURN(auto now, seenLedgerRow(row));
  return cursorsEqual(now.cursor, seen.cursor) && now.version == seen.version;
}

// Changes the record in memory only; the caller must save it in the same transaction as the fields
// it set. A write that skipped this would go unnoticed by another writer holding the old version.
void moveLedgerVersion(qs::core::Record& row) { row.Set("rowVersion", row.GetInt("rowVersion") + 1); }

// A refresh that lost the race to another writer reads Stripe again; past
// this many reads the caller sees the conflict.
constexpr int kRefreshAttempts = 3;

// Declared here so the retry loop can call it; the definition is in the second unnamed namespace,
// which is the same namespace within this source file.
qs::Status reconcileStripeAccountOnce(const stripeClient& c, qs::core::App& app, std::string_view accountId,
                                      BillingClock::time_point now);

}  // namespace

// Refreshes one account from Stripe, starting over when another writer touched its ledger rows in
// the meantime. Each attempt reads the account, the ledger and Stripe again, since reusing the old
// read is just what the conflict forbids.
qs::Status reconcileStripeAccount(const stripeClient& c, qs::core::App& app, std::string_view accountId,
                                  BillingClock::time_point now) {
  qs::Status st = qs::ok();
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    st = reconcileStripeAccountOnce(c, app, accountId, now);
    // Success and errors other than the conflict end the loop at once. After a third conflict the
    // loop runs out and that conflict is returned.
    if (st || !qs::is(st.error(), errStripeSubscriptionStateChanged)) return st;
  }
  return st;
}

namespace {

// Works in two phases. First it notes the state of the ledger rows and reads every subscription
// from Stripe, outside any transaction, so none is held open during network calls. Then one
// transaction checks that the rows are still as noted, writes them and folds them into the
// account.
qs::Status reconcileStripeAccountOnce(const stripeClient& c, qs::core::App& app, std::string_view accountId,
                                      BillingClock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto account, app.FindRecordById("users", accountId));
  const std::string customer = account->GetString("stripeCustomerId");
  auto ids = c.listCustomerSubscriptionIDs(customer);
  if (!ids) return qs::fail(qs::Error::wrap("list customer subscriptions", ids.error()));
  // The rows are noted before the subscriptions are retrieved. Noted afterwards, a write that
  // landed during the Stripe calls would look like the starting state and be overwritten with
  // older data.
  QS_ASSIGN_OR_RETURN(auto rows, accountLedgerRows(app, accountId));
  std::map<std::string, RecordPtr> remembered;
  std::map<std::string, LedgerRowSeen> cursors;
  for (const auto& row : rows) {
    // A row bound to another customer stops the refresh before any subscription is retrieved or
    // written.
    if (row->GetString("customerId") != customer) {
      return qs::fail("stored subscription customer binding conflicts with account");
    }
    const std::string sub = row->GetString("subscriptionId");
    remembered[sub] = row;
    QS_ASSIGN_OR_RETURN(cursors[sub], seenLedgerRow(*row));
  }
  // Stripe's list comes first, then subscriptions known only to the ledger. If Stripe lists sub_b
  // and the ledger holds sub_a and sub_b, the order is sub_b, sub_a, so a subscription missing
  // from the list is still looked up.
  std::vector<std::string> order = *ids;
  for (const auto& [sub, row] : remembered) {
    if (std::find(order.begin(), order.end(), sub) == order.end()) order.push_back(sub);
  }
  std::vector<stripeSubscriptionSnapshot> kept;
  for (const auto& sub : order) {
    auto s = c.retrieveSubscription(sub);
    if (!s) {
      // Only a 404 means the subscription is gone. Any other failure aborts the whole refresh, so
      // an outage at Stripe cannot be taken for a cancellation.
      if (stripeHTTPStatus(s.error()) != 404) {
        return qs::fail(qs::Error::wrap(fmt::format("retrieve subscription {}", sub), s.error()));
      }
      auto row = remembered.find(sub);
      // Gone from Stripe and never in the ledger: there is nothing to update.
      if (row == remembered.end()) continue;
      // Stripe no longer has the subscription, so its last stored snapshot is marked canceled and
      // goes through the same checks and write as a live one. The row stays in the ledger.
      QS_ASSIGN_OR_RETURN(auto stored, decodeRecordSnapshot(*row->second));
      stored.Status = "canceled";
      stored.CancelAtPeriodEnd = false;
      s = std::move(stored);
    }
    if (auto st = validateStripeSubscription(*s); !st) {
      return qs::fail(qs::Error::wrap(fmt::format("validate subscription {}", sub), st.error()));
    }
    // The answer must be for the subscription asked about and belong to this account's customer,
    // or its state could be written to the wrong row.
    if (s->ID != sub || s->Customer != customer) return qs::fail(fmt::format("subscription {} binding mismatch", sub));
    kept.push_back(std::move(*s));
  }
  // All rows and the account are committed together: a conflict on the third subscription also
  // undoes the writes for the first two.
  return app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    // The account is loaded again because its customer may have changed during the Stripe calls.
    // This fresh record is also the one that refreshEntitlements changes and saves.
    QS_ASSIGN_OR_RETURN(auto fresh, tx.FindRecordById("users", accountId));
    if (fresh->GetString("stripeCustomerId") != customer) return qs::fail("billing account customer binding changed");
    QS_ASSIGN_OR_RETURN(auto ledger, tx.FindCachedCollectionByNameOrId(kLedger));
    for (const auto& s : kept) {
      auto found = tx.FindFirstRecordByData(ledger, "subscriptionId", s.ID);
      RecordPtr row;
      if (!found) {
        if (!qs::is(found.error(), qs::sqldb::ErrNoRows)) return qs::fail(found.error());
        // The row was there at the start and has since disappeared, so another writer was active;
        // the caller's loop reads everything again.
        if (cursors.contains(s.ID)) return qs::fail(errStripeSubscriptionStateChanged);
        row = qs::core::NewRecord(ledger);
        // A row created by a refresh has seen no event, yet gets a cursor. 1 is the lowest time
        // validCreated accepts, so no valid event is older than this placeholder.
        row->Set("lastEventCreated", 1);
        // Drops the first four characters, the "sub_" prefix: sub_123 gives evt_reconcile_123.
        row->Set("lastEventId", "evt_reconcile_" + s.ID.substr(4));
        row->Set("processedEventIds", "[]");
      } else {
        row = *found;
        if (row->GetString("accountId") != accountId || row->GetString("customerId") != customer) {
          return qs::fail("subscription binding changed during reconciliation");
        }
        // A row that exists now but was not noted at the start was created in between, so it
        // counts as changed. A row whose cursor cannot be read is treated the same way.
        auto was = cursors.find(s.ID);
        auto unchanged = was == cursors.end() ? qs::Result<bool>(false) : ledgerRowUnchanged(*row, was->second);
        if (!unchanged || !*unchanged) {
          return qs::fail(errStripeSubscriptionStateChanged);
        }
      }
      // Gets the existing row, or null for a new one, and has to see it before setLedgerFields
      // replaces the stored priceKinds.
      QS_ASSIGN_OR_RETURN(auto kinds, durablePriceKinds(c, found ? row.get() : nullptr, s));
      setLedgerFields(*row, s, customer, accountId, kinds, now);
      // Existing rows keep their event cursor here; the version is what tells a webhook writer
      // that this refresh came in between.
      moveLedgerVersion(*row);
      row->IgnoreUnchangedFields(true);
      QS_TRY(tx.Save(row));
    }
    // Runs even if no subscription was kept, so an account without any still has its entitlements
    // recomputed.
    return refreshEntitlements(c, tx, fresh, true, now, nullptr, nullptr);
  });
}

}  // namespace

// Puts the failure on the account in a transaction of its own, so it has to be called after the
// failed one has ended, or the note would be rolled back with it. The result is dropped: if this
// save fails, the caller still reports the original error.
void recordStripeReconcileError(qs::core::App& app, std::string_view accountId, const qs::Error& err) {
  std::string text = "stripe reconciliation: " + err.message();
  // The limit counts bytes and includes the prefix. That takes 23, leaving 477 for the message.
  if (text.size() > 500) text.resize(500);
  const bool identity = qs::is(err, errStripeSubscriptionPriceIdentity);
  (void)app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto account, tx.FindRecordById("users", accountId));
    account->Set("planBillingError", text);
    // Only a price identity error moves the state to conflict; other errors leave planBillingState
    // as it was.
    if (identity) account->Set("planBillingState", "conflict");
    account->IgnoreUnchangedFields(true);
    return tx.Save(account);
  });
}

// Refreshes the accounts that have a Stripe customer, going on past those that fail, and returns
// the failures joined. Every return path after beginReconciliation calls finishReconciliation, and
// a new early return must do so too.
qs::Status reconcileAllStripeAccounts(stripeClient& c, qs::core::App& app, BillingClock::time_point now) {
  c.beginReconciliation(now);
  auto users = app.FindCachedCollectionByNameOrId("users");
  // A failed collection lookup is carried on as a failed account list, so both are handled by the
  // one branch below. Sorting by creation keeps positions steady between passes, which the resume
  // position depends on.
  auto accounts = users ? app.FindRecordsByFilter(*users, "stripeCustomerId != ''", "created")
                        : qs::Result<std::vector<RecordPtr>>(qs::fail(users.error()));
  if (!accounts) {
    c.finishReconciliation(now, accounts.error());
    return qs::fail(accounts.error());
  }
  c.setReconciliationAccounts(static_cast<int64_t>(accounts->size()));
  // The pass ends by its deadline however many accounts there are and
  // however slowly Stripe answers: the fleet's gate waits for a completed
  // pass. Accounts are refreshed a few at once; one that the pass could
  // not reach counts as an error of the pass, so the next pass (a minute
  // later) tries it again.
  const auto deadline = std::chrono::steady_clock::now() + kReconcilePassBound;
  const size_t n = accounts->size();
  // Starts where an earlier unfinished pass stopped. The modulo covers a list that has shrunk: a
  // saved 7 with 5 accounts starts at 2. The test for zero avoids a modulo by zero.
  const size_t first = n == 0 ? 0 : c.reconcileResumeAt.load() % n;
  std::atomic<size_t> next{0};
  std::atomic<size_t> reached{0};
  std::mutex mu;
  std::vector<qs::Error> errors;
  size_t unreached = 0;
  auto work = [&] {
    // Built inside the worker, so each thread holds its own for as long as it runs.
    const StripeCallDeadline bound(deadline);
    // The shared counter hands each index to exactly one worker. The walk wraps around: with 5
    // accounts and first = 3 the positions are 3, 4, 0, 1, 2.
    for (size_t i = next++; i < n; i = next++) {
      const auto& account = (*accounts)[(first + i) % n];
      // Workers keep claiming indexes after the deadline but only count them, so reached and
      // unreached add up to n.
      if (std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(mu);
        ++unreached;
        continue;
      }
      // Counts attempts, failed ones included, so an account that keeps failing does not hold the
      // resume position in place.
      ++reached;
      if (auto st = reconcileStripeAccount(c, app, account->Id, now); !st) {
        // Done before the lock is taken, so other workers don't wait on this database write.
        recordStripeReconcileError(app, account->Id, st.error());
        std::lock_guard lock(mu);
        errors.push_back(qs::Error::wrap(fmt::format("account {}", account->Id), st.error()));
      }
    }
  };
  {
    // Leaving this block destroys the threads, and a jthread joins when destroyed. The code after
    // it can therefore read errors and unreached without the lock.
    std::vector<std::jthread> helpers;
    // The calling thread is a worker too, so it is subtracted: 10 accounts need 3 helpers, 2 need
    // 1. With none the sum is 0 - 0, which keeps the unsigned value from wrapping.
    const size_t extra = std::min<size_t>(kReconcileParallel, n) - (n == 0 ? 0 : 1);
    for (size_t i = 0; i < extra; ++i) helpers.emplace_back(work);
    work();
  }
  if (unreached > 0) {
    // With first = 3, 4 accounts reached and n = 10, the next pass starts at 7. A pass that
    // reaches everyone leaves the saved position alone.
    c.reconcileResumeAt = (first + reached.load()) % n;
    errors.push_back(qs::Error(fmt::format("{} accounts not reached within the pass deadline", unreached)));
  }
  auto joined = qs::Error::join(errors);
  c.finishReconciliation(now, joined);
  if (joined) return qs::fail(*joined);
  return qs::ok();
}

namespace {

// The flag says whether delivering the event again may help. Malformed events are permanent;
// database failures, failed Stripe calls and lost races are retryable.
stripeEventApplyError permanent(qs::Error err) { return {std::move(err), false}; }
stripeEventApplyError retryable(qs::Error err) { return {std::move(err), true}; }

struct SubscriptionEvent {
  std::string id;
  std::string type;
  int64_t created = 0;
  stripeSubscriptionSnapshot object;
};

// The event read from its parsed body, which stays the caller's.
qs::Result<SubscriptionEvent> decodeSubscriptionEvent(const bj::object& o) {
  SubscriptionEvent ev;
  // An absent or null field leaves the string empty for later validation to judge; a value of
  // another type, such as "id": 5, is a decoding error.
  auto text = [&](const char* k, std::string& out) -> qs::Status {
    auto it = o.find(k);
    if (it == o.end() || it->value().is_null()) return qs::ok();
    if (!it->value().is_string()) return qs::fail(fmt::format("json: cannot unmarshal {}", k));
    out = std::string(it->value().get_string());
    return qs::ok();
  };
  QS_TRY(text("id", ev.id));
  QS_TRY(text("type", ev.type));
  if (auto it = o.find("created"); it != o.end() && !it->value().is_null()) {
    // A number written with a fraction or exponent parses as a double and is refused, even if its
    // value is whole.
    if (!it->value().is_int64()) return qs::fail("json: cannot unmarshal created");
    ev.created = it->value().get_int64();
  }
  // Missing data is no error at this point. The object keeps its empty ids, and the routing check
  // in parseStripeSubscriptionEvent turns away a subscription event like that.
  if (auto it = o.find("data"); it != o.end() && it->value().is_object()) {
    if (auto obj = it->value().get_object().find("object");
        obj != it->value().get_object().end() && obj->value().is_object()) {
      QS_ASSIGN_OR_RETURN(ev.object, decodeStripeSubscription(obj->value().get_object()));
    }
  }
  return ev;
}

// The lower bound also refuses 0, the value left when an event carries no created time.
bool validCreated(int64_t created) { return created >= 1 && created <= kMaxSafeInteger; }

// Uses the invoice only to find the account, then runs the full refresh, so no amount or period is
// taken from the event. Delivering it twice simply refreshes twice. Fields of the wrong type are
// left at their defaults for the single check below to refuse.
std::optional<stripeEventApplyError> applyInvoicePaid(const stripeClient& c, qs::core::App& app, const bj::object& o) {
  std::string id, customer, invoiceId, status;
  int64_t created = 0;
  bool paid = false;
  if (auto it = o.find("id"); it != o.end() && it->value().is_string()) id = std::string(it->value().get_string());
  if (auto it = o.find("created"); it != o.end() && it->value().is_int64()) created = it->value().get_int64();
  if (auto it = o.find("data"); it != o.end() && it->value().is_object()) {
    if (auto obj = it->value().get_object().find("object");
        obj != it->value().get_object().end() && obj->value().is_object()) {
      const auto& inv = obj->value().get_object();
      if (auto v = inv.find("id"); v != inv.end() && v->value().is_string()) invoiceId = std::string(v->value().get_string());
      if (auto v = inv.find("status"); v != inv.end() && v->value().is_string()) status = std::string(v->value().get_string());
      if (auto v = inv.find("paid"); v != inv.end() && v->value().is_bool()) paid = v->value().get_bool();
      // Stripe sends the customer either as a plain id or, when expanded, as an object: "cus_1"
      // and {"id": "cus_1"} both give cus_1.
      if (auto v = inv.find("customer"); v != inv.end()) {
        if (v->value().is_string()) {
          customer = std::string(v->value().get_string());
        } else if (v->value().is_object()) {
          if (auto cid = v->value().get_object().find("id");
              cid != v->value().get_object().end() && cid->value().is_string()) {
            customer = std::string(cid->value().get_string());
          }
        }
      }
    }
  }
  // Both status and the paid flag must agree; an invoice without the flag leaves it false and is
  // refused.
  if (!validStripeID(id, "evt_") || !validCreated(created) || !validStripeID(invoiceId, "in_") ||
      !validStripeID(customer, "cus_") || status != "paid" || !paid) {
    return permanent(qs::Error("invalid paid invoice event"));
  }
  auto users = app.FindCachedCollectionByNameOrId("users");
  if (!users) return retryable(qs::Error::wrap("look up paid invoice customer", users.error()));
  auto account = app.FindFirstRecordByData(*users, "stripeCustomerId", customer);
  if (!account) {
    // An unknown customer is logged and counts as handled, since returning an error would report a
    // failure for an account that isn't here. A failed lookup is different and may be retried.
    if (qs::is(account.error(), qs::sqldb::ErrNoRows)) {
      app.Logger().Warn("stripe webhook: no account for paid invoice", {qs::logger::Attr("customer", customer)});
      return std::nullopt;
    }
    return retryable(qs::Error::wrap("look up paid invoice customer", account.error()));
  }
  if (auto st = reconcileStripeAccount(c, app, (*account)->Id, BillingClock::now()); !st) {
    return retryable(qs::Error::wrap("reconcile paid invoice account", st.error()));
  }
  return std::nullopt;
}

// A body read as a subscription event: whether it is one, the event, and
// why it cannot be applied (none for an event of another type).
struct parsedSubscriptionEvent {
  bool subscription = false;
  SubscriptionEvent event;
  std::optional<stripeEventApplyError> err;
};

// Sorts a body into three outcomes: an error, a usable subscription event, or an event of another
// type, which has neither the flag nor an error and is ignored by the caller.
parsedSubscriptionEvent parseStripeSubscriptionEvent(const bj::object& event) {
  parsedSubscriptionEvent out;
  auto decoded = decodeSubscriptionEvent(event);
  if (!decoded) {
    out.err = permanent(qs::Error::wrap("decode event", decoded.error()));
    return out;
  }
  out.event = std::move(*decoded);
  // Bound after the move, so it refers to the event held in the result.
  const SubscriptionEvent& ev = out.event;
  if (!ev.type.starts_with("customer.subscription.")) return out;
  out.subscription = true;
  if (ev.type.size() > 128 || !validStripeID(ev.id, "evt_") || !validCreated(ev.created)) {
    out.err = permanent(qs::Error("invalid subscription event envelope"));
  } else if (!validStripeID(ev.object.ID, "sub_") || !validStripeID(ev.object.Customer, "cus_")) {
    out.err = permanent(qs::Error("invalid subscription routing ids"));
  }
  return out;
}

// Applies one subscription event in two phases, like the refresh: note the ledger row and read
// Stripe, then recheck and write in one transaction. An empty result means done or nothing to do.
// A lost race is not retried here but returned as retryable.
std::optional<stripeEventApplyError> applySubscriptionEvent(const stripeClient& c, qs::core::App& app,
                                                            const bj::object& event) {
  auto parsed = parseStripeSubscriptionEvent(event);
  if (parsed.err) return parsed.err;
  if (!parsed.subscription) return std::nullopt;
  const SubscriptionEvent& ev = parsed.event;
  const std::string& subId = ev.object.ID;
  const std::string& customer = ev.object.Customer;
  auto users = app.FindCachedCollectionByNameOrId("users");
  if (!users) return retryable(qs::Error::wrap("look up Stripe customer", users.error()));
  auto found = app.FindFirstRecordByData(*users, "stripeCustomerId", customer);
  if (!found) {
    if (qs::is(found.error(), qs::sqldb::ErrNoRows)) {
      app.Logger().Warn("stripe webhook: no account for customer",
                        {qs::logger::Attr("customer", customer), qs::logger::Attr("type", ev.type)});
      return std::nullopt;
    }
    return retryable(qs::Error::wrap("look up Stripe customer", found.error()));
  }
  const std::string accountId = (*found)->Id;
  LedgerRowSeen seen;
  stripeSubscriptionSnapshot prior;
  auto row = findLedgerRow(app, subId);
  if (!row && !qs::is(row.error(), qs::sqldb::ErrNoRows)) {
    return retryable(qs::Error::wrap("read Stripe subscription state", row.error()));
  }
  if (row) {
    const auto& r = **row;
    if (r.GetString("customerId") != customer || r.GetString("accountId") != accountId) {
      return retryable(qs::Error("subscription binding conflicts with durable state"));
    }
    auto cur = seenLedgerRow(r);
    if (!cur) return retryable(qs::Error::wrap("read Stripe event cursor", cur.error()));
    seen = *cur;
    // Turns away a replay before spending a Stripe call. The same test runs again in the
    // transaction, because a parallel delivery may have applied the event by then.
    auto applied = stripeEventAlreadyApplied(r, ev.id, ev.created);
    if (!applied) return retryable(qs::Error::wrap("read Stripe replay state", applied.error()));
    if (*applied) return std::nullopt;
    auto p = decodeRecordSnapshot(r);
    if (!p) return retryable(qs::Error::wrap("read prior Stripe subscription", p.error()));
    prior = std::move(*p);
  }
  // The event only routes and orders; the state comes from Stripe.
  auto current = c.retrieveSubscription(subId);
  if (!current) {
    // A 404 is expected only for a deletion. The result is then built from the prior snapshot, or
    // from the ids alone if the ledger had no row, and still has to pass validation. For other
    // event types the 404 is returned as retryable.
    if (stripeHTTPStatus(current.error()) == 404 && ev.type == "customer.subscription.deleted") {
      stripeSubscriptionSnapshot gone = prior;
      gone.ID = subId;
      gone.Customer = customer;
      gone.Status = "canceled";
      gone.CancelAtPeriodEnd = false;
      current = std::move(gone);
    } else {
      return retryable(qs::Error::wrap("retrieve current Stripe subscription", current.error()));
    }
  }
  if (auto st = validateStripeSubscription(*current); !st) {
    return retryable(qs::Error::wrap("validate current Stripe subscription", st.error()));
  }
  if (current->ID != subId || current->Customer != customer) {
    return permanent(qs::Error("Stripe subscription response did not match signed routing ids"));
  }
  // Taken once, so the row's times and the account's fold use the same moment.
  const auto now = BillingClock::now();
  auto st = app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto account = tx.FindRecordById("users", accountId);
    if (!account) return qs::fail(qs::Error::wrap("reload billing account", account.error()));
    if ((*account)->GetString("stripeCustomerId") != customer) return qs::fail("billing account customer binding changed");
    auto again = findLedgerRow(tx, subId);
    if (!again && !qs::is(again.error(), qs::sqldb::ErrNoRows)) return qs::fail(again.error());
    RecordPtr target;
    if (again) {
      target = *again;
      if (target->GetString("customerId") != customer || target->GetString("accountId") != accountId) {
        return qs::fail("subscription binding conflicts with durable state");
      }
      // The replay test has to come before the unchanged test. If a parallel delivery applied this
      // same event, the row has changed too; in the other order a finished event would be reported
      // as a conflict.
      QS_ASSIGN_OR_RETURN(bool applied, stripeEventAlreadyApplied(*target, ev.id, ev.created));
      if (applied) return qs::ok();
      QS_ASSIGN_OR_RETURN(bool unchanged, ledgerRowUnchanged(*target, seen));
      // The row must have been there at the first look and be unchanged since. One that appeared
      // in between also counts as a conflict, since the state was read from Stripe without knowing
      // of it.
      if (!seen.cursor.exists || !unchanged) return qs::fail(errStripeSubscriptionStateChanged);
    } else {
      if (seen.cursor.exists) return qs::fail(errStripeSubscriptionStateChanged);
      QS_ASSIGN_OR_RETURN(auto ledger, tx.FindCachedCollectionByNameOrId(kLedger));
      target = qs::core::NewRecord(ledger);
    }
    // Extends the row's existing list of event ids, so it reads the row before processedEventIds
    // is replaced below.
    QS_ASSIGN_OR_RETURN(auto processed, appendStripeEventID(*target, ev.id));
    QS_ASSIGN_OR_RETURN(auto kinds, durablePriceKinds(c, again ? target.get() : nullptr, *current));
    setLedgerFields(*target, *current, customer, accountId, kinds, now);
    target->Set("lastEventCreated", ev.created);
    target->Set("lastEventId", ev.id);
    target->Set("processedEventIds", jsonStrings(processed));
    moveLedgerVersion(*target);
    target->IgnoreUnchangedFields(true);
    if (auto saved = tx.Save(target); !saved) return qs::fail(qs::Error::wrap("save Stripe subscription state", saved.error()));
    // Passes false for clearError, where the full refresh passes true. A failure here also undoes
    // the ledger row, so the event is not marked as applied without its effect on the account.
    return refreshEntitlements(c, tx, *account, false, now, "list account Stripe subscriptions",
                               "save Stripe account aggregate");
  });
  if (!st) {
    if (qs::is(st.error(), errStripeSubscriptionStateChanged)) {
      return retryable(qs::Error::wrapWithText("Stripe subscription changed during refresh", st.error()));
    }
    // The conflict stays visible on the account even though the event's
    // own writes were rolled back.
    if (qs::is(st.error(), errStripeSubscriptionPriceIdentity)) {
      recordStripeReconcileError(app, accountId, st.error());
    }
    return retryable(qs::Error::wrap("commit Stripe billing state", st.error()));
  }
  return std::nullopt;
}

}  // namespace

// Parses the body once and routes it by type: invoice.paid has its own path and everything else
// goes to the subscription path, which ignores foreign types. A missing or null type counts as
// empty and ends up ignored as well.
std::optional<stripeEventApplyError> applyStripeBillingEvent(const stripeClient& c, qs::core::App& app,
                                                             std::string_view body) {
  auto doc = qs::json::parse(body);
  if (!doc || !doc->is_object()) {
    return permanent(qs::Error::wrap("decode event", doc ? qs::Error("json: cannot unmarshal event") : doc.error()));
  }
  // A reference into doc, so doc has to stay alive until the chosen handler returns.
  const auto& o = doc->get_object();
  std::string type;
  if (auto it = o.find("type"); it != o.end()) {
    if (!it->value().is_string() && !it->value().is_null()) {
      return permanent(qs::Error::wrap("decode event", qs::Error("json: cannot unmarshal type")));
    }
    if (it->value().is_string()) type = std::string(it->value().get_string());
  }
  if (type != "invoice.paid") return applySubscriptionEvent(c, app, o);
  return applyInvoicePaid(c, app, o);
}

// Ties a background thread to the app's life: serving starts it, terminating stops it. Without a
// configured client no hook is registered. Both hooks share the Runner, which outlives this call
// through their captures.
void registerStripeReconciler(qs::core::App& app, std::shared_ptr<stripeClient> client) {
  if (!client->configured()) return;
  struct Runner {
    std::jthread thread;
    bool started = false;
    std::mutex mu;
  };
  auto runner = std::make_shared<Runner>();
  app.OnTerminate().BindFunc([runner](qs::core::TerminateEvent& e) -> qs::Status {
    // The thread is moved out under the lock and joined after it is released, so the lock isn't
    // held through a whole pass. If serving never began, the thread is empty and the join is
    // skipped.
    std::jthread thread;
    {
      std::lock_guard lock(runner->mu);
      thread = std::move(runner->thread);
    }
    // A run under way finishes first: its writes must not outlive the
    // database they go to.
    if (thread.joinable()) {
      // Wakes a waiting loop at once, but does not interrupt a pass; the join then waits for that
      // pass to end before the remaining terminate handlers run.
      thread.request_stop();
      thread.join();
    }
    return e.Next();
  });
  app.OnServe().BindFunc([runner, client](qs::core::ServeEvent& e) -> qs::Status {
    std::lock_guard lock(runner->mu);
    // Serving again does not start a second loop. The flag is never reset, so a stopped loop is
    // not restarted either.
    if (!runner->started) {
      runner->started = true;
      auto appPtr = e.App;
      runner->thread = std::jthread([client, appPtr](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        // Zero makes the first pass run as soon as the app serves.
        auto delay = std::chrono::seconds(0);
        for (;;) {
          {
            std::unique_lock lock(m);
            // Nothing notifies this condition variable, so the wait ends by timeout or stop
            // request. The always-false predicate keeps a spurious wakeup from starting a pass
            // early, and the stop test after the comma decides whether to leave.
            if (cv.wait_for(lock, stop, delay, [] { return false; }), stop.stop_requested()) return;
          }
          if (auto st = reconcileAllStripeAccounts(*client, *appPtr, BillingClock::now()); !st) {
            appPtr->Logger().Error("Stripe reconciliation incomplete",
                                   {qs::logger::Attr("err", client->redactSecrets(st.error().message()))});
            // Accounts not reached before the deadline also make the pass fail, so a long list is
            // worked through at one-minute pauses. After a complete pass the pause is six hours.
            delay = std::chrono::seconds(60);
          } else {
            delay = std::chrono::hours(6);
          }
        }
      });
    }
    return e.Next();
  });
}

}  // namespace tavix::control
