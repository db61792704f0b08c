// The app-slot handlers of the fleet router (reserve, commit, release,
// tier changes, retire) and the clean-up of uncommitted reservations by the
// router or the box's worker. Each call reads, tests and writes inside one
// transaction, so the single writer orders racing calls on one slug.

#include <fmt/format.h>

#include <limits>

#include "framework/core/app.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/app_slots.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/dedicated_allocations.h"
#include "internal/control/gateway.h"
#include "internal/control/product_reply.h"

namespace tavix::control {

// Prefers the exact slug and falls back to a match without regard to letter case, taking the
// oldest record. A lookup of "myapp" thus finds a stored "MyApp" when no "myapp" exists. If
// neither is found, the result is the first lookup's ErrNoRows, which callers test for.
qs::Result<qs::core::RecordPtr> findPlacementBySlug(qs::core::App& app, std::string_view slug) {
  using qs::sqldb::Value;
  QS_ASSIGN_OR_RETURN(auto placements, app.FindCachedCollectionByNameOrId("placements"));
  auto exact = app.FindFirstRecordByFilter(placements, "slug = {:slug}", {{{"slug", Value(std::string(slug))}}});
  // Only a missing row leads to the second lookup; another database error is returned as it is.
  if (exact || !qs::is(exact.error(), qs::sqldb::ErrNoRows)) return exact;
  QS_ASSIGN_OR_RETURN(auto any, app.FindRecordsByFilter(placements, "slug:lower = {:slug}", "created", 1, 0,
                                                        {{{"slug", Value(qs::textfmt::toLowerAscii(slug))}}}));
  if (any.empty()) return exact;
  return any.front();
}

namespace slot_detail {

using qs::sqldb::Value;

std::string trimmed(std::string_view s) { return std::string(qs::textfmt::trimSpace(s)); }

// The body of a slot request: text and integer members, read by name
// without regard to letter case as the fleet daemon's JSON binding does.
struct SlotBody {
  std::string slug, boxId, owner, tier, token;
  int64_t weight = 0, quotaApps = 0;
};

// If several keys differ only in letter case, the last one in the map's order wins. The pointer
// refers into `m` and is valid only while the map lives unchanged.
const qs::Any* member(const qs::Any::Map& m, std::string_view key) {
  const qs::Any* found = nullptr;
  for (const auto& [k, v] : m) {
    if (qs::textfmt::equalFoldAscii(k, key)) found = &v;
  }
  return found;
}

// An absent or null member succeeds and leaves `out` at its default. Only a value of another kind
// fails, so callers must test required members themselves.
bool textMember(const qs::Any::Map& m, std::string_view key, std::string& out) {
  const qs::Any* v = member(m, key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

// Follows the same rule for absent and null. A number that arrives as a double is taken only when
// wholeNumber can turn it into an int64_t.
bool intMember(const qs::Any::Map& m, std::string_view key, int64_t& out) {
  const qs::Any* v = member(m, key);
  if (!v || v->isNull()) return true;
  if (v->isInt()) {
    out = v->asInt();
    return true;
  }
  if (!v->isDouble()) return false;
  auto n = qs::json::wholeNumber(v->asDouble(), std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max());
  if (!n) return false;
  out = *n;
  return true;
}

// False when the body does not bind (not JSON, a member of another kind).
bool bindSlotBody(qs::core::RequestEvent& e, SlotBody& out) {
  qs::Any::Map m;
  if (!e.BindBody(m)) return false;
  // Stops at the first member of the wrong kind. Those before it are already written, so `out` is
  // not to be used after a false.
  return textMember(m, "slug", out.slug) && textMember(m, "boxId", out.boxId) && textMember(m, "owner", out.owner) &&
         textMember(m, "tier", out.tier) && textMember(m, "token", out.token) && intMember(m, "weight", out.weight) &&
         intMember(m, "quotaApps", out.quotaApps);
}

qs::Result<qs::core::RecordPtr> findSlot(qs::core::App& tx, std::string_view slug) {
  return findPlacementBySlug(tx, slug);
}

bool noRows(const qs::Error& err) { return qs::is(err, qs::sqldb::ErrNoRows); }

qs::Result<qs::core::RecordPtr> findOwner(qs::core::App& tx, std::string_view owner) {
  return tx.FindRecordById("users", owner);
}

// 400 "invalid-body" with the message, for the binders' failures.
qs::Status invalidBody(qs::core::RequestEvent& e, std::string_view message) {
  return writeProductError(e, 400, "invalid-body", message);
}

// {slug, token} trimmed; false when either is blank or the body unbound.
bool bindAppSlotCAS(qs::core::RequestEvent& e, SlotBody& body) {
  if (!bindSlotBody(e, body)) return false;
  body.slug = trimmed(body.slug);
  body.token = trimmed(body.token);
  return !body.slug.empty() && !body.token.empty();
}

bool bindAppTierChangeCommit(qs::core::RequestEvent& e, SlotBody& body) {
  if (!bindAppSlotCAS(e, body)) return false;
  // Lowered because it is compared with stored tiers that are lowered in the same way.
  body.tier = lowerTrim(body.tier);
  return !body.tier.empty();
}

// The quota refusal's numbers, filled by the check that made it.
struct QuotaRefusal {
  int64_t limit = 0, current = 0;
  std::string tier;
  // Set when the limit is what it is because Stripe could not be verified.
  std::optional<std::string> unverifiedSince;
};

qs::Status writeQuotaRefusal(qs::core::RequestEvent& e, const QuotaRefusal& q) {
  // With a tier "x" the message reads "x app limit reached (3 of 3)"; without one it starts with
  // "app limit reached".
  const std::string what = q.tier.empty() ? std::string("app") : q.tier + " app";
  qs::Any::Map detail{{"current", qs::Any(q.current)}, {"limit", qs::Any(q.limit)}, {"tier", qs::Any(q.tier)}};
  std::string message = fmt::format("{} limit reached ({} of {})", what, q.current, q.limit);
  if (q.unverifiedSince) {
    detail["billingUnverifiedSince"] = qs::Any(*q.unverifiedSince);
    message += ": " + billingUnverifiedText(*q.unverifiedSince);
  }
  qs::Any::Map error{{"code", qs::Any("quota-apps-exceeded")},
                     {"detail", qs::Any(std::move(detail))},
                     {"message", qs::Any(std::move(message))}};
  return e.JSON(403, qs::Any(qs::Any::Map{{"error", qs::Any(std::move(error))}}));
}

// The refusal, naming the cause when it is only that Stripe could not be
// verified for too long.
std::string withBillingCause(std::string_view refusal, const qs::core::Record& owner, std::string_view tier,
                             Clock::time_point now) {
  auto since = billingUnverifiedSince(owner, tier, now);
  if (!since) return std::string(refusal);
  return std::string(refusal) + ": " + billingUnverifiedText(*since);
}

// How a handler answers a failed transaction: 404 for the missing slot
// (when it has a message for it), 409 with its codes otherwise.
struct SlotFailure {
  const char* code;
  // Left null by handlers that take a missing slot as success; a missing row then gets the general
  // 409.
  const char* notFound = nullptr;
  // Set together with quotaMessage, which is sent whenever this code is.
  const char* quotaCode = nullptr;
  const char* quotaMessage = nullptr;
};

qs::Status answerFailure(qs::core::RequestEvent& e, const qs::Error& err, const SlotFailure& f) {
  if (f.notFound && noRows(err)) return writeProductError(e, 404, "app-slot-not-found", f.notFound);
  if (f.quotaCode && qs::is(err, ErrAppSlotQuotaExceeded)) return writeProductError(e, 409, f.quotaCode, f.quotaMessage);
  return writeProductError(e, 409, f.code, err.message());
}

// The slot, or null when there is none.
qs::Result<qs::core::RecordPtr> findSlotIfAny(qs::core::App& tx, std::string_view slug) {
  auto found = findSlot(tx, slug);
  if (found) return *found;
  // Only a missing row becomes null. Other errors stay errors, so a failed read is not taken for a
  // slot that is already gone.
  if (noRows(found.error())) return qs::core::RecordPtr();
  return qs::fail(found.error());
}

}  // namespace slot_detail

// Claims a slug or changes the claim on it, according to the slot's state. No slot: one is created
// as reserved. Reserved: a live reservation gives back its token and an expired one is renewed.
// Active or migrating: a request for the same tier updates the weight, and one for another tier
// starts a change that must be committed later. Retired and aborting slots are refused.
qs::Status tavixdReserveAppSlot(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindSlotBody(e, body) || trimmed(body.slug).empty() || trimmed(body.boxId).empty() ||
      trimmed(body.tier).empty() || body.weight <= 0) {
    return invalidBody(e, "slug, boxId, owner, tier, weight, and quotaApps are required");
  }
  // The other slot handlers find the slot by the trimmed slug and compare
  // the trimmed box id: a slot made with blanks around either could never
  // be committed, released or cleaned up by its box.
  body.slug = trimmed(body.slug);
  body.boxId = trimmed(body.boxId);
  std::string tier = lowerTrim(body.tier);
  const auto now = appSlotNow();
  qs::core::RecordPtr slot;
  // True when this call issued a new token. A repeat returns the token it found, and a plain
  // weight update returns an empty one.
  bool created = false;
  std::string token;
  // Lives outside the transaction, so the numbers are still there for the answer after a refusal
  // has rolled it back.
  QuotaRefusal quota{body.quotaApps, 0, tier, std::nullopt};

  // Does more than check: it replaces `tier` with the resolved one, which the code after it
  // stores, and fills `quota` for a refusal. `excluded` keeps the slot being renewed or changed
  // from counting against itself: with a limit of 3 and two other slots the count is 2, and the
  // request passes. A slot without an owner has no quota.
  auto quotaCheck = [&](qs::core::App& tx, std::string_view excluded) -> qs::Status {
    if (body.owner.empty()) return qs::ok();
    auto owner = findOwner(tx, body.owner);
    if (!owner) return qs::fail("app-slot owner does not exist");
    QS_ASSIGN_OR_RETURN(auto resolved, resolveAppSlotTierLimit(**owner, tier, body.quotaApps, now));
    tier = resolved.tier;
    quota.tier = tier;
    quota.limit = resolved.limit;
    quota.unverifiedSince = billingUnverifiedSince(**owner, resolved.perTier ? tier : "", now);
    // A negative limit means no limit, so nothing is counted.
    if (resolved.limit < 0) return qs::ok();
    QS_ASSIGN_OR_RETURN(quota.current,
                        countAllocatedAppTierSlots(tx, body.owner, tier, resolved.perTier, excluded, now));
    if (quota.current >= resolved.limit) return qs::fail(ErrAppSlotQuotaExceeded);
    return qs::ok();
  };

  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto found = findSlot(tx, body.slug);
    if (!found && !noRows(found.error())) return qs::fail(found.error());
    if (!found) {
      QS_TRY(quotaCheck(tx, ""));
      QS_ASSIGN_OR_RETURN(auto placements, tx.FindCachedCollectionByNameOrId("placements"));
      QS_ASSIGN_OR_RETURN(token, newLeaseToken());
      slot = qs::core::NewRecord(placements);
      slot->Set("slug", body.slug);
      slot->Set("boxId", body.boxId);
      slot->Set("owner", body.owner);
      slot->Set("status", "reserved");
      slot->Set("tier", tier);
      slot->Set("weight", body.weight);
      slot->Set("billingSelected", true);
      slot->Set("reservationToken", token);
      slot->Set("reservationExpiresAt", leaseExpiry(now));
      created = true;
      return tx.Save(slot);
    }
    slot = *found;
    if (slot->GetString("owner") != body.owner) return qs::fail("slug is already allocated to another account");
    if (slot->GetString("boxId") != body.boxId) return qs::fail("slug is already allocated to another box");
    const std::string status = slot->GetString("status");
    if (status == "retired") return qs::fail("slug is permanently retired");
    if (status == "reserved") {
      // Needs both an unexpired lease and a token; without a token there would be nothing for the
      // caller to commit with.
      const bool live = beforeRfc3339(now, slot->GetString("reservationExpiresAt")) &&
                        !slot->GetString("reservationToken").empty();
      if (live) {
        if (!qs::textfmt::equalFold(slot->GetString("tier"), tier)) {
          return qs::fail("an in-flight app-slot reservation uses a different tier");
        }
        // Gives back the stored token, so a caller that lost the first answer can repeat the
        // request and still commit.
        token = slot->GetString("reservationToken");
        return qs::ok();
      }
      // The lease has run out, so the claim starts over: the quota is checked again, and the new
      // token takes the place of the old one, which can then no longer commit.
      QS_TRY(quotaCheck(tx, slot->Id));
      QS_ASSIGN_OR_RETURN(token, newLeaseToken());
      slot->Set("reservationToken", token);
      slot->Set("reservationExpiresAt", leaseExpiry(now));
      slot->Set("tier", tier);
      slot->Set("weight", body.weight);
      slot->Set("billingSelected", true);
      created = true;
      return saveChangedColumns(tx, slot);
    }
    // Also refuses an aborting slot, whose slug can be reserved again only after the clean-up has
    // deleted the record.
    if (status != "active" && status != "migrating") return qs::fail("slug has invalid placement status");
    const std::string pendingTier = lowerTrim(slot->GetString("pendingTier"));
    const std::string changeToken = trimmed(slot->GetString("tierChangeToken"));
    const bool inFlight = !pendingTier.empty() || !changeToken.empty();
    // A change in flight can only be repeated, not redirected. Both of its fields must be set, and
    // tier and weight must equal the request: a change pending with weight 2 refuses a request
    // with weight 3.
    if (inFlight && (pendingTier.empty() || changeToken.empty() || pendingTier != tier ||
                     slot->GetInt("pendingWeight") != body.weight)) {
      return qs::fail("an in-flight app tier change uses a different destination");
    }
    if (auto checked = quotaCheck(tx, slot->Id); !checked) {
      // A slot that is already selected on this tier keeps its place even if the limit has
      // dropped. With three such slots and a limit lowered to 2, the two others fill the quota,
      // yet this request still goes through.
      const bool passOver = qs::is(checked.error(), ErrAppSlotQuotaExceeded) &&
                            qs::textfmt::equalFold(slot->GetString("tier"), tier) && slot->GetBool("billingSelected");
      if (!passOver) return checked;
    }
    if (inFlight) {
      if (appTierChangeLeaseValid(*slot, now)) {
        token = changeToken;
        return qs::ok();
      }
      // The change outlived its lease: the destination stays, but a new token and expiry replace
      // the old ones.
      QS_ASSIGN_OR_RETURN(token, newLeaseToken());
      slot->Set("tierChangeToken", token);
      slot->Set("tierChangeExpiresAt", leaseExpiry(now));
      created = true;
      return saveChangedColumns(tx, slot);
    }
    // The tier stays the same, so there is nothing to commit: the weight applies at once and no
    // token is issued.
    if (lowerTrim(slot->GetString("tier")) == tier) {
      slot->Set("weight", body.weight);
      slot->Set("billingSelected", true);
      return saveChangedColumns(tx, slot);
    }
    QS_ASSIGN_OR_RETURN(token, newLeaseToken());
    // Only the pending fields are written. The slot keeps its present tier and weight until the
    // commit, so an abort has nothing to restore.
    slot->Set("pendingTier", tier);
    slot->Set("pendingWeight", body.weight);
    slot->Set("tierChangeToken", token);
    slot->Set("tierChangeExpiresAt", leaseExpiry(now));
    created = true;
    return saveChangedColumns(tx, slot);
  });
  if (!st) {
    if (qs::is(st.error(), ErrAppSlotQuotaExceeded)) return writeQuotaRefusal(e, quota);
    return writeProductError(e, 409, "app-slot-reservation-failed", st.error().message());
  }
  return e.JSON(200, qs::Any(qs::Any::Map{{"created", qs::Any(created)},
                                          {"placement", projectPlacement(*slot)},
                                          {"reservationToken", qs::Any(token)}}));
}


