/*
 * Creates the webhook collections, or brings existing ones up to the current fields, limits and
 * indexes, and fills the counter tables derived from them. ensureCollections drives the steps in
 * an order that matters: receipt sizes are backfilled before the receipt counters are built,
 * because those sum them. The steps can be repeated, since collections are saved only when
 * something changed. Counters are rebuilt from the event and delivery rows only while their "app"
 * row is missing; a rebuild writes that row last, inside a transaction. inWriteTransaction stands
 * apart and lets a record hook run a step in a transaction.
 */
#include "internal/appwebhook/collections.h"

#include <memory>

#include "framework/core/base_app.h"
#include "framework/core/events.h"

#include "framework/core/field_autodate.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_date.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_text.h"
#include "framework/core/field_url.h"
#include "framework/tools/sqldb/query.h"
#include "internal/appwebhook/limits.h"

namespace tavix::appwebhook {

namespace {

using qs::core::CollectionPtr;
using qs::core::FieldPtr;

// 1024 * 1024. Limits the delivery payload and also the config kept with past declarations.
constexpr int64_t kPayloadMaxSize = 1048576;

// The flags are positional: text("secret", false, true, 8192) is optional, hidden and limited to
// 8192.
FieldPtr text(std::string name, bool required = false, bool hidden = false, int64_t max = 0) {
  auto f = std::make_shared<qs::core::TextField>();
  f->Name = std::move(name);
  f->Required = required;
  f->Hidden = hidden;
  f->Max = max;
  return f;
}

// Whole numbers only, since these fields hold counts, byte sizes and a response status.
FieldPtr number(std::string name) {
  auto f = std::make_shared<qs::core::NumberField>();
  f->Name = std::move(name);
  f->OnlyInt = true;
  return f;
}

FieldPtr boolean(std::string name) {
  auto f = std::make_shared<qs::core::BoolField>();
  f->Name = std::move(name);
  return f;
}

FieldPtr date(std::string name) {
  auto f = std::make_shared<qs::core::DateField>();
  f->Name = std::move(name);
  return f;
}

FieldPtr json(std::string name, bool required, bool hidden = false, int64_t maxSize = 0) {
  auto f = std::make_shared<qs::core::JSONField>();
  f->Name = std::move(name);
  f->Required = required;
  f->Hidden = hidden;
  f->MaxSize = maxSize;
  return f;
}

FieldPtr url(std::string name) {
  auto f = std::make_shared<qs::core::URLField>();
  f->Name = std::move(name);
  f->Required = true;
  return f;
}

// Set on creation in both forms; onUpdate makes the difference between the created and the updated
// fields.
FieldPtr autodate(std::string name, bool onUpdate) {
  auto f = std::make_shared<qs::core::AutodateField>();
  f->Name = std::move(name);
  f->OnCreate = true;
  f->OnUpdate = onUpdate;
  return f;
}

// A new collection of this package. A table of its name left from before
// a full `migrate down` is taken over with its rows.
CollectionPtr newManaged(const char* name) {
  auto c = qs::core::NewBaseCollection(name);
  c->AdoptExistingTable(true);
  return c;
}

// The existing collection, or null when there is none.
qs::Result<CollectionPtr> existing(qs::core::App& app, const char* name) {
  auto c = app.FindCollectionByNameOrId(name);
  if (c) return *c;
  // Only "no rows" turns into null. Any other error is passed on, as callers take null as the
  // order to create the collection.
  if (qs::is(c.error(), qs::sqldb::ErrNoRows)) return CollectionPtr();
  return qs::fail(c.error());
}

// Looks at the name only: a field that exists with another type, flag or limit stays as it is. The
// result tells the caller whether a save is needed.
bool addMissing(qs::core::Collection& c, const FieldPtr& f) {
  if (c.Fields.GetByName(f->GetName())) return false;
  c.Fields.Add(f);
  return true;
}

// Changes the field in place, and the change lasts only once the caller saves the collection. A
// missing field, or one that is not a text field, is left alone and reported as no change.
bool setTextMax(qs::core::Collection& c, std::string_view name, int64_t max) {
  auto* f = dynamic_cast<qs::core::TextField*>(c.Fields.GetByName(name).get());
  if (!f || f->Max == max) return false;
  f->Max = max;
  return true;
}

// Compares names, not definitions. Giving an existing index other columns therefore needs a new
// name, or databases that already have it keep the old one.
bool addIndexIfMissing(qs::core::Collection& c, std::string_view name, bool unique, std::string_view columns) {
  if (!c.GetIndex(name).empty()) return false;
  c.AddIndex(name, unique, columns, "");
  return true;
}

// Existing and new databases take separate branches, so a field added later must go into both
// lists: the addMissing calls and the full definition below.
qs::Status ensureWebhooks(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, existing(app, kWebhooksCollection));
  if (c) {
    // Optional here though required in the full definition, as rows already in the table have no
    // direction yet.
    bool changed = addMissing(*c, text("direction"));
    // The |= evaluates its right side each time. A short-circuiting || would skip the remaining
    // additions after the first change.
    changed |= addMissing(*c, date("lastDroppedAt"));
    changed |= addMissing(*c, number("droppedCount"));
    changed |= addMissing(*c, text("secretFingerprint", false, true, 64));
    changed |= setTextMax(*c, "secret", 8192);
    // An up-to-date collection is not saved again, so a repeated run leaves the schema untouched.
    return changed ? app.Save(c) : qs::ok();
  }
  c = newManaged(kWebhooksCollection);
  c->Fields.Add(text("endpointId", true), text("direction", true), text("name"), boolean("enabled"),
                text("provider", true), json("config", true), text("specHash"), text("secret", false, true, 8192),
                boolean("secretConfigured"), text("secretFingerprint", false, true, 64), date("lastReceivedAt"),
                text("lastEventType"), text("lastStatus"), text("lastError"), date("lastDroppedAt"),
                number("droppedCount"), autodate("created", false), autodate("updated", true));
  // Unique, so an endpoint has one row at most.
  c->AddIndex("idx_qs_webhooks_endpointId", true, "endpointId", "");
  return app.Save(c);
}

// The upgrade branch also sets the text limits to those of the full definition, so the two lists
// of numbers must be kept equal.
qs::Status ensureEvents(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, existing(app, kEventsCollection));
  if (c) {
    bool changed = addMissing(*c, boolean("persistent"));
    changed |= addMissing(*c, number("receiptBytes"));
    changed |= setTextMax(*c, "eventKey", 64);
    changed |= setTextMax(*c, "endpointId", 64);
    changed |= setTextMax(*c, "eventId", 500);
    changed |= setTextMax(*c, "eventType", 200);
    changed |= setTextMax(*c, "bodySha256", 64);
    changed |= addIndexIfMissing(*c, "idx_qs_webhook_events_persistent_endpoint", false,
                                 "persistent, endpointId, created");
    changed |= addIndexIfMissing(*c, "idx_qs_webhook_events_endpoint", false, "endpointId, created");
    return changed ? app.Save(c) : qs::ok();
  }
  c = newManaged(kEventsCollection);
  c->Fields.Add(text("eventKey", true, true, 64), text("endpointId", true, false, 64),
                text("eventId", true, false, 500), text("eventType", true, false, 200),
                text("bodySha256", true, true, 64), boolean("persistent"), number("receiptBytes"),
                autodate("created", false));
  // The unique key makes the database itself refuse a second receipt for the same event key, even
  // when two requests race.
  c->AddIndex("idx_qs_webhook_events_key", true, "eventKey", "");
  // Column order matters: this index serves lookups that fix persistent, while the next one serves
  // lookups by endpoint alone, both in order of creation.
  c->AddIndex("idx_qs_webhook_events_persistent_endpoint", false, "persistent, endpointId, created", "");
  c->AddIndex("idx_qs_webhook_events_endpoint", false, "endpointId, created", "");
  return app.Save(c);
}

