#!/usr/bin/env bash
# Installs, builds and starts the node in the current working directory. Without
# KOVRA_CONFIG_PATH it runs on the embedded default, config/kovra.example.yaml: a SQLite store
# and the local socket broker, both in the repository's data/ folder (the file's relative paths
# are resolved against the file's own directory, config/). Ctrl-C stops the node.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/build.sh" kovra_node

if [[ -z "${KOVRA_CONFIG_PATH:-}" ]]; then
  export KOVRA_CONFIG_PATH="$root/config/kovra.example.yaml"
  mkdir -p "$root/data"
fi

exec "$root/build/src/bin/node/kovra_node"