namespace {

// Fails with the quota error when the owner's allocated slots of the tier,
// `excludedId` left out, already reach its limit (a negative limit has none).
qs::Status requireTierRoom(qs::core::App& tx, std::string_view ownerId, std::string_view tier,
                           const AppSlotTierLimit& resolved, std::string_view excludedId, Clock::time_point now) {
  if (resolved.limit < 0) return qs::ok();
  QS_ASSIGN_OR_RETURN(auto count, countAllocatedAppTierSlots(tx, ownerId, tier, resolved.perTier, excludedId, now));
  // The slot in question is left out of the count, so reaching the limit already means no room:
  // with a limit of 3, two others pass and three are refused.
  if (count >= resolved.limit) return qs::fail(ErrAppSlotQuotaExceeded);
  return qs::ok();
}

}  // namespace

// Turns a reserved slot into an active one. Billing access and quota are checked again here,
// because the owner's plan may have changed since the reservation was made.
qs::Status tavixdCommitAppSlot(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindAppSlotCAS(e, body)) return invalidBody(e, "slug and reservation token are required");
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto slot, findSlot(tx, body.slug));
    const std::string status = slot->GetString("status");
    // A repeat after a successful commit: the token was cleared then, so it cannot be compared and
    // the call succeeds without a write.
    if (status == "active" && slot->GetString("reservationToken").empty()) return qs::ok();
    if (status != "reserved" || !leaseTokenMatches(slot->GetString("reservationToken"), body.token)) {
      return qs::fail("reservation token no longer owns this app slot");
    }
    // The lease must still be running even if the token matches; an expired reservation has to be
    // reserved again first.
    if (!beforeRfc3339(appSlotNow(), slot->GetString("reservationExpiresAt"))) {
      return qs::fail("app-slot reservation expired before commit");
    }
    const std::string ownerId = slot->GetString("owner");
    // A slot without an owner has no billing to check, just as the reservation asked for no quota.
    if (!ownerId.empty()) {
      auto owner = findOwner(tx, ownerId);
      if (!owner) return qs::fail("app-slot owner no longer has active billing coverage");
      const auto now = appSlotNow();
      const std::string tier = lowerTrim(slot->GetString("tier"));
      if (!controlBuilderTierAccessAllowed(**owner, tier, now)) {
        return qs::fail(withBillingCause("app-slot owner no longer has active billing coverage for this tier", **owner,
                                         tier, now));
      }
      QS_ASSIGN_OR_RETURN(auto resolved, appSlotTierLimit(**owner, tier, now));
      // A limit of 0 with no planBillingState skips the count. It would otherwise refuse each
      // commit, since a count of 0 already reaches a limit of 0.
      if (resolved.limit != 0 || !(*owner)->GetString("planBillingState").empty()) {
        QS_TRY(requireTierRoom(tx, ownerId, resolved.tier, resolved, slot->Id, now));
      }
    }
    slot->Set("status", "active");
    // The empty token together with the active status is what a repeated commit recognises.
    slot->Set("reservationToken", "");
    slot->Set("reservationExpiresAt", "");
    return saveChangedColumns(tx, slot);
  });
  if (st) return e.NoContent(204);
  return answerFailure(e, st.error(),
                       {"app-slot-commit-failed", "no such app-slot reservation", "app-slot-commit-quota-changed",
                        "paid app capacity changed before provisioning completed"});
}

