#pragma once

namespace qs::osutils {

// The cores this process may run on: its CPU affinity (a container's or
// taskset's share), not the machine's count; at least 1. Thread counts
// sized from the machine's count would oversubscribe a pinned server.
[[nodiscard]] int UsableCores();

}  // namespace qs::osutils
