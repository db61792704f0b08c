/*
 * Writes a confirmed token's change to its record in one transaction, which first checks that the
 * stored token key still holds, and turns a failure into a 400 with one of the caller's two
 * messages.
 */
#include "framework/apis/record_auth_confirm.h"

#include "framework/apis/token_key_check.h"
#include "framework/core/app.h"
#include "framework/core/unproven_password.h"
#include "framework/tools/sqldb/query.h"

namespace qs::apis::authflows_detail {

namespace {

// The record's stored token key is no longer the one it was loaded with.
constexpr Sentinel ErrTokenKeyChanged{"the record's token key changed since the token was checked"};

}  // namespace

Status saveWhileTokenHolds(core::RequestEvent& e, const core::RecordPtr& record, std::string_view spentMessage,
                           std::string_view failedMessage, PasswordAfterConfirm password) {
  if (!record) return fail(e.BadRequestError(failedMessage, Error("missing record")));
  Status st = e.App->RunInTransaction([&](core::App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(const bool holds, tokenKeyStillStored(tx, *record));
    if (!holds) return fail(ErrTokenKeyChanged);
    QS_TRY(tx.Save(record));
    // Runs after the save and in its transaction, so a failure here also undoes the record's
    // change.
    if (password == PasswordAfterConfirm::kUnproven) return core::MarkPasswordUnproven(tx, *record);
    return core::ForgetUnprovenPassword(tx, *record);
  });
  if (st) return ok();
  // A changed key and a vanished row both read as a spent token; other failures, such as a refused
  // save, get failedMessage.
  const bool spent = is(st.error(), ErrTokenKeyChanged) || is(st.error(), sqldb::ErrNoRows);
  return fail(e.BadRequestError(spent ? spentMessage : failedMessage, st.error()));
}

}  // namespace qs::apis::authflows_detail