// Deletes a reservation that was not used. A missing slot counts as success, so the call can be
// repeated; an active slot is refused, since only the reserved status may be deleted here.
qs::Status tavixdReleaseAppSlot(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindAppSlotCAS(e, body)) return invalidBody(e, "slug and reservation token are required");
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto slot, findSlotIfAny(tx, body.slug));
    if (!slot) return qs::ok();
    if (slot->GetString("status") == "reserved" && leaseTokenMatches(slot->GetString("reservationToken"), body.token)) {
      return tx.Delete(slot);
    }
    return qs::fail("reservation token no longer owns this app slot");
  });
  if (st) return e.NoContent(204);
  return answerFailure(e, st.error(), {"app-slot-release-failed"});
}

// Moves a live slot to its pending tier. The caller must name the tier as well as the token, and
// access and room on the destination are checked again, because both may have changed since the
// change began.
qs::Status tavixdCommitAppTierChange(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindAppTierChangeCommit(e, body)) return invalidBody(e, "slug, tier, and tier-change token are required");
  const auto now = appSlotNow();
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto slot, findSlot(tx, body.slug));
    const std::string status = slot->GetString("status");
    if (status != "active" && status != "migrating") return qs::fail("only a live app can commit a tier change");
    // Repeated after it succeeded: the slot is on the destination tier and
    // no change is in flight, so it answers as the success it was.
    if (trimmed(slot->GetString("tierChangeToken")).empty() && lowerTrim(slot->GetString("tier")) == body.tier) {
      return qs::ok();
    }
    // Unlike the abort, the commit needs a lease that is still valid as well as the matching
    // token.
    if (!leaseTokenMatches(trimmed(slot->GetString("tierChangeToken")), body.token) ||
        !appTierChangeLeaseValid(*slot, now)) {
      return qs::fail("tier-change token no longer owns this app slot");
    }
    auto owner = findOwner(tx, slot->GetString("owner"));
    if (!owner) return qs::fail("app-slot owner no longer has active billing coverage");
    const std::string pending = lowerTrim(slot->GetString("pendingTier"));
    if (pending != body.tier) return qs::fail("tier-change token is bound to a different destination");
    if (!controlBuilderTierAccessAllowed(**owner, pending, now)) {
      return qs::fail(withBillingCause("app-slot owner no longer has active billing coverage for the destination tier",
                                       **owner, pending, now));
    }
    QS_ASSIGN_OR_RETURN(auto resolved, appSlotTierLimit(**owner, pending, now));
    QS_TRY(requireTierRoom(tx, (*owner)->Id, pending, resolved, slot->Id, now));
    // Read before the tier is overwritten, because the tier the slot leaves is the one to
    // rebalance afterwards.
    const std::string previous = lowerTrim(slot->GetString("tier"));
    slot->Set("tier", pending);
    slot->Set("weight", slot->GetInt("pendingWeight"));
    slot->Set("billingSelected", true);
    // Runs after the pending tier and weight have been copied, so nothing it resets is still
    // needed.
    clearAppTierChange(*slot);
    // Saved before the rebalance, which is not given the slot and can learn of the move only from
    // the stored row.
    QS_TRY(saveChangedColumns(tx, slot));
    return rebalanceAccountTierSelection(tx, *owner, previous, now);
  });
  if (st) return e.NoContent(204);
  return answerFailure(e, st.error(),
                       {"tier-change-commit-failed", "no such app slot", "tier-change-capacity-changed",
                        "paid destination capacity changed before resources converged"});
}