qs::Status ensureDeliveries(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, existing(app, kDeliveriesCollection));
  if (c) {
    bool changed = addMissing(*c, text("subscriptionRecordId"));
    changed |= addMissing(*c, text("subscriptionSpecHash"));
    changed |= addMissing(*c, number("payloadBytes"));
    changed |= addMissing(*c, date("leaseUntil"));
    // Done inline because setTextMax only handles text fields. A limit that differs in either
    // direction is set to the constant.
    if (auto* f = dynamic_cast<qs::core::JSONField*>(c->Fields.GetByName("payload").get());
        f && f->MaxSize != kPayloadMaxSize) {
      f->MaxSize = kPayloadMaxSize;
      changed = true;
    }
    changed |= addIndexIfMissing(*c, "idx_qs_webhook_deliveries_generation", false,
                                 "subscriptionRecordId, subscriptionSpecHash, status");
    return changed ? app.Save(c) : qs::ok();
  }
  c = newManaged(kDeliveriesCollection);
  c->Fields.Add(text("deliveryId", true), text("subscriptionId", true), text("subscriptionRecordId"),
                text("subscriptionSpecHash"), text("eventId", true), text("eventType", true),
                text("sourceCollection", true), text("sourceRecordId", true), text("action", true), url("url"),
                json("payload", true, true, kPayloadMaxSize), number("payloadBytes"), text("status", true),
                number("attempts"), date("nextAttemptAt"), date("lastAttemptAt"), date("leaseUntil"),
                date("deliveredAt"), number("responseStatus"), text("responseBody", false, true), text("lastError"),
                text("replayOf"), autodate("created", false), autodate("updated", true));
  c->AddIndex("idx_qs_webhook_deliveries_id", true, "deliveryId", "");
  // Status comes first, so rows of one status can be read in order of their next attempt.
  c->AddIndex("idx_qs_webhook_deliveries_due", false, "status, nextAttemptAt", "");
  c->AddIndex("idx_qs_webhook_deliveries_subscription", false, "subscriptionId, created", "");
  c->AddIndex("idx_qs_webhook_deliveries_generation", false, "subscriptionRecordId, subscriptionSpecHash, status",
              "");
  return app.Save(c);
}

