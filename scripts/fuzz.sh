#!/usr/bin/env bash
# Builds the codec's decode fuzz target with clang 16 (libFuzzer, ASan, UBSan) into build-fuzz/ and
# runs it for a bounded time from a seed corpus of the codec's golden inputs. Not part of CI.
#
#   scripts/fuzz.sh [SECONDS] [libFuzzer flags ...]     (default 60 seconds)
#
# The corpus grows in build-fuzz/corpus across runs; crashes land in build-fuzz/crashes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-60}"
(($# > 0)) && shift

mkdir -p "$out/gen" "$out/corpus" "$out/crashes"
protoc --cpp_out="$out/gen" -I "$root/src" "$root/src/codec/testdata/test_messages.proto"

sources=(
  "$root/src/codec/codec.cc"
  "$root/src/codec/decoder.cc"
  "$root/src/codec/encoder.cc"
  "$root/src/codec/message_table.cc"
  "$root/src/util/error.cc"
  "$root/src/util/text.cc"
  "$out/gen/codec/testdata/test_messages.pb.cc"
)
common=(-std=c++20 -g -I "$root/src" -I "$out/gen")
read -r -a libs <<<"$(pkg-config --libs protobuf fmt)"

# Both programs are built only when a source is newer than they are.
build() {
  local target="$1" main="$2"
  shift 2
  local newest
  newest=$(ls -t "$main" "${sources[@]}" "$root"/src/codec/*.h "$root"/src/codec/testdata/* |
    head -n 1)
  if [[ ! -x "$target" || "$newest" -nt "$target" ]]; then
    echo "Building $(basename "$target")" >&2
    clang++-16 "${common[@]}" "$@" -o "$target" "$main" "${sources[@]}" "${libs[@]}"
  fi
}

build "$out/write_seeds" "$root/fuzz/write_seeds.cc" -O1
build "$out/codec_decode_fuzz" "$root/fuzz/codec_decode_fuzz.cc" -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined

seeds="$out/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
"$out/write_seeds" "$seeds"

cd "$out/crashes"
exec "$out/codec_decode_fuzz" -max_total_time="$seconds" -print_final_stats=1 "$@" \
  "$out/corpus" "$seeds"
