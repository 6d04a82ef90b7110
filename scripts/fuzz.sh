#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, one per parser) with clang 16, libFuzzer, ASan and UBSan into
# build-fuzz/, every library with coverage, and runs them from their seed corpora.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS] [libFuzzer flags ...]
#
# TARGET is a target's name (scripts/fuzz.sh list shows them); all (the default) runs every
# target, one after another, or KOVRA_FUZZ_JOBS of them at once. SECONDS is each target's time
# (default 60). What a run finds stays in build-fuzz/corpus/<target>/ for the next run, a crash
# lands in build-fuzz/crashes/<target>/ and the output in build-fuzz/logs/<target>.log. The exit
# status is 1 when any target failed.
#
# CI does not use this: with KOVRA_FUZZ=ON the normal build has the targets too, and CTest runs
# each for a few seconds (see fuzz/CMakeLists.txt).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
which="${1:-all}"
seconds="${2:-60}"
(($# > 0)) && shift
(($# > 0)) && shift

mapfile -t targets < <(sed -n 's/^kovra_fuzz_target(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
if [[ "$which" == list ]]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [[ "$which" != all ]]; then
  if ! printf '%s\n' "${targets[@]}" | grep -qx -- "$which"; then
    echo "fuzz.sh: no target '$which' (scripts/fuzz.sh list shows them)" >&2
    exit 2
  fi
  targets=("$which")
fi

KOVRA_BUILD_DIR="$out" \
  KOVRA_CMAKE_ARGS="-DKOVRA_SANITIZE=address,undefined,fuzzer-no-link -DKOVRA_FUZZ=ON -DKOVRA_BUILD_BENCH=OFF" \
  bash "$root/scripts/build.sh" "${targets[@]}"

symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: its own corpus grows in build-fuzz/corpus, the seeds in the tree are only read.
run() {
  local target="$1"
  shift
  mkdir -p "$out/corpus/$target" "$out/crashes/$target" "$out/logs"
  if "$out/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/crashes/$target/" "$@" \
    "$out/corpus/$target" "$root/fuzz/corpus/$target" >"$out/logs/$target.log" 2>&1; then
    echo "$target: $(grep -E '^#[0-9]+.*DONE' "$out/logs/$target.log" | tail -n 1)"
  else
    echo "$target: FAILED, see $out/logs/$target.log" >&2
    return 1
  fi
}

parallel="${KOVRA_FUZZ_JOBS:-1}"
failed="$out/logs/failed"
mkdir -p "$out/logs"
rm -f "$failed"
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  { run "$target" "$@" || echo "$target" >>"$failed"; } &
done
wait
[[ ! -s "$failed" ]]
