#pragma once

#include "framework/core/app.h"

namespace tavix::appcron {

// Creates the `qs_crons` collection when none of that name exists; an
// existing one is left as it is.
[[nodiscard]] qs::Status ensureCollection(qs::core::App& app);

}  // namespace tavix::appcron
