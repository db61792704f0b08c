#include "internal/control/control.h"

#include "internal/control/schema_steps.h"

namespace tavix::control {

void Register(qs::core::App& app) {
  if (!controlRole()) return;
  (void)app;
}

}  // namespace tavix::control
