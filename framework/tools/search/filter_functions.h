#pragma once

// The functions a filter may call: geoDistance(lonA, latA, lonB, latB) and
// strftime(format, time value, modifiers...). Each resolves its argument
// tokens through a callback and returns the SQL of the call.

#include <functional>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/qerlo/token.h"
#include "framework/tools/search/field_resolver.h"

namespace qs::search {

// Resolves one argument token as an operand of the filter being built.
using ResolveTokenFunc = std::function<qs::Result<ResolverResult>(const qerlo::Token&)>;
using FilterFunc = qs::Result<ResolverResult> (*)(const ResolveTokenFunc& resolve,
                                                  const std::vector<qerlo::Token>& args);

// The function of that exact name (letter case counts), or null.
[[nodiscard]] FilterFunc FindFilterFunction(std::string_view name);

// Copies every entry of `source` into `target`; a name that `target`
// already holds with another value fails with "conflicting param key
// <name>" (entries copied before stay).
[[nodiscard]] Status concatUniqueParams(sqldb::Params& target, const sqldb::Params& source);

}  // namespace qs::search
