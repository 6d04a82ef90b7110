#!/usr/bin/env bash
# Installs, builds, starts a throwaway PostgreSQL server, runs the whole suite with CTest and
# stops the server again, also on failure or Ctrl-C. Arguments go to ctest (e.g. -R store).
# The exit status is ctest's.
#
# The server lives in a fresh temporary folder and listens only on a unix socket there. Tests
# find it through KOVRA_TEST_POSTGRES_URL; KOVRA_REQUIRE_POSTGRES=1 makes a test that needs it
# fail rather than skip when the URL is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs=$(nproc)

# The fuzz targets are part of the suite: CTest runs each for a few seconds from its seed corpus
# (fuzz/CMakeLists.txt), so an input that crashes a parser fails the run. A folder configured
# without them is configured again with them.
if ! grep -qs '^KOVRA_FUZZ:BOOL=ON$' "${KOVRA_BUILD_DIR:-$root/build}/CMakeCache.txt"; then
  export KOVRA_CMAKE_ARGS="${KOVRA_CMAKE_ARGS:-} -DKOVRA_FUZZ=ON"
fi

build_start=$SECONDS
bash "$root/scripts/build.sh"
build_seconds=$((SECONDS - build_start))

# The JavaScript clients of the client tests and of the guide's examples, each pinned by the
# package-lock.json of its folder.
for js_dir in "$root/tests/js" "$root/examples/js"; do
  if [[ ! -f "$js_dir/node_modules/.package-lock.json" || "$js_dir/package-lock.json" -nt "$js_dir/node_modules/.package-lock.json" ]]; then
    npm ci --prefix "$js_dir" --no-audit --no-fund --loglevel=error
  fi
done
export KOVRA_REQUIRE_JS_CLIENTS=1

# shellcheck source=scripts/throwaway-postgres.sh
source "$root/scripts/throwaway-postgres.sh"
start_throwaway_postgres

export KOVRA_TEST_POSTGRES_URL="$pg_url"
export KOVRA_REQUIRE_POSTGRES=1

suite_start=$SECONDS
status=0
ctest --test-dir "${KOVRA_BUILD_DIR:-$root/build}" --output-on-failure --no-tests=error -j "$jobs" "$@" || status=$?
suite_seconds=$((SECONDS - suite_start))

echo "Build: ${build_seconds}s, suite: ${suite_seconds}s"
exit "$status"
