/*
 * Signs a record in with an identity and a password. The handler checks the form against the
 * collection's settings, looks the identity up in one named field or in each configured field in
 * turn, and passes the result through an event hook to the password check. A lookup that finds
 * nothing is not an early exit: it travels on as a null record, so that hooks still run and the
 * refusal reads the same as for a wrong password. Lookups accept only fields that are configured
 * as identities and have a unique index of their own.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/apis/record_auth.h"
#include "framework/apis/response_helpers.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace auth_detail {

constexpr std::string_view kIdentityFieldEmail = "email";
constexpr size_t kMaxSignInFieldBytes = 255;

// The body of a password sign-in.
struct AuthWithPasswordForm final : router::BindDestination {
  std::string Identity;
  std::string Password;
  std::string IdentityField;  // optional: the one identity field to look in

  void DescribeFields(router::FormFields& f) override {
    f.Field("identity", "", Identity).Field("password", "", Password).Field("identityField", "", IdentityField);
  }

  // Gathers the failures of all three fields, with the first failing rule for each, so one answer
  // can report several fields.
  [[nodiscard]] Status validate(const core::Collection& collection) const {
    const auto& fields = collection.PasswordAuth.IdentityFields;
    // Views into the collection's own strings; they are valid only while `collection` is, which
    // covers this call.
    const std::vector<std::string_view> identityFields(fields.begin(), fields.end());
    validation::Errors errs;
    validation::setIf(errs, "identity", validation::firstFailure({
                                            [&] { return validation::required(Any(Identity)); },
                                            [&] { return validation::length(Any(Identity), 1, kMaxSignInFieldBytes); },
                                        }));
    validation::setIf(errs, "password", validation::firstFailure({
                                            [&] { return validation::required(Any(Password)); },
                                            [&] { return validation::length(Any(Password), 1, kMaxSignInFieldBytes); },
                                        }));
    // There is no required rule here: an empty name is allowed and makes the lookup go through the
    // configured fields.
    validation::setIf(errs, "identityField",
                      validation::firstFailure({
                          [&] { return validation::length(Any(IdentityField), 1, kMaxSignInFieldBytes); },
                          [&] { return validation::inStrings(Any(IdentityField), identityFields); },
                      }));
    return validation::toStatus(errs);
  }
};

// The identity fields in the order a sign-in without "identityField" tries
// them: "email" first (most identities are addresses), the rest as
// configured.
std::vector<std::string> identityLookupOrder(std::vector<std::string> fields) {
  if (fields.size() > 1 && fields.front() != kIdentityFieldEmail) {
    // Stable, so the other fields keep their configured order: {"username", "email", "phone"}
    // becomes {"email", "username", "phone"}.
    std::stable_partition(fields.begin(), fields.end(), [](const std::string& f) { return f == kIdentityFieldEmail; });
  }
  return fields;
}

// The record the identity names; null without an error when no field
// could hold it (an identity that is no address skips "email").
Result<core::RecordPtr> findRecordByIdentity(core::App& app, const core::CollectionConstPtr& collection,
                                             const AuthWithPasswordForm& form) {
  // A named field is looked up alone, with no fallback to others and no check that the identity
  // has the form of an address.
  if (!form.IdentityField.empty()) {
    return findRecordByIdentityField(app, collection, form.IdentityField, form.Identity);
  }
  std::optional<Error> lastErr;
  for (const auto& field : identityLookupOrder(collection->PasswordAuth.IdentityFields)) {
    if (field == kIdentityFieldEmail && !validation::isValidEmail(form.Identity)) continue;
    auto found = findRecordByIdentityField(app, collection, field, form.Identity);
    // The first field that yields a record wins, so the lookup order decides when an identity
    // matches different records in different fields.
    if (found) return found;
    lastErr = found.error();
  }
  if (lastErr) return fail(*lastErr);
  // Reached only when no lookup was made: no identity fields are configured, or "email" is the
  // only one and the identity is no address.
  return core::RecordPtr();
}

}  // namespace auth_detail

// Finds the record whose `fieldName` equals `identity`. Without a unique index on that single
// column the lookup is refused, since several records could share the value and the sign-in would
// pick one of them arbitrarily.
Result<core::RecordPtr> findRecordByIdentityField(core::App& app, const core::CollectionConstPtr& collection,
                                                  std::string_view fieldName, std::string_view identity) {
  const auto& fields = collection->PasswordAuth.IdentityFields;
  if (std::find(fields.begin(), fields.end(), fieldName) == fields.end()) {
    return fail("invalid identity field " + std::string(fieldName));
  }
  const auto index = dbutils::FindSingleColumnUniqueIndex(collection->Indexes, fieldName);
  if (!index) return fail("missing " + std::string(fieldName) + " unique index constraint");

  QS_ASSIGN_OR_RETURN(auto query, app.RecordQuery(collection));
  const std::string column = inflector::Columnify(fieldName);
  // The comparison follows the index. Under NOCASE "Ann" and "ann" are the same entry, so a
  // case-sensitive test could miss the record, and SQLite uses an index for an equality only when
  // the collations agree.
  if (textfmt::equalFold(index->Columns.front().Collate, "nocase")) {
    query.AndWhere(
        sqldb::NewExp("[[" + column + "]] = {:identity} COLLATE NOCASE", {{"identity", std::string(identity)}}));
  } else {
    query.AndWhere(sqldb::HashExp({{column, std::string(identity)}}));
  }
  query.Limit(1);
  // No match comes back as sqldb::ErrNoRows, which the sign-in handler tells apart from real
  // failures.
  QS_ASSIGN_OR_RETURN(auto row, query.One());
  return core::newRecordFromRow(collection, row);
}

// Loads one record, whichever the query yields first, and discards the outcome of its password
// check. Nothing is reported back: the caller refuses the sign-in anyway, so a failure here must
// not change its answer.
void dummyPasswordCheck(core::App& app, const core::CollectionConstPtr& collection) {
  if (!collection) return;
  auto query = app.RecordQuery(collection);
  if (!query) return;
  query->Limit(1);
  auto row = query->One();
  if (!row) return;
  auto record = core::newRecordFromRow(collection, *row);
  if (!record) return;
  (void)(*record)->ValidatePassword("");
}

Status recordAuthWithPassword(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (!collection->PasswordAuth.Enabled) {
    return fail(e.ForbiddenError("The collection is not configured to allow password authentication."));
  }

  auth_detail::AuthWithPasswordForm form;
  if (auto st = e.BindBody(form); !st) {
    return fail(firstApiError(
        {st.error(), e.BadRequestError(kLoadFailedMessage, st.error())}));
  }
  if (auto st = form.validate(*collection); !st) {
    return fail(firstApiError(
        {st.error(), e.BadRequestError(kValidationFailedMessage, st.error())}));
  }

  e.Set(core::kRequestInfoContextKey, Any(core::kRequestInfoContextPasswordAuth));

  auto found = auth_detail::findRecordByIdentity(*e.App, collection, form);
  // ErrNoRows just means an unknown identity and goes on. Other errors, such as a missing unique
  // index, are a fault of the server or its setup and answer 500.
  if (!found && !is(found.error(), sqldb::ErrNoRows)) return fail(e.InternalServerError("", found.error()));

  core::RecordAuthWithPasswordRequestEvent event;
  event.Req = &e;
  event.Collection = std::const_pointer_cast<core::Collection>(collection);
  // Null for an unknown identity; hook handlers have to expect that.
  event.Record = found ? *found : nullptr;
  // The form is emptied into the event only now, after the lookup has read it; use the event's
  // fields from here on.
  event.Identity = std::move(form.Identity);
  event.IdentityField = std::move(form.IdentityField);
  event.Password = std::move(form.Password);

  return e.App->OnRecordAuthWithPasswordRequest().Trigger(event, [](core::RecordAuthWithPasswordRequestEvent& ev) -> Status {
    // Reads the record and password from the event, not from the lookup, so a hook that replaced
    // either decides what is checked.
    if (ev.Record && ev.Record->ValidatePassword(ev.Password)) {
      return RecordAuthResponse(*ev.Req, ev.Record, kAuthMethodPassword, Any(), authflows_detail::settleShownPassword());
    }
    // An unknown identity costs a password check too.
    if (!ev.Record) dummyPasswordCheck(*ev.Req->App, ev.Collection);
    // Shared by a wrong password and an unknown identity, so the answer does not tell which it
    // was.
    return fail(ev.Req->BadRequestError("Failed to authenticate.", Error("invalid login credentials")));
  });
}

}  // namespace qs::apis
