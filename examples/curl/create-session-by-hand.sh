#!/usr/bin/env bash
# One CreateSession over gRPC-web with curl, every byte by hand; run from the repository root
# against a node on 127.0.0.1:50051 with the agent "helper" in namespace "default".
set -euo pipefail
proto="$PWD/proto"
address=${1:-127.0.0.1:50051}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo 'ns: "default" agent: "helper"' |
  protoc -I "$proto" --encode=kovra.gateway.CreateSessionRequest kovra/gateway/gateway_service.proto \
  >msg.bin                                    # 0a 06 "helper" 12 07 "default": 17 bytes
{ printf '\0\0\0\0\021'; cat msg.bin; } >req.bin  # flag 0, length 17 (octal 021)
curl -sS --http1.1 -H 'content-type: application/grpc-web+proto' -H 'x-grpc-web: 1' \
  --data-binary @req.bin "http://$address/kovra.gateway.GatewayService/CreateSession" \
  -o resp.bin
od -An -tx1 -N5 resp.bin                      # 00 00 00 00 36: a message of 54 bytes
tail -c +6 resp.bin | head -c 54 |
  protoc -I "$proto" --decode=kovra.gateway.SessionResponse kovra/gateway/gateway_service.proto
tail -c +60 resp.bin | od -An -c              # 200 \0 \0 \0 017 (0x80, 15 bytes), grpc-status:0
