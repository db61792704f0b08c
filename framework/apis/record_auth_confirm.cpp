#include "framework/apis/record_auth_confirm.h"

#include "framework/apis/token_key_check.h"
#include "framework/tools/sqldb/query.h"

namespace qs::apis::authflows_detail {

Status saveWhileTokenHolds(core::App& app, const core::RecordPtr& record) {
  if (!record) return fail("missing record");
  return app.RunInTransaction([&](core::App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(const bool holds, tokenKeyStillStored(tx, *record));
    if (!holds) return fail(ErrTokenKeyChanged);
    return tx.Save(record);
  });
}

bool tokenNoLongerHolds(const Error& err) { return is(err, ErrTokenKeyChanged) || is(err, sqldb::ErrNoRows); }

}  // namespace qs::apis::authflows_detail