// Added after the first releases: created where it is missing, and empty
// until an endpoint's secret changes.
qs::Status ensureSecretMarks(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, existing(app, kSecretMarksCollection));
  // An existing collection is left as it is; a field added later would need an upgrade branch like
  // the one in ensureWebhooks.
  if (c) return qs::ok();
  c = newManaged(kSecretMarksCollection);
  c->Fields.Add(text("endpointId", true, false, 64), text("markKey", true, true, 256), text("mark", true, true, 64),
                boolean("released"), autodate("created", false));
  // Not unique, so an endpoint can have several marks.
  c->AddIndex("idx_qs_webhook_secret_marks_endpoint", false, "endpointId", "");
  return app.Save(c);
}

// Added after the first releases: created where it is missing, and empty
// until an inbound declaration changes.
qs::Status ensurePastDeclarations(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, existing(app, kPastDeclarationsCollection));
  if (c) return qs::ok();
  c = newManaged(kPastDeclarationsCollection);
  c->Fields.Add(text("endpointId", true, false, 64), text("provider", false, false, 64), text("specHash", false, false, 64),
                json("config", false, false, kPayloadMaxSize), autodate("created", false));
  // Several rows per endpoint are allowed, and created orders them.
  c->AddIndex("idx_qs_webhook_past_declarations_endpoint", false, "endpointId, created", "");
  return app.Save(c);
}

// Unlike existing(), a missing collection is an error here, so it must have been created first.
qs::Result<qs::core::CollectionConstPtr> collectionNamed(qs::core::App& app, const char* name) {
  return app.FindCachedCollectionByNameOrId(name);
}

// Inserts and never updates. The unique scopeKey index would refuse a second row for a scope, so a
// rebuild must delete the old rows beforehand.
qs::Status saveCounter(qs::core::App& tx, const qs::core::CollectionConstPtr& c, std::vector<std::pair<const char*, qs::Any>> values) {
  auto r = qs::core::NewRecord(c);
  for (auto& [k, v] : values) r->Set(k, v);
  return tx.Save(r);
}

// Loads all rows and deletes them one by one through the app, which suits a table with one row per
// scope. The first failure ends the loop.
qs::Status deleteAllRecords(qs::core::App& tx, const qs::core::CollectionConstPtr& c) {
  QS_ASSIGN_OR_RETURN(auto rows, tx.FindAllRecords(c));
  for (const auto& r : rows) QS_TRY(tx.Delete(r));
  return qs::ok();
}

}  // namespace