// Drops a pending tier change; the slot simply stays on its present tier and weight. A missing
// slot or one without a change counts as success, and an expired change can still be dropped with
// its token.
qs::Status tavixdAbortAppTierChange(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindAppSlotCAS(e, body)) return invalidBody(e, "slug and reservation token are required");
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto slot, findSlotIfAny(tx, body.slug));
    if (!slot) return qs::ok();
    const std::string stored = trimmed(slot->GetString("tierChangeToken"));
    if (stored.empty()) return qs::ok();
    if (!leaseTokenMatches(stored, body.token)) return qs::fail("tier-change token no longer owns this app slot");
    clearAppTierChange(*slot);
    return saveChangedColumns(tx, slot);
  });
  if (st) return e.NoContent(204);
  return answerFailure(e, st.error(), {"tier-change-abort-failed"});
}

// Retires a slot by its slug alone, with no token. The record is kept, which is why a later
// reservation of the same slug finds it and is refused.
qs::Status tavixdRetireAppSlot(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindSlotBody(e, body) || trimmed(body.slug).empty()) return invalidBody(e, "slug is required");
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto slot, findSlot(tx, body.slug));
    const std::string status = slot->GetString("status");
    const std::string ownerId = slot->GetString("owner");
    // A repeat still releases the dedicated allocation. It uses the stored slug, since the lookup
    // may have matched one in other letter case.
    if (status == "retired") return releaseDedicatedAllocationForSlug(tx, ownerId, slot->GetString("slug"));
    // A migrating or aborting slot is refused, so neither process has its slot retired in the
    // middle.
    if (status != "active" && status != "reserved") {
      return qs::fail("only an active or reserved app slot can be retired");
    }
    slot->Set("status", "retired");
    clearAppTierChange(*slot);
    QS_TRY(saveChangedColumns(tx, slot));
    QS_TRY(releaseDedicatedAllocationForSlug(tx, ownerId, slot->GetString("slug")));
    if (ownerId.empty()) return qs::ok();
    auto owner = findOwner(tx, ownerId);
    // If the owner is gone there is no account to rebalance, and the retirement stands. Another
    // lookup error fails the transaction and undoes the retirement too.
    if (!owner) return noRows(owner.error()) ? qs::ok() : qs::Status(qs::fail(owner.error()));
    const std::string tier = lowerTrim(slot->GetString("tier"));
    const auto now = appSlotNow();
    // Without access to the tier there is nothing to share out among the owner's remaining slots,
    // so the rebalance is skipped.
    if (!controlBuilderTierAccessAllowed(**owner, tier, now)) return qs::ok();
    return rebalanceAccountTierSelection(tx, *owner, tier, now);
  });
  if (st) return e.NoContent(204);
  return answerFailure(e, st.error(), {"app-slot-retirement-failed", "no such production app slot"});
}

