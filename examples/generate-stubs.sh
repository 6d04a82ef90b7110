#!/usr/bin/env bash
# Generates the client stubs of the node's gRPC service from proto/ with Debian's protoc:
#   OUT/python/   Python messages and gRPC stubs (protobuf-compiler, protobuf-compiler-grpc)
#   OUT/gateway.desc   the service as a descriptor set, which the JavaScript clients load
# Usage: examples/generate-stubs.sh OUT
set -euo pipefail

proto="$(cd "$(dirname "${BASH_SOURCE[0]}")/../proto" && pwd)"
out="${1:?usage: generate-stubs.sh OUT}"
mkdir -p "$out/python"
# OUT is taken from where the script was called; protoc runs in proto/.
out="$(CDPATH= cd -- "$out" && pwd)"
cd "$proto"

protoc -I . --python_out="$out/python" \
  --grpc_out="$out/python" --plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin \
  kovra/gateway/*.proto kovra/events/events.proto kovra/records/records.proto \
  kovra/manifests/manifests.proto

protoc -I . --include_imports --descriptor_set_out="$out/gateway.desc" \
  kovra/gateway/gateway_service.proto
