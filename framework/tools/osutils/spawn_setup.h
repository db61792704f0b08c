#pragma once

// posix_spawn's attribute and file-action objects for starting a program
// with default signal handling and no blocked signals, whatever this
// process has set up (an ignored SIGPIPE, say). Released on every path.

#include <spawn.h>

namespace qs::osutils {

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrReady = false;
  bool actionsReady = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // 0 or an errno value. The file actions start empty; callers add their
  // own redirections.
  [[nodiscard]] int init();
};

}  // namespace qs::osutils
