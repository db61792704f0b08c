/*
 * Keeps one stored record per paid unit of a Dedicated subscription item and moves apps on and off
 * those units. Two columns carry the protocol: desiredState says whether billing still wants the
 * unit, state says how far its server has come. The reconcile derives desiredState from the ledger
 * rows and starts the matching state, the account's assignment and the release of a slug change
 * the app, and a router's own updates are checked against a table of allowed moves. The reconcile
 * and the release write through the app handle they are given, so the caller supplies the
 * transaction; the assignment opens its own.
 */
#include "internal/control/dedicated_allocations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "framework/core/collection.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/app_slots.h"
#include "internal/control/billing.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/product_reply.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace {

constexpr const char* kAllocations = "dedicated_allocations";

// One unit the ledger calls for. allowCreate is false when the subscription may keep a unit it
// already has but may not start a new one.
struct WantedUnit {
  std::string subscriptionID;
  std::string itemID;
  int64_t unitIndex = 0;
  std::string initialSlug;
  bool allowCreate = false;
};

using UnitKey = std::pair<std::string, int64_t>;

// Item id and unit index together identify a unit, so quantity 2 of one item gives two keys,
// (item, 1) and (item, 2). The reconcile matches stored and wanted units by this key, never by
// record id.
UnitKey keyOf(const qs::core::Record& r) { return {r.GetString("subscriptionItemId"), r.GetInt("unitIndex")}; }

// Ended allocations are loaded too; the reconcile needs them to revive a returning unit instead of
// creating a second record for the same key.
qs::Result<std::vector<qs::core::RecordPtr>> accountAllocations(qs::core::App& app, const qs::core::CollectionConstPtr& c,
                                                               std::string_view accountId) {
  return app.FindRecordsByFilter(c, "accountId = {:account}", "", 0, 0, {{{"account", std::string(accountId)}}});
}

// Whether an active allocation other than `self` (empty for a unit not yet
// saved) already carries the slug. The schema lets one active allocation
// hold a slug; a save that gave it a second would fail the unique index,
// and with it every Stripe event, refresh and deletion of the account for
// as long as the other one holds it. So the unit goes without the slug,
// and the log says so.
bool slugHeldElsewhere(qs::core::App& tx, const qs::core::CollectionConstPtr& c, const std::string& slug,
                       const std::string& self, std::string_view what) {
  // Ended allocations don't count as holders, so a retained server may still carry a slug that an
  // active one has taken over.
  auto holder = tx.FindFirstRecordByFilter(c, "id != {:self} && assignedSlug = {:slug} && desiredState = 'active'",
                                           {{{"self", qs::sqldb::Value(self)}, {"slug", qs::sqldb::Value(slug)}}});
  if (!holder) return false;
  tx.Logger().Warn(what, {qs::logger::Attr("slug", slug), qs::logger::Attr("holder", (*holder)->Id)});
  return true;
}

}  // namespace

// "app-1" passes, while "-app", "app-", "App" and the empty string don't. The ranges are compared
// directly, so the result doesn't depend on the locale.
bool validDedicatedSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 40 || slug.back() == '-') return false;
  const auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok(slug.front())) return false;
  return std::all_of(slug.begin(), slug.end(), [&](char c) { return ok(c) || c == '-'; });
}

// False when the slug has no placement at all. A migrating app still counts as live, so its server
// can't be handed to another app during the move.
bool dedicatedSlugBelongsToAccount(qs::core::App& app, std::string_view slug, std::string_view accountId) {
  auto p = findPlacementBySlug(app, slug);
  if (!p) return false;
  const std::string status = (*p)->GetString("status");
  return (*p)->GetString("owner") == accountId && (status == "active" || status == "migrating");
}

