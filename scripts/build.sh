#!/usr/bin/env bash
# Installs the system packages, configures build/ with Ninja (RelWithDebInfo unless the cache
# says otherwise) and builds. Arguments are Ninja targets (none: everything). Works from any
# working directory; a second run with nothing changed only checks and returns.
#
# KOVRA_BUILD_DIR names another build folder and KOVRA_CMAKE_ARGS adds CMake options for its
# first configuration (scripts/sanitize.sh uses both).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KOVRA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"

# A folder configured for another compiler than clang is configured afresh (CMake cannot change
# the compiler of an existing cache). The top-level CMakeLists.txt picks clang before project(),
# so the compiler CMake found is recorded in CMakeFiles/<version>/, not in the cache.
cache="$build_dir/CMakeCache.txt"
if [[ -f "$cache" ]] &&
   ! grep -qs 'set(CMAKE_CXX_COMPILER_ID "Clang")' "$build_dir"/CMakeFiles/*/CMakeCXXCompiler.cmake; then
  echo "build.sh: $build_dir was configured for another compiler; configuring it for clang" >&2
  rm -rf "$cache" "$build_dir/CMakeFiles" "$build_dir/build.ninja"
fi

# Ninja reruns CMake by itself when a CMakeLists.txt changes, so configure only once, unless
# options are given: those must reach a folder configured before (a sanitizer build's).
if [[ ! -f "$build_dir/build.ninja" || -n "${KOVRA_CMAKE_ARGS:-}" ]]; then
  # shellcheck disable=SC2086 # KOVRA_CMAKE_ARGS holds several words
  cmake -S "$root" -B "$build_dir" -G Ninja ${KOVRA_CMAKE_ARGS:-}
fi

# One compile job per core, and no more than the memory allows (about 1.5 GiB for a translation
# unit that pulls in Asio or Beast), so a small CI machine does not swap. KOVRA_BUILD_JOBS
# overrides.
jobs="${KOVRA_BUILD_JOBS:-}"
if [[ -z "$jobs" ]]; then
  jobs=$(nproc)
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  if [[ -n "$mem_kib" ]]; then
    by_memory=$((mem_kib / (1536 * 1024)))
    ((by_memory < 1)) && by_memory=1
    ((by_memory < jobs)) && jobs=$by_memory
  fi
fi

ninja -C "$build_dir" -j "$jobs" "$@"
