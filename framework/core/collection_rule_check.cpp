/*
 * Parses an access rule with the filter parser and passes a parse error on as the result.
 */
#include "framework/core/collection_rule_check.h"

#include "framework/tools/qerlo/parser.h"

namespace qs::core {

Status checkRuleCompiles(App& /*app*/, const Collection& /*collection*/, std::string_view rule) {
  auto parsed = qerlo::Parse(rule);
  if (!parsed) return fail(parsed.error());
  return ok();
}

}  // namespace qs::core