namespace slot_detail {

// The clean-up body: slug and token required; a worker acts on its own
// box, the router names one. The error's text is the 400 message.
qs::Result<SlotBody> bindTavixdAbortAppSlot(qs::core::RequestEvent& e) {
  SlotBody body;
  if (!bindSlotBody(e, body)) return qs::fail("invalid request body");
  body.slug = trimmed(body.slug);
  body.token = trimmed(body.token);
  body.boxId = trimmed(body.boxId);
  if (body.slug.empty() || body.token.empty()) return qs::fail("slug and reservation token are required");
  if (tavixdWorker(e)) {
    // A worker's box comes from its signed-in identity. The body may repeat it or leave it out,
    // but cannot name another.
    const std::string own = e.Auth->GetString("boxId");
    if (!body.boxId.empty() && body.boxId != own) {
      return qs::fail("worker identity cannot abort another box's app slot");
    }
    body.boxId = own;
  } else if (body.boxId.empty()) {
    return qs::fail("boxId is required for router app-slot cleanup");
  }
  return body;
}

}  // namespace slot_detail

// First step of the clean-up: marks the reservation as aborting and returns the placement, so the
// caller can clean up before finalize deletes the record. Box, owner and token must all match.
qs::Status tavixdBeginAbortAppSlot(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  auto body = bindTavixdAbortAppSlot(e);
  if (!body) return invalidBody(e, body.error().message());
  qs::core::RecordPtr slot;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(slot, findSlot(tx, body->slug));
    if (slot->GetString("boxId") != body->boxId) return qs::fail("app-slot reservation belongs to another box");
    // A request that leaves out the owner matches only a slot that has none.
    if (slot->GetString("owner") != trimmed(body->owner)) {
      return qs::fail("app-slot reservation belongs to another owner");
    }
    if (!leaseTokenMatches(slot->GetString("reservationToken"), body->token)) {
      return qs::fail("reservation token no longer owns this app slot");
    }
    const std::string status = slot->GetString("status");
    // A repeat succeeds without a write, but only after the box, owner and token checks above.
    if (status == "aborting") return qs::ok();
    if (status != "reserved") return qs::fail("only a reserved app slot can begin claim cleanup");
    // From here on the slot can be neither committed nor released, since both need the reserved
    // status. That keeps an app from going live while its claim is being cleaned up.
    slot->Set("status", "aborting");
    return saveChangedColumns(tx, slot);
  });
  if (st) return e.JSON(200, qs::Any(qs::Any::Map{{"placement", projectPlacement(*slot)}}));
  return answerFailure(e, st.error(), {"app-slot-abort-rejected", "no such app-slot reservation"});
}

