#pragma once

// The attributes with which the node starts child processes through posix_spawn.

#include <spawn.h>

namespace kovra::util {

// posix_spawn attributes under which a child starts with no blocked signals and SIGPIPE at its
// default, whatever the node's threads have set for themselves; optionally in a process group
// of its own (so that killing the group also ends what the child started). Owns the attribute
// object.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_process_group = false);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace kovra::util
