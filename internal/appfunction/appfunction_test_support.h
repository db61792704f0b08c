#pragma once

// Declarations for the function tests: a valid one to vary, with its
// content hash recomputed after each change.

#include <functional>
#include <string>
#include <vector>

#include "internal/appfunction/definition.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction::testing {

inline const std::string kBundleA(64, 'a');
inline const std::string kBundleB(64, 'b');

inline RuntimeDefinition sealed(RuntimeDefinition d) {
  d.SpecHash = functionSpecHash(d);
  return d;
}

// An enabled function with one public GET trigger and no grants.
inline RuntimeDefinition declaration(std::string id, const std::function<void(RuntimeDefinition&)>& edit = {}) {
  RuntimeDefinition d;
  d.ID = std::move(id);
  d.Name = "Function " + d.ID;
  d.Entry = "functions/" + d.ID + ".ts";
  d.Enabled = true;
  d.Triggers = std::vector<Trigger>{Trigger{.Type = "http", .Methods = {"GET"}, .Auth = "public"}};
  d.Caps.Database.Mode = "none";
  d.BundleHash = kBundleA;
  if (edit) edit(d);
  return sealed(std::move(d));
}

}  // namespace tavix::appfunction::testing
