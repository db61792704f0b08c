// The fleet router's Dedicated routes: reserve a ready Dedicated server
// for an app and release it again (one transaction each, so two
// reservations never take the same server), and the worker identity with
// which the daemon on a Dedicated box signs in.

#include <cstdlib>

#include "framework/core/app.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/app_slots.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/dedicated_allocations.h"
#include "internal/control/fleet_dedicated.h"
#include "internal/control/product_reply.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace dedicated_routes_detail {

using qs::sqldb::Value;

// Counted in bytes. Ensure measures the box id after trimming it, while remove measures the text
// as it was sent, so there surrounding blanks count towards the 64.
constexpr size_t kMaxBoxId = 64;

// The texts of a bound body, by name without regard to letter case; false
// when the body does not bind or a member is not a text.
bool bindTexts(qs::core::RequestEvent& e, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  qs::Any::Map m;
  if (!e.BindBody(m)) return false;
  for (const auto& [name, out] : fields) {
    for (const auto& [key, value] : m) {
      // A null member is treated as absent, so the output keeps what the caller passed in. When
      // two keys differ only in case, such as slug and Slug, both match and the later one in map
      // order wins.
      if (!qs::textfmt::equalFoldAscii(key, name) || value.isNull()) continue;
      // A number, boolean, list or object ends the whole call with false. Outputs filled before
      // that point stay filled, so callers must not use them after a false.
      if (!value.isString()) return false;
      *out = value.asString();
    }
  }
  // A member that is missing altogether is not a failure here. The callers start with empty
  // strings and reject the empty ones themselves.
  return true;
}

// Reads through the caller's transaction, so the row found and the change made to it belong
// together. No match comes back as the error ErrNoRows, which the callers must tell apart from a
// failed read.
qs::Result<qs::core::RecordPtr> firstAllocation(qs::core::App& tx, std::string_view filter, qs::sqldb::Params params) {
  QS_ASSIGN_OR_RETURN(auto allocations, tx.FindCachedCollectionByNameOrId("dedicated_allocations"));
  return tx.FindFirstRecordByFilter(allocations, filter, {std::move(params)});
}

// The address is derived from the box id alone, which lets remove find an identity without being
// told its address. For box id b1 the part before the at sign is tavixd-worker-b1.
std::string workerEmail(std::string_view boxId) {
  std::string email = "tavixd-worker-";
  email += boxId;
  email += '@';
  email += serviceIdentityDomain();
  return email;
}

}  // namespace dedicated_routes_detail

// Read once, on the first call, and kept for the life of the process, so a later change of the
// environment has no effect. The returned reference stays valid.
const std::string& serviceIdentityDomain() {
  static const std::string domain = [] {
    const char* env = std::getenv("TAVIX_SERVICE_IDENTITY_DOMAIN");
    // getenv gives null for an unset variable, and a string must not be built from null.
    std::string d = env ? lowerTrim(env) : std::string();
    // A variable holding only blanks trims to empty and counts as unset.
    return d.empty() ? std::string(kDefaultServiceIdentityDomain) : d;
  }();
  return domain;
}

// Each field is read as text, the timestamps too, so clients see strings throughout. The
// subscription ids of the allocation are not part of the reply.
qs::Any dedicatedAllocationRecordJSON(const qs::core::Record& r) {
  qs::Any::Map out{{"id", qs::Any(r.Id)}};
  for (const char* field : {"accountId", "desiredState", "state", "assignedSlug", "boxId", "provider",
                            "providerResourceId", "publicIP", "privateIP", "lastError", "retryAt", "created", "updated"}) {
    out[field] = qs::Any(r.GetString(field));
  }
  return qs::Any(std::move(out));
}

