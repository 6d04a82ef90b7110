#pragma once

// Giving memory that the process no longer uses back to the system.

#include <cstddef>

namespace kovra::util {

// Answers of at least this many bytes are followed by release_free_memory: building one leaves
// that much and more in the allocator's free lists, which it keeps for later calls otherwise.
inline constexpr std::size_t kReleaseAfterAnswerBytes = std::size_t{1} << 20;

// Returns the allocator's free pages to the system: jemalloc's purge of every arena when the
// process runs on jemalloc, glibc's malloc_trim otherwise. Costs a system call per arena; call
// it after work that freed much, not per request.
void release_free_memory();

}  // namespace kovra::util