// Replaces all receipt counters with fresh sums: one row per endpoint and one for the app.
// Receipts of 300 and 300 bytes for one endpoint and 280 for another give 2/600, 1/280 and an app
// row of 3/880. With no events, only the app row is written, with zeros. Run it in a transaction,
// since the old rows are deleted first.
qs::Status rebuildReceiptCounters(qs::core::App& tx) {
  QS_ASSIGN_OR_RETURN(auto db, tx.DB());
  auto groups = db->NewQuery(
                      "SELECT endpointId, COUNT(*) AS n, COALESCE(SUM(receiptBytes), 0) AS bytes "
                      "FROM qs_webhook_events GROUP BY endpointId")
                    .All();
  if (!groups) return qs::fail(qs::Error::wrap("aggregate webhook receipt counters", groups.error()));
  QS_ASSIGN_OR_RETURN(auto c, collectionNamed(tx, kReceiptCountersCollection));
  QS_TRY(deleteAllRecords(tx, c));
  int64_t count = 0;
  int64_t bytes = 0;
  for (const auto& g : *groups) {
    const int64_t n = g["n"].toInt();
    const int64_t b = g["bytes"].toInt();
    QS_TRY(saveCounter(tx, c, {{"scopeKey", qs::Any("endpoint:" + g["endpointId"].toText())},
                               {"receiptCount", qs::Any(n)},
                               {"receiptBytes", qs::Any(b)}}));
    count += n;
    bytes += b;
  }
  // Written even when there are no groups: ensureReceiptCounters looks for this row and would
  // otherwise rebuild on each run.
  return saveCounter(tx, c, {{"scopeKey", qs::Any("app")}, {"receiptCount", qs::Any(count)}, {"receiptBytes", qs::Any(bytes)}});
}

// Creates the table if needed, then rebuilds only if the app row is missing. Existing counters are
// not compared with the events.
qs::Status ensureReceiptCounters(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto existingCounters, existing(app, kReceiptCountersCollection));
  if (!existingCounters) {
    auto c = newManaged(kReceiptCountersCollection);
    // 73 is the 9 characters of "endpoint:" plus the 64 allowed for an endpoint id.
    c->Fields.Add(text("scopeKey", true, true, 73), number("receiptCount"), number("receiptBytes"));
    c->AddIndex("idx_qs_webhook_receipt_counters_scope", true, "scopeKey", "");
    if (auto st = app.Save(c); !st) return qs::fail(qs::Error::wrap("create webhook receipt counters", st.error()));
  }
  QS_ASSIGN_OR_RETURN(auto c, collectionNamed(app, kReceiptCountersCollection));
  auto row = app.FindFirstRecordByData(c, "scopeKey", qs::Any("app"));
  if (row) return qs::ok();
  // Only a missing row leads to a rebuild; a failed read must not cause the existing counters to
  // be deleted.
  if (!qs::is(row.error(), qs::sqldb::ErrNoRows)) {
    return qs::fail(qs::Error::wrap("read app receipt counter", row.error()));
  }
  // The rebuild deletes before it inserts, so the transaction brings the old rows back if a later
  // step fails.
  return app.RunInTransaction([](qs::core::App& tx) { return rebuildReceiptCounters(tx); });
}

// Active counts cover the four statuses named in the query, totals cover all rows. One pending
// delivery of 100 bytes and one of 50 bytes in a status outside the list give ac 1, ab 100, tc 2
// and tb 150.
qs::Status rebuildDeliveryCounters(qs::core::App& tx) {
  QS_ASSIGN_OR_RETURN(auto db, tx.DB());
  auto groups =
      db->NewQuery(
            "SELECT subscriptionId, "
            "COALESCE(SUM(CASE WHEN status IN ('pending','retrying','paused','delivering') THEN 1 ELSE 0 END), 0) AS ac, "
            "COALESCE(SUM(CASE WHEN status IN ('pending','retrying','paused','delivering') THEN payloadBytes ELSE 0 END), 0) AS ab, "
            "COUNT(*) AS tc, COALESCE(SUM(payloadBytes), 0) AS tb FROM qs_webhook_deliveries GROUP BY subscriptionId")
          .All();
  if (!groups) return qs::fail(qs::Error::wrap("aggregate webhook delivery counters", groups.error()));
  QS_ASSIGN_OR_RETURN(auto c, collectionNamed(tx, kDeliveryCountersCollection));
  QS_TRY(deleteAllRecords(tx, c));
  int64_t ac = 0, ab = 0, tc = 0, tb = 0;
  for (const auto& g : *groups) {
    const std::string id = g["subscriptionId"].toText();
    // Added up before the check for an empty id, so deliveries without a subscription still count
    // towards the app row. The app totals can therefore exceed the sum of the subscription rows.
    ac += g["ac"].toInt();
    ab += g["ab"].toInt();
    tc += g["tc"].toInt();
    tb += g["tb"].toInt();
    if (id.empty()) continue;
    QS_TRY(saveCounter(tx, c, {{"scopeKey", qs::Any("subscription:" + id)}, {"activeCount", qs::Any(g["ac"].toInt())},
                               {"activeBytes", qs::Any(g["ab"].toInt())}, {"totalCount", qs::Any(g["tc"].toInt())},
                               {"totalBytes", qs::Any(g["tb"].toInt())}}));
  }
  return saveCounter(tx, c, {{"scopeKey", qs::Any("app")}, {"activeCount", qs::Any(ac)}, {"activeBytes", qs::Any(ab)},
                             {"totalCount", qs::Any(tc)}, {"totalBytes", qs::Any(tb)}});
}