// Builds the set of wanted units first and touches the store only afterwards: stored units that
// are wanted are kept or revived, missing ones created if paid for, and the rest ended. Running it
// again on the same ledger leads to the same units, as matching goes by key. An error has to roll
// back the caller's transaction, since earlier units may already be saved.
qs::Status reconcileStripeDedicatedAllocations(qs::core::App& tx, const qs::core::Record& account,
                                               const std::vector<DecodedLedgerRow>& rows,
                                               std::chrono::system_clock::time_point now) {
  auto collection = tx.FindCachedCollectionByNameOrId(kAllocations);
  if (!collection) {
    // A store without the collection has no Dedicated units to keep in step, so billing goes on
    // without them; other lookup errors stop it.
    if (qs::is(collection.error(), qs::sqldb::ErrNoRows)) return qs::ok();
    return qs::fail(qs::Error::wrap("dedicated allocation collection", collection.error()));
  }
  std::map<UnitKey, WantedUnit> wanted;
  for (const auto& entry : rows) {
    const stripeSubscriptionSnapshot& s = entry.snapshot;
    // A past_due subscription keeps its units through the grace period. A trialing one gets none
    // here, although it does grant entitlements elsewhere.
    const bool counts = s.Status == "active" ||
                        (s.Status == "past_due" && subscriptionGrantsEntitlementsAt(*entry.row, s.Status, now).grants);
    if (!counts) continue;
    const stripePriceKinds& kinds = entry.kinds;
    std::string slug;
    if (auto it = s.Metadata.find("tavix_initial_app_slug"); it != s.Metadata.end()) {
      slug = lowerTrim(it->second);
    }
    // An unusable slug is dropped rather than refused: the server was paid for and is still
    // created, only without an app.
    if (!validDedicatedSlug(slug)) slug.clear();
    // New servers need an active subscription whose latest invoice is paid. A past_due one in
    // grace keeps existing units but can't add any.
    const bool allowCreate = s.Status == "active" && s.LatestInvoice.Paid && s.LatestInvoice.Status == "paid";
    for (const auto& item : s.Items.Data) {
      auto kind = kinds.find(item.Price.ID);
      if (kind == kinds.end() || kind->second != "builder:dedicated" || item.ID.empty()) continue;
      // An item without a quantity counts as one unit.
      const int64_t quantity = item.Quantity.value_or(1);
      // Fails before anything has been written, so a bad quantity never ends or creates part of
      // the units.
      if (quantity < 1 || quantity > 99) {
        return qs::fail(fmt::format("dedicated subscription item {} has invalid quantity {}", item.ID, quantity));
      }
      for (int64_t k = 1; k <= quantity; ++k) {
        // Unit indexes start at 1. With quantity 3, units 1, 2 and 3 are wanted, but only unit 1
        // carries the slug; it is cleared after the first unit, also for the later items of the
        // same subscription, because one app runs on one server.
        wanted[{item.ID, k}] = WantedUnit{s.ID, item.ID, k, slug, allowCreate};
        slug.clear();
      }
    }
  }
  auto loaded = accountAllocations(tx, *collection, account.Id);
  if (!loaded) return qs::fail(qs::Error::wrap("list dedicated allocations", loaded.error()));
  std::map<UnitKey, qs::core::RecordPtr> byKey;
  for (const auto& r : *loaded) byKey[keyOf(*r)] = r;
  for (const auto& [key, unit] : wanted) {
    if (auto it = byKey.find(key); it != byKey.end()) {
      auto& r = it->second;
      // While the unit was ended its app may have been given another
      // server; it comes back without the app then.
      const std::string slug = r->GetString("assignedSlug");
      // Checked only when the unit comes back from being ended; a unit that stayed active is
      // itself the holder of its slug.
      if (r->GetString("desiredState") != "active" && !slug.empty() &&
          slugHeldElsewhere(tx, *collection, slug, r->Id,
                            "Dedicated unit reactivated without its app slug, which another allocation holds")) {
        // Must come before the state is chosen below, which reads assignedSlug again.
        r->Set("assignedSlug", "");
      }
      r->Set("subscriptionId", unit.subscriptionID);
      r->Set("desiredState", "active");
      const std::string state = r->GetString("state");
      if (state == "retained") {
        // A retained unit without a box starts over as "queued". With a box it goes to "assigning"
        // if it still has its app, else to "ready". Other states, such as "queued" or "failed",
        // are left as they are.
        r->Set("state", r->GetString("boxId").empty()            ? "queued"
                        : !r->GetString("assignedSlug").empty() ? "assigning"
                                                                 : "ready");
        r->Set("lastError", "");
      } else if (state == "deprovisioning" || state == "deprovisioned") {
        // The server was being torn down or is already gone, so it has to be provisioned again,
        // even if a box id is still stored.
        r->Set("state", "provisioning");
        r->Set("lastError", "");
      }
      if (auto st = saveChangedColumns(tx, r); !st) return qs::fail(qs::Error::wrap("reactivate dedicated allocation", st.error()));
    } else if (unit.allowCreate) {
      auto r = qs::core::NewRecord(*collection);
      r->Set("accountId", account.Id);
      r->Set("subscriptionId", unit.subscriptionID);
      r->Set("subscriptionItemId", unit.itemID);
      r->Set("unitIndex", unit.unitIndex);
      r->Set("desiredState", "active");
      r->Set("state", "queued");
      // The slug comes from subscription metadata, so it is used only if this account owns a live
      // placement of it. Failing either check leaves the unit without an app and doesn't fail the
      // payment's transaction.
      if (!unit.initialSlug.empty() && dedicatedSlugBelongsToAccount(tx, unit.initialSlug, account.Id) &&
          !slugHeldElsewhere(tx, *collection, unit.initialSlug, "",
                             "Dedicated unit created without its initial app slug, which another allocation holds")) {
        r->Set("assignedSlug", unit.initialSlug);
      }
      if (auto st = tx.Save(r); !st) return qs::fail(qs::Error::wrap("create dedicated allocation", st.error()));
    }
  }
  // Ends units the ledger no longer calls for, such as unit 3 when the quantity drops from 3 to 2.
  // Units already ended are skipped, as otherwise each run would reset the progress of their
  // teardown.
  for (const auto& [key, r] : byKey) {
    if (wanted.contains(key) || r->GetString("desiredState") == "ended") continue;
    r->Set("desiredState", "ended");
    // A server that still carries an app is kept as "retained" until the app is released; an empty
    // one can be torn down at once.
    r->Set("state", r->GetString("assignedSlug").empty() ? "deprovisioning" : "retained");
    if (auto st = saveChangedColumns(tx, r); !st) return qs::fail(qs::Error::wrap("end dedicated allocation", st.error()));
  }
  return qs::ok();
}

