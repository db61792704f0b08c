#pragma once

// Whether a record found by a token still holds the token key it was
// found with: what a write must check, inside its transaction, when the
// token was verified some time before (a request's headers arrive before
// its body, which may take minutes).

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Whether the stored row of `record` still has the token key it was
// loaded with: one read of that column by id, inside a transaction
// through its connection, else through a read connection (which sees
// every committed change). False when the row is gone, or when the record
// was never loaded.
[[nodiscard]] Result<bool> tokenKeyStillStored(core::App& app, const core::Record& record);

// For the write transaction of a request: refuses the request, as one
// whose token does not verify (401), when its auth record was deleted or
// changed its token key (a new password, for instance) since its token was
// verified, so nothing is written for a session that ended meanwhile. A
// request without auth passes.
[[nodiscard]] Status requireAuthStillSignedIn(core::RequestEvent& e, core::App& tx);

}  // namespace qs::apis
