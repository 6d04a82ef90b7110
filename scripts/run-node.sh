#!/usr/bin/env bash
# Installs, builds and starts the node in the current working directory, on the configuration
# file that the node itself would read, else on the embedded default:
#   1. KOVRA_CONFIG_PATH, when set and not blank;
#   2. else the first that exists of the node's own search names in the working directory
#      (config.yaml, config.yml, config.json, config.toml, kovra.yaml, kovra.yml, kovra.json,
#      kovra.toml; src/config/loader.h);
#   3. else config/kovra.example.yaml: a SQLite store and the local socket broker, both in the
#      repository's data/ folder (the file's relative paths are resolved against the file's own
#      directory, config/).
# Its first line says which file and why. Ctrl-C stops the node.
#
# Both ports listen on 127.0.0.1 unless GRPC_ADDR or GATEWAY_UI_ADDR says otherwise: without a
# gateway credential (GATEWAY_JWT_SECRET, GATEWAY_TOKEN or GATEWAY_PASSWORD) anyone who reaches
# the ports can act on every resource. KOVRA_BUILD_DIR names another build folder, as for
# scripts/build.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KOVRA_BUILD_DIR:-$root/build}"

# The names the node tries, in its order (kConfigFileNames).
names=(config.yaml config.yml config.json config.toml kovra.yaml kovra.yml kovra.json kovra.toml)

found=
for name in "${names[@]}"; do
  if [[ -e "$name" ]]; then
    found=$name
    break
  fi
done

if [[ -n "${KOVRA_CONFIG_PATH:-}" && -n "${KOVRA_CONFIG_PATH//[[:space:]]/}" ]]; then
  echo "run-node.sh: configuration file $KOVRA_CONFIG_PATH (from KOVRA_CONFIG_PATH)"
elif [[ -n "$found" ]]; then
  # The node finds it by itself; relative paths in it are resolved against this directory.
  unset KOVRA_CONFIG_PATH
  echo "run-node.sh: configuration file $PWD/$found (found in the working directory)"
else
  export KOVRA_CONFIG_PATH="$root/config/kovra.example.yaml"
  mkdir -p "$root/data"
  echo "run-node.sh: configuration file $KOVRA_CONFIG_PATH (no ${names[*]} in $PWD;" \
    "the store and the broker are in $root/data)"
fi

KOVRA_BUILD_DIR="$build_dir" bash "$root/scripts/build.sh" kovra_node

export GRPC_ADDR="${GRPC_ADDR:-127.0.0.1:50051}"
export GATEWAY_UI_ADDR="${GATEWAY_UI_ADDR:-127.0.0.1:50052}"

exec "$build_dir/src/bin/node/kovra_node"