namespace {

// What the account sees of each allocation, keys in this order, every
// value text (the times in their stored form).
using dedicatedAllocationView = std::vector<std::pair<std::string_view, std::string>>;

std::vector<dedicatedAllocationView> dedicatedAllocationViews(const std::vector<qs::core::RecordPtr>& records) {
  std::vector<dedicatedAllocationView> views;
  views.reserve(records.size());
  for (const auto& r : records) {
    dedicatedAllocationView view{{"id", r->Id}};
    for (const char* k : {"state", "desiredState", "assignedSlug", "created", "updated"}) view.emplace_back(k, r->GetString(k));
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace

qs::Status billingDedicatedStatus(qs::core::RequestEvent& e) {
  auto collection = e.App->FindCachedCollectionByNameOrId(kAllocations);
  const bool configured = dedicatedProvisioningEnabled();
  if (!collection) {
    // Without the collection nothing can be allocated, so configured is false here whatever the
    // provisioning switch says.
    if (qs::is(collection.error(), qs::sqldb::ErrNoRows)) return writeRawJSON(e, 200, R"({"allocations":[],"configured":false})");
    return writeProductError(e, 503, "dedicated-unavailable", "Dedicated capacity is temporarily unavailable.");
  }
  auto records = accountAllocations(*e.App, *collection, e.Auth->Id);
  if (!records) {
    return writeProductError(e, 503, "dedicated-unavailable", "Dedicated capacity is temporarily unavailable.");
  }
  auto list = *records;
  // Oldest first, with the id breaking ties, so units created at the same stored time keep their
  // order between requests.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const std::string ca = a->GetString("created"), cb = b->GetString("created");
    return ca != cb ? ca < cb : a->Id < b->Id;
  });
  qs::json::Writer w;
  w.beginObject();
  w.key("allocations");
  w.beginArray();
  for (const auto& view : dedicatedAllocationViews(list)) {
    w.beginObject();
    for (const auto& [key, value] : view) {
      w.key(key);
      w.string(value);
    }
    w.endObject();
  }
  w.endArray();
  w.key("configured");
  w.boolean(configured);
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

// Parses the slug, then does every check and the write in one transaction, so the ownership and
// state it tested are those it saves against. On success it answers with the account's full list,
// the same reply as the status request.
qs::Status updateBillingDedicatedAssignment(qs::core::RequestEvent& e) {
  const std::string id = e.Request->PathValue("id");
  constexpr std::string_view kBadBody = "body must be JSON: {\"slug\":\"app-slug\"}";
  auto text = qs::router::ReadAll(*e.Request->Body, 65536);
  std::string slug;
  {
    if (!text) return writeProductError(e, 400, "bad-request", kBadBody);
    // Only the first JSON value counts; the rest of the body is not read.
    auto first = qs::json::parseFirst(*text);
    auto value = first ? qs::Result<qs::Any>(qs::json::toAny(*first)) : qs::Result<qs::Any>(qs::fail(first.error()));
    if (!value || !value->isMap()) return writeProductError(e, 400, "bad-request", kBadBody);
    // The key matches in any ASCII case and a null is ignored, so {"Slug":" My-App "} gives
    // "my-app" after the trim below. A body without a slug leaves it empty, which ends in the 422
    // reply rather than the 400.
    for (const auto& [k, v] : value->asMap()) {
      if (!qs::textfmt::equalFoldAscii(k, "slug") || v.isNull()) continue;
      if (!v.isString()) return writeProductError(e, 400, "bad-request", kBadBody);
      slug = v.asString();
    }
  }
  slug = lowerTrim(slug);
  if (!validDedicatedSlug(slug)) return writeProductError(e, 422, "slug-invalid", "Choose a valid published app.");
  const std::string accountId = e.Auth->Id;
  // Carries the reason out of the transaction: this case becomes a 404, every other failure a 409
  // with its message.
  bool notFound = false;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto r = tx.FindRecordById(kAllocations, id);
    // Another account's allocation gets the same answer as one that doesn't exist, so ids can't be
    // probed.
    if (!r || (*r)->GetString("accountId") != accountId) {
      notFound = true;
      return qs::fail(qs::sqldb::ErrNoRows);
    }
    auto& rec = *r;
    if (rec->GetString("desiredState") != "active") return qs::fail("This Dedicated subscription is no longer active.");
    const std::string current = rec->GetString("assignedSlug");
    // Moving to another app is allowed only once the current one no longer has a live placement on
    // this account; until then the server is in use. Sending the current slug again passes.
    if (!current.empty() && current != slug) {
      if (dedicatedSlugBelongsToAccount(tx, current, accountId)) {
        return qs::fail("Delete or move the currently assigned app before reusing this server.");
      }
      rec->Set("assignedSlug", "");
    }
    if (!dedicatedSlugBelongsToAccount(tx, slug, accountId)) return qs::fail("That app is not an active app on this account.");
    auto collection = tx.FindCachedCollectionByNameOrId(kAllocations);
    if (collection) {
      // Finds the conflict before the save, so the customer gets a readable message instead of a
      // unique index error.
      auto other = tx.FindFirstRecordByFilter(*collection, "id != {:id} && assignedSlug = {:slug} && desiredState = 'active'",
                                              {{{"id", id}, {"slug", slug}}});
      if (other) return qs::fail("That app is already assigned to another Dedicated server.");
    }
    rec->Set("assignedSlug", slug);
    const std::string state = rec->GetString("state");
    // Only a unit with a box in "ready" or "assigned" has a server that can take the app now. In
    // the other states, such as "queued" or "provisioning", the slug is stored and the state
    // stays.
    if (!rec->GetString("boxId").empty() && (state == "ready" || state == "assigned")) rec->Set("state", "assigning");
    rec->Set("lastError", "");
    return saveChangedColumns(tx, rec);
  });
  if (!st) {
    if (notFound) return writeProductError(e, 404, "dedicated-not-found", "No such Dedicated allocation.");
    return writeProductError(e, 409, "dedicated-assignment-conflict", st.error().message());
  }
  return billingDedicatedStatus(e);
}

