/*
 * Compares the token key a record was loaded with against the one stored now, and turns a
 * difference into a 401 for the request. The caller passes its transaction's app, so that the
 * check and the writes after it see the same state.
 */
#include "framework/apis/token_key_check.h"

#include <string>

#include "framework/apis/guards.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"

namespace qs::apis {

namespace {

// The token key `record` was loaded with: for a record found by a token,
// the key the token was verified against. Empty when it was never loaded.
std::string loadedTokenKey(const core::Record& record) {
  // Reads the data as loaded, so a token key changed on the record in memory but not yet saved
  // does not affect the comparison.
  const Any::Map& loaded = record.originalData();
  auto it = loaded.find("tokenKey");
  return it == loaded.end() ? std::string() : cast::ToString(it->second);
}

}  // namespace

Result<bool> tokenKeyStillStored(core::App& app, const core::Record& record) {
  const std::string signedWith = loadedTokenKey(record);
  // Without this, a never loaded record would match a stored key that is empty.
  if (signedWith.empty()) return false;
  QS_ASSIGN_OR_RETURN(auto db, app.ConcurrentDB());
  auto stored = db->Select({"tokenKey"})
                    .From(record.Collection()->Name)
                    .AndWhere(sqldb::HashExp({{"id", record.Id}}))
                    .Limit(1)
                    .Scalar();
  if (!stored) {
    // A deleted row is an answer, false; other errors are passed on, so a failed read is not taken
    // for an ended session.
    if (is(stored.error(), sqldb::ErrNoRows)) return false;
    return fail(stored.error());
  }
  return stored->toText() == signedWith;
}

Status requireAuthStillSignedIn(core::RequestEvent& e, core::App& tx) {
  if (!e.Auth) return ok();
  auto holds = tokenKeyStillStored(tx, *e.Auth);
  // A failed check gives a 500 and still stops the write.
  if (!holds) return fail(e.InternalServerError("", holds.error()));
  if (!*holds) {
    return fail(e.UnauthorizedError(kMissingAuthMessage,
                                    Error("the auth record was deleted or changed its token key since the token was "
                                          "verified")));
  }
  return ok();
}

}  // namespace qs::apis
