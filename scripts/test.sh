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

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$pg_bin" || ! -x "$pg_bin/initdb" ]]; then
  echo "test.sh: no PostgreSQL server found in /usr/lib/postgresql/*/bin" >&2
  exit 1
fi

# Under /tmp rather than $TMPDIR: a unix socket path must stay short (about 100 bytes).
pg_dir=$(mktemp -d /tmp/kovra-pg.XXXXXX)
pg_data="$pg_dir/data"
pg_port=5432 # only the socket's name (.s.PGSQL.5432); the folder is private to this run
pg_user=kovra
pg_db=kovra_test

# initdb, postgres and pg_ctl refuse to run as root: as root they run as the postgres user,
# which owns the folder. The tests still run as root and connect through the socket (root may
# enter the folder; local connections are trusted).
as_pg=()
if ((EUID == 0)); then
  chown postgres:postgres "$pg_dir"
  as_pg=(runuser -u postgres --)
fi
pg() { (cd "$pg_dir" && "${as_pg[@]}" "$@"); }

server_started=0
cleanup() {
  if ((server_started)); then
    pg "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$pg_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pg "$pg_bin/initdb" -D "$pg_data" -E UTF8 --locale=C -U "$pg_user" --auth=trust >"$pg_dir/initdb.log" 2>&1 || {
  cat "$pg_dir/initdb.log" >&2
  exit 1
}
# Durability is worthless for a server that is deleted afterwards.
cat >>"$pg_data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$pg_dir'
port = $pg_port
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = minimal
max_wal_senders = 0
max_connections = 200
shared_buffers = 64MB
CONF

server_started=1
pg "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_dir/server.log" -w -s start || {
  cat "$pg_dir/server.log" >&2
  exit 1
}
"$pg_bin/createdb" -h "$pg_dir" -p "$pg_port" -U "$pg_user" "$pg_db"

export KOVRA_TEST_POSTGRES_URL="postgresql://$pg_user@/$pg_db?host=$pg_dir&port=$pg_port"
export KOVRA_REQUIRE_POSTGRES=1

suite_start=$SECONDS
status=0
ctest --test-dir "${KOVRA_BUILD_DIR:-$root/build}" --output-on-failure --no-tests=error -j "$jobs" "$@" || status=$?
suite_seconds=$((SECONDS - suite_start))

echo "Build: ${build_seconds}s, suite: ${suite_seconds}s"
exit "$status"