// Follows the same scheme as ensureReceiptCounters, with the app row as the sign that the counters
// have been built.
qs::Status ensureDeliveryCounters(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto found, existing(app, kDeliveryCountersCollection));
  if (!found) {
    auto c = newManaged(kDeliveryCountersCollection);
    c->Fields.Add(text("scopeKey", true, true, 78), number("activeCount"), number("activeBytes"),
                  number("totalCount"), number("totalBytes"));
    c->AddIndex("idx_qs_webhook_delivery_counters_scope", true, "scopeKey", "");
    if (auto st = app.Save(c); !st) return qs::fail(qs::Error::wrap("create webhook delivery counters", st.error()));
  }
  QS_ASSIGN_OR_RETURN(auto c, collectionNamed(app, kDeliveryCountersCollection));
  auto row = app.FindFirstRecordByData(c, "scopeKey", qs::Any("app"));
  if (row) return qs::ok();
  if (!qs::is(row.error(), qs::sqldb::ErrNoRows)) {
    return qs::fail(qs::Error::wrap("read app webhook delivery counter", row.error()));
  }
  return app.RunInTransaction([](qs::core::App& tx) { return rebuildDeliveryCounters(tx); });
}

// Safe to repeat on each start: the steps create or change only what is missing or different. An
// error in an earlier step keeps the later ones from running, except where noted below.
qs::Status ensureCollections(qs::core::App& app) {
  QS_TRY(ensureWebhooks(app));
  QS_TRY(ensureEvents(app));
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  // Gives receipts without a size an estimate: 256 plus the lengths of three texts. For orders-in,
  // e1 and order.paid that is 256 + 9 + 2 + 10 = 277. Rows with a positive size are not touched,
  // so a second run changes nothing.
  auto backfill = writer
                      ->NewQuery(
                          "UPDATE qs_webhook_events SET receiptBytes = 256 + length(endpointId) + length(eventId) + "
                          "length(eventType) WHERE receiptBytes IS NULL OR receiptBytes <= 0")
                      .Execute();
  if (!backfill) return qs::fail(qs::Error::wrap("backfill webhook receipt sizes", backfill.error()));
  // Must follow the backfill, or a first rebuild would sum sizes that are still missing.
  QS_TRY(ensureReceiptCounters(app));
  QS_TRY(ensureSecretMarks(app));
  QS_TRY(ensurePastDeclarations(app));
  // The status is held back so that the counters are attempted in either case. A counter failure
  // is only logged; the deliveries status decides the result.
  auto deliveries = ensureDeliveries(app);
  if (auto st = ensureDeliveryCounters(app); !st) {
    app.Logger().Warn("appwebhook: delivery counters unavailable", {{"err", st.error()}});
  }
  return deliveries;
}

// Joins the transaction the event is already in, or opens one for the step. Within a new one,
// e.App points at the transaction, so code that reaches the app through the event writes inside it
// as well.
qs::Status inWriteTransaction(qs::core::RecordEvent& e, const std::function<qs::Status(qs::core::App&)>& step) {
  if (e.App->IsTransactional()) return step(*e.App);
  // Copied before the swap, as e.App is the only other handle to the outer app here.
  const qs::core::AppPtr outer = e.App;
  qs::Status result = outer->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    e.App = qs::core::sharedApp(tx);
    return step(tx);
  });
  // Put back after success and failure alike, since the transaction's app must not be used once
  // the transaction has ended.
  e.App = outer;
  return result;
}

}  // namespace tavix::appwebhook
