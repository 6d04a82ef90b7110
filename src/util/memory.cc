#include "util/memory.h"

#include <dlfcn.h>
#include <malloc.h>

namespace kovra::util {
namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control entry when it is the process's allocator; looked up by name so that builds
// without it (sanitizers) link and run alike.
Mallctl find_mallctl() { return reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl")); }

}  // namespace

void release_free_memory() {
  static const Mallctl mallctl = find_mallctl();
  if (mallctl == nullptr) {
    ::malloc_trim(0);
    return;
  }
  // 4096 is MALLCTL_ARENAS_ALL: every arena at once. Each thread's cache goes back first, or
  // its blocks would stay out of the purge.
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace kovra::util
