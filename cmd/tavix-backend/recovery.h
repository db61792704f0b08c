#pragma once

// The recovery form of the command line: "host-loss-superuser-upsert
// --dir=<qs_data>" with the credentials in the environment becomes a
// superuser upsert on that data directory.

#include <functional>
#include <string>
#include <vector>

#include "framework/tools/errors/error.h"

namespace tavix::backend {

using EffectiveUserFunc = std::function<unsigned()>;

// Rewrites `args` (program path first) in place when they are the recovery
// form; removes both credential variables from the environment once read.
// Leaves every other argument list alone.
[[nodiscard]] qs::Status rewriteHostLossSuperuserCommand(std::vector<std::string>& args,
                                                         const EffectiveUserFunc& euid = {});

}  // namespace tavix::backend