// Repeating a reservation for the same account and slug returns the server already held. Only when
// there is none does it take a ready one, and both paths then retire ended allocations that still
// carry the slug.
qs::Status tavixdReserveDedicatedAllocation(qs::core::RequestEvent& e) {
  using namespace dedicated_routes_detail;  // NOLINT(google-build-using-namespace): function scope
  std::string account, slug;
  if (!bindTexts(e, {{"accountId", &account}, {"slug", &slug}})) {
    return writeProductError(e, 400, "invalid-body", "accountId and slug are required");
  }
  // The account keeps its letter case and loses only its blanks, while the slug is lowercased as
  // well, so that the lookups below compare one spelling.
  account = std::string(qs::textfmt::trimSpace(account));
  slug = lowerTrim(slug);
  if (account.empty() || !validDedicatedSlug(slug)) {
    return writeProductError(e, 400, "invalid-body", "accountId and a valid slug are required");
  }
  // Declared outside the transaction because the reply is built from it afterwards. It is read
  // only when the transaction succeeded, and by then it has been set on either path.
  qs::core::RecordPtr chosen;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto held = firstAllocation(tx, "accountId = {:account} && assignedSlug = {:slug} && desiredState = 'active'",
                                {{"account", Value(account)}, {"slug", Value(slug)}});
    if (held) {
      // The server is assigned but has no box yet. The caller gets 409 with
      // dedicated-reservation-failed and this text, not dedicated-unavailable, and no second
      // server is taken.
      if ((*held)->GetString("boxId").empty()) return qs::fail("Dedicated server is still provisioning.");
      chosen = *held;
    } else if (!qs::is(held.error(), qs::sqldb::ErrNoRows)) {
      // Only ErrNoRows may lead to picking a new server. Taking a failed read for "nothing held"
      // could give one app two servers.
      return qs::fail(held.error());
    } else {
      // With no match, ErrNoRows leaves the lambda through the macro and becomes
      // dedicated-unavailable below. The empty slug, the ready state and the box id are all
      // required, so a server in use or still being set up is not picked.
      QS_ASSIGN_OR_RETURN(chosen, firstAllocation(tx,
                                                  "accountId = {:account} && assignedSlug = '' && desiredState = 'active' "
                                                  "&& state = 'ready' && boxId != ''",
                                                  {{"account", Value(account)}}));
      // Either of these two changes takes the row out of the filter above, so the next reservation
      // passes over it.
      chosen->Set("assignedSlug", slug);
      chosen->Set("state", "assigning");
      chosen->Set("lastError", "");
      QS_TRY(saveChangedColumns(tx, chosen));
    }
    // This also runs when the server was already held, so a repeated call picks up ended
    // allocations that still have the slug.
    QS_ASSIGN_OR_RETURN(auto allocations, tx.FindCachedCollectionByNameOrId("dedicated_allocations"));
    QS_ASSIGN_OR_RETURN(auto ended,
                        tx.FindRecordsByFilter(allocations,
                                               "id != {:id} && accountId = {:account} && assignedSlug = {:slug} && "
                                               "desiredState = 'ended'",
                                               "created", 0, 0,
                                               {{{"id", Value(chosen->Id)}, {"account", Value(account)},
                                                 {"slug", Value(slug)}}}));
    for (const auto& r : ended) {
      // Only the slug and the state change, and desiredState stays ended. If one of these saves
      // fails, the reservation as a whole fails.
      r->Set("assignedSlug", "");
      r->Set("state", "deprovisioning");
      r->Set("lastError", "");
      QS_TRY(saveChangedColumns(tx, r));
    }
    return qs::ok();
  });
  if (st) return e.JSON(200, dedicatedAllocationRecordJSON(*chosen));
  // Both refusals are 409, so a client has to tell "none ready" from other failures by the code.
  if (qs::is(st.error(), qs::sqldb::ErrNoRows)) {
    return writeProductError(e, 409, "dedicated-unavailable", "No available Dedicated server is ready for this account.");
  }
  return writeProductError(e, 409, "dedicated-reservation-failed", st.error().message());
}

// Gives the server back to the pool unless the account's app still has a placement that is not
// retired.
qs::Status tavixdReleaseDedicatedAllocation(qs::core::RequestEvent& e) {
  using namespace dedicated_routes_detail;  // NOLINT(google-build-using-namespace): function scope
  std::string account, slug;
  const bool bound = bindTexts(e, {{"accountId", &account}, {"slug", &slug}});
  slug = lowerTrim(slug);
  if (!bound || qs::textfmt::trimSpace(account).empty() || !validDedicatedSlug(slug)) {
    return writeProductError(e, 400, "invalid-body", "accountId and a valid slug are required");
  }
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto held = firstAllocation(tx, "accountId = {:account} && assignedSlug = {:slug} && desiredState = 'active'",
                                {{"account", Value(account)}, {"slug", Value(slug)}});
    // Nothing held counts as success, so releasing twice answers 204 both times.
    if (!held) return qs::is(held.error(), qs::sqldb::ErrNoRows) ? qs::ok() : qs::Status(qs::fail(held.error()));
    auto placement = findPlacementBySlug(tx, slug);
    if (placement) {
      // A retired placement, or one under the same slug with another owner, does not block the
      // release.
      if ((*placement)->GetString("status") != "retired" && (*placement)->GetString("owner") == account) {
        return qs::fail("Dedicated capacity cannot be released while its app placement exists.");
      }
    } else if (!qs::is(placement.error(), qs::sqldb::ErrNoRows)) {
      // A failed read must not pass for "no placement", or a server could be freed while its app
      // still runs on it.
      return qs::fail(placement.error());
    }
    (*held)->Set("assignedSlug", "");
    (*held)->Set("state", "ready");
    (*held)->Set("lastError", "");
    // The row now has an empty slug and the state ready again, while its box id and desiredState
    // are untouched. Those are the conditions by which a reservation finds it.
    return saveChangedColumns(tx, *held);
  });
  if (st) return e.NoContent(204);
  return writeProductError(e, 409, "dedicated-release-failed", st.error().message());
}

