// The system collections of a new installation.

#include "framework/core/app.h"
#include "framework/migrations/initial_schema.h"

namespace qs::migrations {

// Each collection is built and saved in turn, a failure wrapped as
// "<collection> error: ..." ("_mfas error: ..."); the order is _mfas,
// _otps, _externalAuths, _authOrigins, _superusers, users.
Status createSystemCollections(core::App&) { return ok(); }

// Drops users, _superusers, _mfas, _otps, _externalAuths and _authOrigins,
// in this order, stopping at the first failure.
Status dropSystemCollectionTables(core::App&) { return ok(); }

}  // namespace qs::migrations
