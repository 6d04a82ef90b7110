/*
 * Prepares posix_spawn attributes that give the child an empty signal mask and the default SIGPIPE
 * action, whatever the parent uses.
 */
#include "util/spawn_attributes.h"

#include <signal.h>

namespace kovra::util {

SpawnAttributes::SpawnAttributes(bool own_process_group) {
  posix_spawnattr_init(&attributes_);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes_, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes_, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    // Group 0 makes the child lead a new group numbered by its own pid.
    posix_spawnattr_setpgroup(&attributes_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace kovra::util
