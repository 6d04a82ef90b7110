#!/usr/bin/env bash
# PostgresKvStore's get beside PostgreSQL's own select-only benchmark, on one throwaway server in
# one run: `pgbench -S -M prepared` (one prepared primary-key SELECT per transaction) and
# kv_postgres_bench's gets at the same number of callers, in alternating rounds so that a busy
# machine weighs on all of them alike: BM_StoreGetFor and BM_RawGetFor (a raw libpq loop of the
# store's statement), which count every get of a fixed time as pgbench does, and BM_StoreGet,
# whose rounds last until their slowest caller is done. Prints every round's operations per
# second and the ratios of the medians to pgbench's.
#
#   bench/kv_postgres_vs_pgbench.sh            # 8 clients, 3 rounds of 10 s (pgbench)
#   KOVRA_BENCH_CLIENTS=32 KOVRA_BENCH_ROUNDS=5 bench/kv_postgres_vs_pgbench.sh
#
# It uses build/bench/kv_postgres_bench as built (KOVRA_BUILD_DIR names another build folder);
# build it first with `scripts/build.sh kv_postgres_bench`. KOVRA_BENCH_SECONDS sets the length
# of a pgbench round (default 10); a store round runs Google Benchmark's default minimum time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="${KOVRA_BUILD_DIR:-$root/build}/bench/kv_postgres_bench"
clients="${KOVRA_BENCH_CLIENTS:-8}"
rounds="${KOVRA_BENCH_ROUNDS:-3}"
seconds="${KOVRA_BENCH_SECONDS:-10}"

if [[ ! -x "$bench" ]]; then
  echo "$(basename "$0"): $bench is missing; run scripts/build.sh kv_postgres_bench" >&2
  exit 1
fi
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

# Operations per second of BM_StoreGetFor, BM_RawGetFor and BM_StoreGet at $clients callers, on
# one line.
store_round() {
  KOVRA_BENCH_POSTGRES_URL="$pg_url" "$bench" --benchmark_format=json \
    --benchmark_filter="^BM_(StoreGetFor|RawGetFor|StoreGet)/${clients}/" 2>/dev/null |
    python3 -c '
import json, sys
rates = {b["name"].split("/")[0]: b["items_per_second"] for b in json.load(sys.stdin)["benchmarks"]}
print("%.0f %.0f %.0f" % (rates["BM_StoreGetFor"], rates["BM_RawGetFor"], rates["BM_StoreGet"]))'
}

pg_rates=() store_rates=() raw_rates=() slowest_rates=()
row() { printf '%-7s %12.0f %12.0f %12.0f %18.0f\n' "$@"; }
printf '%-7s %12s %12s %12s %18s\n' round "pgbench tps" "store get/s" "raw get/s" "store, by slowest"
for ((round = 1; round <= rounds; ++round)); do
  pg_rate=$(pgbench_round)
  read -r store_rate raw_rate slowest_rate < <(store_round)
  pg_rates+=("$pg_rate") store_rates+=("$store_rate") raw_rates+=("$raw_rate")
  slowest_rates+=("$slowest_rate")
  row "$round" "$pg_rate" "$store_rate" "$raw_rate" "$slowest_rate"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pg_median=$(median "${pg_rates[@]}")
store_median=$(median "${store_rates[@]}")
raw_median=$(median "${raw_rates[@]}")
slowest_median=$(median "${slowest_rates[@]}")
row median "$pg_median" "$store_median" "$raw_median" "$slowest_median"
awk -v p="$pg_median" -v s="$store_median" -v r="$raw_median" -v w="$slowest_median" -v c="$clients" 'BEGIN {
  printf "against pgbench -S -M prepared at %d clients: store get %.2fx, raw libpq loop %.2fx, store get by slowest caller %.2fx\n", c, s / p, r / p, w / p
}'