qs::Status releaseDedicatedAllocationForSlug(qs::core::App& app, std::string_view accountId, std::string_view slug) {
  auto collection = app.FindCachedCollectionByNameOrId(kAllocations);
  if (!collection) {
    if (qs::is(collection.error(), qs::sqldb::ErrNoRows)) return qs::ok();
    return qs::fail(collection.error());
  }
  // There is no filter on desiredState: an ended unit retained for this app must be found too, or
  // its server would never be torn down.
  QS_ASSIGN_OR_RETURN(auto records,
                      app.FindRecordsByFilter(*collection, "accountId = {:account} && assignedSlug = {:slug}", "created",
                                              0, 0, {{{"account", std::string(accountId)}, {"slug", std::string(slug)}}}));
  for (const auto& r : records) {
    r->Set("assignedSlug", "");
    r->Set("lastError", "");
    if (r->GetString("desiredState") != "active") {
      // The app was the only reason to retain an ended unit.
      r->Set("state", "deprovisioning");
    } else if (const std::string box = r->GetString("boxId"); !box.empty()) {
      auto b = app.FindRecordById("boxes", box);
      // A paid unit stays and waits for its next app. It is "ready" only if its box record exists
      // and is active; a missing box record leads to "provisioning".
      r->Set("state", b && (*b)->GetString("status") == "active" ? "ready" : "provisioning");
    } else {
      r->Set("state", "queued");
    }
    QS_TRY(saveChangedColumns(app, r));
  }
  return qs::ok();
}

