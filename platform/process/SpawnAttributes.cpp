/*
 * The attributes live exactly as long as the object: filled in the constructor, destroyed in the
 * destructor.
 */
#include "platform/process/SpawnAttributes.h"

#include <csignal>

TCleanSpawnAttributes::TCleanSpawnAttributes(short flags) {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  // The caller's flags are kept; these two make posix_spawn apply both sets above.
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

TCleanSpawnAttributes::~TCleanSpawnAttributes() { posix_spawnattr_destroy(&attr_); }
