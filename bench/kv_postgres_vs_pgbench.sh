#!/usr/bin/env bash
# PostgresKvStore's get beside PostgreSQL's own select-only benchmark, on one throwaway server in
# one run: `pgbench -S -M prepared` (one prepared primary-key SELECT per transaction) and
# kv_postgres_bench's gets at the same number of callers, in alternating rounds so that a busy
# machine weighs on all of them alike: BM_StoreGetFor and BM_RawGetFor (a raw libpq loop of the
# store's statement), which count every get of a fixed time as pgbench does, and BM_StoreGet,
# whose rounds last until their slowest caller is done. Prints every round's operations per
# second and the ratios of the medians to pgbench's.
#
#   bench/kv_postgres_vs_pgbench.sh            # 8 clients, 3 rounds of 10 s
#   KOVRA_BENCH_CLIENTS=32 KOVRA_BENCH_ROUNDS=5 bench/kv_postgres_vs_pgbench.sh
#   bench/kv_postgres_vs_pgbench.sh /tmp/old/kv_postgres_bench build/bench/kv_postgres_bench
#
# It uses build/bench/kv_postgres_bench as built (KOVRA_BUILD_DIR names another build folder);
# build it first with `scripts/build.sh kv_postgres_bench`. Given kv_postgres_bench programs as
# arguments, it runs each of them in every round instead, one after the other, so that two builds
# (a copy of an older one beside this one) are measured against the same pgbench rounds.
# KOVRA_BENCH_SECONDS sets the length of a round of each (default 10): pgbench's, and each of
# the store's three benchmarks, so that on a machine whose load comes and goes each figure
# samples as long a stretch of it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
benches=("$@")
((${#benches[@]})) || benches=("${KOVRA_BUILD_DIR:-$root/build}/bench/kv_postgres_bench")
clients="${KOVRA_BENCH_CLIENTS:-8}"
rounds="${KOVRA_BENCH_ROUNDS:-3}"
seconds="${KOVRA_BENCH_SECONDS:-10}"

for bench in "${benches[@]}"; do
  if [[ ! -x "$bench" ]]; then
    echo "$(basename "$0"): $bench is missing; run scripts/build.sh kv_postgres_bench" >&2
    exit 1
  fi
done
command -v python3 >/dev/null || { echo "$(basename "$0"): python3 is needed" >&2; exit 1; }

# shellcheck source=scripts/throwaway-postgres.sh
source "$root/scripts/throwaway-postgres.sh"
start_throwaway_postgres
pgbench="$pg_bin/pgbench"
[[ -x "$pgbench" ]] || pgbench=$(command -v pgbench)
pg_args=(-h "$pg_dir" -p "$pg_port" -U kovra)

"$pgbench" "${pg_args[@]}" -i -s 1 -q kovra_test >"$pg_dir/pgbench-init.log" 2>&1 || {
  cat "$pg_dir/pgbench-init.log" >&2
  exit 1
}

# Operations per second of one pgbench round.
pgbench_round() {
  "$pgbench" "${pg_args[@]}" -n -S -M prepared -c "$clients" -j "$clients" -T "$seconds" kovra_test |
    awk '/^tps = / { print $3; exit }'
}

# Operations per second of BM_StoreGetFor, BM_RawGetFor and BM_StoreGet of the program $1 at
# $clients callers, on one line.
store_round() {
  KOVRA_BENCH_POSTGRES_URL="$pg_url" "$1" --benchmark_format=json \
    --benchmark_min_time="$seconds" \
    --benchmark_filter="^BM_(StoreGetFor|RawGetFor|StoreGet)/${clients}/" 2>/dev/null |
    python3 -c '
import json, sys
rates = {b["name"].split("/")[0]: b["items_per_second"] for b in json.load(sys.stdin)["benchmarks"]}
print("%.0f %.0f %.0f" % (rates["BM_StoreGetFor"], rates["BM_RawGetFor"], rates["BM_StoreGet"]))'
}

# One line per round and program: round, program index, pgbench's rate, then the store's three.
rates="$pg_dir/rates"
: >"$rates"
row() { printf '%-7s %-8s %12.0f %12.0f %12.0f %18.0f\n' "$@"; }
printf '%-7s %-8s %12s %12s %12s %18s\n' round program "pgbench tps" "store get/s" "raw get/s" \
  "store, by slowest"
for ((round = 1; round <= rounds; ++round)); do
  pg_rate=$(pgbench_round)
  for i in "${!benches[@]}"; do
    read -r store_rate raw_rate slowest_rate < <(store_round "${benches[i]}")
    echo "$round $i $pg_rate $store_rate $raw_rate $slowest_rate" >>"$rates"
    row "$round" "$((i + 1))" "$pg_rate" "$store_rate" "$raw_rate" "$slowest_rate"
  done
done

python3 - "$rates" "$clients" "${benches[@]}" <<'SUMMARY'
import statistics, sys
rates, clients, benches = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
rows = [line.split() for line in open(rates)]
pgbench = statistics.median(float(r[2]) for r in rows if r[1] == "0")
for i, bench in enumerate(benches):
    mine = [r for r in rows if int(r[1]) == i]
    store, raw, slowest = (statistics.median(float(r[k]) for r in mine) for k in (3, 4, 5))
    print("%-7s %-8d %12.0f %12.0f %12.0f %18.0f" % ("median", i + 1, pgbench, store, raw, slowest))
    print("program %d (%s) against pgbench -S -M prepared at %d clients: store get %.2fx, raw libpq "
          "loop %.2fx, store get by slowest caller %.2fx" %
          (i + 1, bench, clients, store / pgbench, raw / pgbench, slowest / pgbench))
SUMMARY