// Lists the slots of one box that need cleaning up, and marks expired reservations as aborting on
// the way. It asks for no token, so the box id alone decides what is returned.
qs::Status tavixdAbortableAppSlots(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  SlotBody body;
  if (!bindSlotBody(e, body)) return invalidBody(e, "invalid request body");
  std::string boxId = trimmed(body.boxId);
  if (tavixdWorker(e)) {
    const std::string own = e.Auth->GetString("boxId");
    if (!boxId.empty() && boxId != own) {
      return writeProductError(e, 403, "box-scope-forbidden", "worker identity cannot sweep another box");
    }
    boxId = own;
  } else if (boxId.empty()) {
    return invalidBody(e, "boxId is required for router app-slot cleanup");
  }
  const auto now = appSlotNow();
  qs::Any::List items;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto placements, tx.FindCachedCollectionByNameOrId("placements"));
    QS_ASSIGN_OR_RETURN(auto slots,
                        tx.FindRecordsByFilter(placements,
                                               "boxId = {:boxId} && (status = 'reserved' || status = 'aborting')",
                                               "created", 0, 0, {{{"boxId", Value(boxId)}}}));
    for (const auto& slot : slots) {
      if (slot->GetString("status") == "reserved") {
        // A running lease is left alone: one that expires at 12:00:00 is passed over at 11:59:59
        // and marked at 12:00:00.
        if (beforeRfc3339(now, slot->GetString("reservationExpiresAt"))) continue;
        slot->Set("status", "aborting");
        // One failed save undoes the marks made before it, and the caller gets the error instead
        // of a partial list.
        QS_TRY(saveChangedColumns(tx, slot));
      }
      // Slots that were already aborting are listed again, so a clean-up that stopped before
      // finalize is picked up by the next sweep.
      items.push_back(projectPlacement(*slot));
    }
    return qs::ok();
  });
  if (!st) return writeProductError(e, 409, "app-slot-abort-sweep-failed", st.error().message());
  return e.JSON(200, qs::Any(qs::Any::Map{{"items", qs::Any(std::move(items))}}));
}

