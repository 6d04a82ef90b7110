#!/usr/bin/env bash
# Installs, builds and starts the node in the current working directory. Without
# KOVRA_CONFIG_PATH it runs on the embedded default, config/kovra.example.yaml: a SQLite store
# and the local socket broker, both in the repository's data/ folder (the file's relative paths
# are resolved against the file's own directory, config/). Ctrl-C stops the node.
#
# Both ports listen on 127.0.0.1 unless GRPC_ADDR or GATEWAY_UI_ADDR says otherwise: without a
# gateway credential (GATEWAY_JWT_SECRET, GATEWAY_TOKEN or GATEWAY_PASSWORD) anyone who reaches
# the ports can act on every resource.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/build.sh" kovra_node

if [[ -z "${KOVRA_CONFIG_PATH:-}" ]]; then
  export KOVRA_CONFIG_PATH="$root/config/kovra.example.yaml"
  mkdir -p "$root/data"
fi

export GRPC_ADDR="${GRPC_ADDR:-127.0.0.1:50051}"
export GATEWAY_UI_ADDR="${GATEWAY_UI_ADDR:-127.0.0.1:50052}"

exec "$root/build/src/bin/node/kovra_node"
