// Setting and clearing a function secret.

#include <algorithm>

#include "framework/tools/router/request_data.h"
#include "framework/tools/sqldb/query.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/management.h"
#include "internal/appfunction/routes.h"
#include "internal/appfunction/secrets.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// An inclusive limit on the value's bytes: 16384 are accepted, 16385 are answered with 413.
constexpr size_t kMaxSecretBytes = 16384;
constexpr int64_t kMaxSecretRows = 100;

constexpr qs::Sentinel ErrSecretUndeclared{"function secret is not declared"};
constexpr qs::Sentinel ErrSecretCapacity{"function secret capacity reached"};

struct SecretForm final : qs::router::BindDestination {
  std::string Name;
  std::string Value;
  void DescribeFields(qs::router::FormFields& f) override { f.Field("name", "", Name).Field("value", "", Value); }
};

// One declaring function is enough, and whether it is enabled does not matter. A function without
// a secrets list declares none.
bool declaredByDeployment(const std::vector<RuntimeDefinition>& defs, const std::string& name) {
  return std::any_of(defs.begin(), defs.end(), [&](const RuntimeDefinition& d) {
    return d.Caps.Secrets && std::find(d.Caps.Secrets->begin(), d.Caps.Secrets->end(), name) != d.Caps.Secrets->end();
  });
}

// Sets the secret, or clears it when the value is empty. It runs inside the caller's transaction,
// so the lookup, the declaration check, the row count and the write belong together.
qs::Status storeSecret(core::App& tx, const std::string& name, const std::string& value) {
  QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kSecretsCollection));
  auto found = tx.FindFirstRecordByData(collection, "name", qs::Any(name));
  // A missing row is an expected result that leads to an insert or to nothing; other lookup errors
  // end the call.
  if (!found && !qs::is(found.error(), qs::sqldb::ErrNoRows)) return qs::fail(found.error());
  // Clearing a secret that is not stored succeeds without reading the deployment, so a repeated
  // clear does no harm.
  if (!found && value.empty()) return qs::ok();
  QS_ASSIGN_OR_RETURN(auto defs, currentDefinitions(tx));
  // Comes before the declaration check, so a secret that no deployed function declares any more
  // can still be removed.
  if (value.empty()) return tx.Delete(*found);
  if (!declaredByDeployment(defs, name)) return qs::fail(ErrSecretUndeclared);
  core::RecordPtr row;
  if (found) {
    row = *found;
  } else {
    // Counted only for a new name: with 100 rows stored, a 101st name is refused while the
    // existing ones can still be given new values.
    QS_ASSIGN_OR_RETURN(const int64_t count, tx.CountRecords(collection));
    if (count >= kMaxSecretRows) return qs::fail(ErrSecretCapacity);
    row = core::NewRecord(collection);
    row->Set("name", qs::Any(name));
  }
  // Both values are derived from the plain text before the row is touched, and only these derived
  // forms are set on it. They are replaced together, so the fingerprint keeps matching the sealed
  // value.
  QS_ASSIGN_OR_RETURN(const std::string sealed, sealSecret(tx, value));
  QS_ASSIGN_OR_RETURN(const std::string fingerprint, secretFingerprint(tx, value));
  row->Set("ciphertext", qs::Any(sealed));
  row->Set("fingerprint", qs::Any(fingerprint));
  return tx.Save(row);
}

}  // namespace

qs::Status handleSecret(Registrar&, core::RequestEvent& e) {
  SecretForm form;
  if (!e.BindBody(form) || !validSecretName(form.Name)) {
    return functionError(e, 400, "bad-request", "A valid secret name is required.");
  }
  if (form.Value.size() > kMaxSecretBytes) return functionError(e, 413, "secret-too-large", "Secret exceeds 16 KiB.");
  // The two sentinels come back out of the transaction as its error and choose the status below:
  // 422 for an undeclared name, 409 for a full table.
  auto st = e.App->RunInTransaction([&](core::App& tx) { return storeSecret(tx, form.Name, form.Value); });
  if (st) return e.NoContent(204);
  if (qs::is(st.error(), ErrSecretUndeclared)) {
    return functionError(e, 422, "secret-undeclared", "Secret is not declared by a deployed function.");
  }
  if (qs::is(st.error(), ErrSecretCapacity)) {
    return functionError(e, 409, "secret-limit", "Function secret capacity is reached.");
  }
  // The remaining failures, such as a failed read, sealing or save, share one answer that leaves
  // out the underlying error.
  return functionError(e, 503, "secret-write-failed", "Secret could not be stored.");
}

}  // namespace tavix::appfunction
