#pragma once

// The parser of the filter language: a text such as
//   title ~ 'news' && (views > 10 || @request.auth.id != '')
// becomes a flat list of comparisons joined by && and ||, parenthesised
// groups as nested lists. No precedence is decided here and no meaning is
// given to identifiers, functions or operators.

#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/qerlo/expr.h"
#include "framework/tools/qerlo/scanner.h"

namespace qs::qerlo {

// How deeply parenthesised groups may nest. Each level is parsed from its
// own text, so the bound keeps hostile input (thousands of "(") from
// exhausting the stack or the time of a request.
inline constexpr int kMaxGroupDepth = 64;

// Parses a whole filter; comments and white space are dropped. Fails with
// the first error met; nothing is returned then.
[[nodiscard]] Result<std::vector<ExprGroup>> Parse(std::string_view text, ScannerOptions options = {});

}  // namespace qs::qerlo
