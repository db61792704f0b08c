#include "framework/apis/record_auth_confirm.h"

#include <string>

#include "framework/tools/cast/cast.h"
#include "framework/tools/sqldb/query.h"

namespace qs::apis::authflows_detail {

namespace {

std::string loadedTokenKey(const core::Record& record) {
  const Any::Map& loaded = record.originalData();
  auto it = loaded.find("tokenKey");
  return it == loaded.end() ? std::string() : cast::ToString(it->second);
}

}  // namespace

Status saveWhileTokenHolds(core::App& app, const core::RecordPtr& record) {
  if (!record) return fail("missing record");
  const std::string signedWith = loadedTokenKey(*record);
  return app.RunInTransaction([&](core::App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(auto stored, tx.FindRecordById(record->Collection(), record->Id));
    if (signedWith.empty() || stored->TokenKey() != signedWith) return fail(ErrTokenKeyChanged);
    return tx.Save(record);
  });
}

bool tokenNoLongerHolds(const Error& err) { return is(err, ErrTokenKeyChanged) || is(err, sqldb::ErrNoRows); }

}  // namespace qs::apis::authflows_detail