// Checks state and boxId only and writes nothing; other keys in the changes pass without a look.
qs::Status validateDedicatedAllocationUpdate(const qs::core::Record* record, const qs::Any::Map& changes,
                                             std::string_view scope) {
  // Binds routers only. The reconcile also makes moves that are not listed, such as "retained" to
  // "queued" or "assigning".
  static const std::map<std::string, std::set<std::string>, std::less<>> kMoves = {
      {"queued", {"provisioning", "failed"}},
      {"provisioning", {"ready", "assigning", "failed"}},
      {"ready", {"assigning", "deprovisioning", "failed"}},
      {"assigning", {"assigned", "ready", "failed"}},
      {"assigned", {"ready", "assigning", "deprovisioning", "retained", "failed"}},
      {"retained", {"deprovisioning", "ready"}},
      {"failed", {"provisioning", "assigning", "ready", "deprovisioning"}},
      {"deprovisioning", {"deprovisioned", "failed"}},
      {"deprovisioned", {"queued", "provisioning"}},
  };
  if (!record || scope != "router") return qs::fail("Dedicated allocation update is not authorized");
  const std::string stored = record->GetString("state");
  // Without a state among the changes, next equals the stored state, so an update of other fields
  // passes the move check.
  std::string next = stored;
  if (auto it = changes.find("state"); it != changes.end()) {
    if (!it->second.isString()) return qs::fail("Dedicated state must be a string");
    next = it->second.asString();
  }
  if (!kMoves.contains(next)) return qs::fail("unknown Dedicated state " + qs::textfmt::quote(next));
  auto from = kMoves.find(stored);
  // Staying in the same state is allowed. "queued" to "provisioning" passes, but "queued" straight
  // to "ready" is refused.
  if (from == kMoves.end() || (next != stored && !from->second.contains(next))) {
    return qs::fail("router cannot move Dedicated state from " + qs::textfmt::quote(stored) + " to " +
                    qs::textfmt::quote(next));
  }
  if (auto it = changes.find("boxId"); it != changes.end()) {
    if (!it->second.isString()) return qs::fail("Dedicated boxId must be a string");
    const std::string have = record->GetString("boxId");
    // The first box id, the same id again and an empty value pass; replacing one id by another
    // doesn't.
    if (!have.empty() && !it->second.asString().empty() && have != it->second.asString()) {
      return qs::fail("Dedicated box identity is immutable");
    }
  }
  return qs::ok();
}

}  // namespace tavix::control