// Last step of the clean-up: deletes the record and so frees the slug. It needs the aborting
// status, so the begin call or the sweep must have come first. A missing slot counts as success,
// which lets the call be repeated.
qs::Status tavixdFinalizeAbortAppSlot(qs::core::RequestEvent& e) {
  using namespace slot_detail;  // NOLINT(google-build-using-namespace): function scope
  auto body = bindTavixdAbortAppSlot(e);
  if (!body) return invalidBody(e, body.error().message());
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto slot, findSlotIfAny(tx, body->slug));
    if (!slot) return qs::ok();
    if (slot->GetString("boxId") == body->boxId && slot->GetString("status") == "aborting" &&
        leaseTokenMatches(slot->GetString("reservationToken"), body->token)) {
      return tx.Delete(slot);
    }
    return qs::fail("aborting reservation token no longer owns this app slot");
  });
  if (st) return e.NoContent(204);
  return answerFailure(e, st.error(), {"app-slot-abort-finalize-failed"});
}

// Brings stored box ids into the trimmed form that the handlers compare with. Running it again
// changes nothing, since trimmed rows are passed over, and a database without the table is left as
// it is.
qs::Status trimStoredSlotBoxIds(qs::core::App& app) {
  if (!app.HasTable("placements")) return qs::ok();
  return app.RunInTransaction([](qs::core::App& tx) -> qs::Status {
    // Reads and updates with plain queries on the transaction's own writer, so only the boxId
    // column is written.
    QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
    QS_ASSIGN_OR_RETURN(auto rows, writer->NewQuery("SELECT id, boxId FROM placements").All());
    for (const auto& row : rows) {
      const std::string stored = row["boxId"].toText();
      const std::string box = slot_detail::trimmed(stored);
      // An id made up only of blanks is left as stored, because trimming it would leave the slot
      // with no box id.
      if (box == stored || box.empty()) continue;
      QS_TRY(writer->NewQuery("UPDATE placements SET boxId = {:box} WHERE id = {:id}")
                 .Bind({{"box", box}, {"id", row["id"].toText()}})
                 .Execute());
    }
    return qs::ok();
  });
}

}  // namespace tavix::control
