/*
 * Prepares the spawn objects in two steps, noting each success in a flag so that the destructor
 * releases just what was initialised.
 */
#include "framework/tools/osutils/spawn_setup.h"

#include <csignal>

namespace qs::osutils {

SpawnSetup::~SpawnSetup() {
  if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  if (attrReady) posix_spawnattr_destroy(&attr);
}

int SpawnSetup::init() {
  if (int e = posix_spawnattr_init(&attr)) return e;
  attrReady = true;
  if (int e = posix_spawn_file_actions_init(&actions)) return e;
  actionsReady = true;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // exec resets caught signals by itself but keeps ignored ones ignored, so SIGPIPE has to be
  // named.
  sigaddset(&defaults, SIGPIPE);
  if (int e = posix_spawnattr_setsigmask(&attr, &none)) return e;
  if (int e = posix_spawnattr_setsigdefault(&attr, &defaults)) return e;
  // Without these flags posix_spawn would disregard both sets.
  return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace qs::osutils
