# Sourced by scripts that need a PostgreSQL server of their own (scripts/test.sh,
# bench/kv_postgres_vs_pgbench.sh): start_throwaway_postgres starts one in a fresh temporary
# folder, listening only on a unix socket there, and stops and deletes it when the sourcing
# script exits, also on failure or Ctrl-C (it sets the EXIT, INT and TERM traps). It then sets:
#   pg_bin   the folder of the server's programs (the newest of /usr/lib/postgresql/*/bin)
#   pg_dir   the temporary folder, which holds the socket
#   pg_url   postgresql:// URL of the database kovra_test, user kovra, trusted
#   pg_as    the command prefix that runs a program as the server's owner (empty unless root)
# Durability is off: the server is deleted afterwards.

start_throwaway_postgres() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [[ -z "$pg_bin" || ! -x "$pg_bin/initdb" ]]; then
    echo "$(basename "$0"): no PostgreSQL server found in /usr/lib/postgresql/*/bin" >&2
    exit 1
  fi

  # Under /tmp rather than $TMPDIR: a unix socket path must stay short (about 100 bytes).
  pg_dir=$(mktemp -d /tmp/kovra-pg.XXXXXX)
  pg_data="$pg_dir/data"
  pg_port=5432 # only the socket's name (.s.PGSQL.5432); the folder is private to this run
  local user=kovra db=kovra_test

  # initdb, postgres and pg_ctl refuse to run as root: as root they run as the postgres user,
  # which owns the folder. The callers still run as root and connect through the socket (root
  # may enter the folder; local connections are trusted).
  pg_as=()
  if ((EUID == 0)); then
    chown postgres:postgres "$pg_dir"
    pg_as=(runuser -u postgres --)
  fi

  pg_server_started=0
  trap stop_throwaway_postgres EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  pg_run "$pg_bin/initdb" -D "$pg_data" -E UTF8 --locale=C -U "$user" --auth=trust >"$pg_dir/initdb.log" 2>&1 || {
    cat "$pg_dir/initdb.log" >&2
    exit 1
  }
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

  pg_server_started=1
  pg_run "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_dir/server.log" -w -s start || {
    cat "$pg_dir/server.log" >&2
    exit 1
  }
  "$pg_bin/createdb" -h "$pg_dir" -p "$pg_port" -U "$user" "$db"
  pg_url="postgresql://$user@/$db?host=$pg_dir&port=$pg_port"
}

# Runs a program of the server's as its owner, in its folder.
pg_run() { (cd "$pg_dir" && "${pg_as[@]}" "$@"); }

stop_throwaway_postgres() {
  if ((pg_server_started)); then
    pg_run "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$pg_dir"
}
