#pragma once

// The pieces of the initial schema, shared by the initial migration, by
// later migrations that upgrade older databases, and by tests that need the
// system tables without running the whole system list.

#include "framework/core/migrations_list.h"
#include "framework/tools/errors/error.h"

namespace qs::core {
class App;
}

namespace qs::migrations {

// _params: one row per stored parameter (the settings among them).
[[nodiscard]] Status createParamsTable(core::App& txApp);
// _collections and its index on the collection type.
[[nodiscard]] Status createCollectionsTable(core::App& txApp);

// The system collections of a new installation (_mfas, _otps,
// _externalAuths, _authOrigins, _superusers, users), created after the two
// tables above, and the drop of their tables that comes first when the
// initial migration is reverted. They are added together with collection
// saving; until then both do nothing.
[[nodiscard]] Status createSystemCollections(core::App& txApp);
[[nodiscard]] Status dropSystemCollectionTables(core::App& txApp);

// The system migrations, in the form they are registered.
[[nodiscard]] core::Migration auxInitMigration();
[[nodiscard]] core::Migration initMigration();

}  // namespace qs::migrations
