/*
 * Validates a batch item field by field: each field stops at its first failing rule, while both
 * fields are always checked, so one error can report a bad method and a bad URL together.
 */
#include "framework/core/internal_request.h"

#include <optional>
#include <string_view>
#include <vector>

#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

namespace v = validation;

const std::vector<std::string_view> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};

}  // namespace

Status InternalRequest::Validate() const {
  v::Errors errs;
  const Any method(Method);
  std::optional<Error> methodErr = v::required(method);
  if (!methodErr) methodErr = v::inStrings(method, kMethods);
  if (methodErr) errs.set("method", std::move(*methodErr));

  const Any url(URL);
  std::optional<Error> urlErr = v::required(url);
  if (!urlErr) urlErr = v::length(url, 0, kInternalRequestMaxURLLength);
  if (urlErr) errs.set("url", std::move(*urlErr));

  // An empty error map converts to no error, which is how a valid request passes.
  if (auto err = errs.toError()) return fail(*err);
  return ok();
}

}  // namespace qs::core