// Nothing is written until every check has passed. Calling it again for the same box keeps the
// identity and replaces its password.
qs::Status tavixdEnsureDedicatedWorkerIdentity(qs::core::RequestEvent& e) {
  using namespace dedicated_routes_detail;  // NOLINT(google-build-using-namespace): function scope
  std::string boxId, email, password;
  if (!bindTexts(e, {{"boxId", &boxId}, {"email", &email}, {"password", &password}})) {
    return writeProductError(e, 400, "invalid-body", "boxId, email, and password are required");
  }
  boxId = std::string(qs::textfmt::trimSpace(boxId));
  email = lowerTrim(email);
  // The e-mail must equal the one derived from the box id, so a caller cannot bind an address of
  // its own choice. The password is taken untrimmed and must be 32 to 255 bytes long.
  if (boxId.empty() || boxId.size() > kMaxBoxId || email != workerEmail(boxId) || password.size() < 32 ||
      password.size() > 255) {
    return writeProductError(e, 400, "invalid-worker-identity", "Dedicated worker identity is invalid");
  }
  if (!e.App->FindRecordById("boxes", boxId)) {
    return writeProductError(e, 404, "box-not-found", "Dedicated box does not exist");
  }
  auto services = e.App->FindCachedCollectionByNameOrId("tavixd_services");
  if (!services) {
    return writeProductError(e, 503, "service-identity-unavailable", "Worker identity collection is unavailable");
  }
  qs::core::RecordPtr identity;
  // There are three outcomes: an identity to check, none so that one is created, or a failed read
  // that must not lead to creating one.
  auto found = e.App->FindAuthRecordByEmail(*services, email);
  if (found) {
    identity = *found;
    // An existing identity is not rebound. Scope and box must both match before its password may
    // change.
    if (identity->GetString("scope") != "worker" || identity->GetString("boxId") != boxId) {
      return writeProductError(e, 409, "worker-identity-conflict",
                               "Worker identity is already bound to another scope or box");
    }
  } else if (qs::is(found.error(), qs::sqldb::ErrNoRows)) {
    identity = qs::core::NewRecord(*services);
    identity->SetEmail(email);
    // The service guard refuses unverified identities, so the new one is marked verified at once.
    identity->SetVerified(true);
    identity->Set("scope", "worker");
    identity->Set("boxId", boxId);
  } else {
    return writeProductError(e, 503, "service-identity-unavailable", "Worker identity could not be read");
  }
  identity->SetPassword(password);
  if (auto st = saveChangedColumns(*e.App, identity); !st) {
    return writeProductError(e, 409, "worker-identity-save-failed", st.error().message());
  }
  return e.NoContent(204);
}

qs::Status tavixdRemoveDedicatedWorkerIdentity(qs::core::RequestEvent& e) {
  using namespace dedicated_routes_detail;  // NOLINT(google-build-using-namespace): function scope
  std::string boxId;
  const bool bound = bindTexts(e, {{"boxId", &boxId}});
  if (!bound || qs::textfmt::trimSpace(boxId).empty() || boxId.size() > kMaxBoxId) {
    return writeProductError(e, 400, "invalid-body", "boxId is required");
  }
  boxId = std::string(qs::textfmt::trimSpace(boxId));
  auto services = e.App->FindCachedCollectionByNameOrId("tavixd_services");
  if (!services) return writeProductError(e, 503, "service-identity-unavailable", "Worker identity could not be read");
  // The address is rebuilt from the box id as in ensure, so both routes reach the same identity.
  auto found = e.App->FindAuthRecordByEmail(*services, workerEmail(boxId));
  if (!found) {
    // An identity that is already gone counts as removed, which makes a repeated call harmless.
    if (qs::is(found.error(), qs::sqldb::ErrNoRows)) return e.NoContent(204);
    return writeProductError(e, 503, "service-identity-unavailable", "Worker identity could not be read");
  }
  // The address alone does not allow the deletion. The stored scope and box are checked too, so an
  // identity bound otherwise is kept.
  if ((*found)->GetString("scope") != "worker" || (*found)->GetString("boxId") != boxId) {
    return writeProductError(e, 409, "worker-identity-conflict", "Worker identity binding does not match");
  }
  if (auto st = e.App->Delete(*found); !st) {
    return writeProductError(e, 409, "worker-identity-delete-failed", st.error().message());
  }
  return e.NoContent(204);
}

}  // namespace tavix::control
