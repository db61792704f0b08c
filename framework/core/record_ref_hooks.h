#pragma once

// The hooks that tie the records of a system collection to their owner
// records through "collectionRef" (the owner's collection id) and
// "recordRef" (the owner's id): both are checked on validation, and the
// owner's deletion (or its collection's) deletes them in the same
// transaction.

#include <string>
#include <vector>

#include "framework/core/app.h"

namespace qs::core {

// Binds, at priority 99, the reference validation of the records of
// `collectionName` and the cascading deletes for owners whose collection
// type is one of `allowedTypes`.
void recordRefHooks(App& app, std::string collectionName, std::vector<std::string> allowedTypes);

}  // namespace qs::core
