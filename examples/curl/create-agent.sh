#!/usr/bin/env bash
# Creates a namespace (or keeps the one there) and an agent in it that talks to one model, with
# curl over gRPC-web (the calls of grpc-web.sh). PROVIDER names an entry of the node's
# configuration file (`providers:`).
#
# Usage: examples/curl/create-agent.sh ADDRESS NS AGENT PROVIDER MODEL
#   AUTHORIZATION, when set, is sent as the authorization header.
set -euo pipefail

address=$1 ns=$2 agent=$3 provider=$4 model=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/grpc-web.sh"

call CreateNamespace CreateNamespaceRequest NamespaceResponse \
  <<<"name: \"$(quote "$ns")\"" >/dev/null
call CreateAgent CreateAgentRequest AgentResponse <<EOF_AGENT
ns: "$(quote "$ns")"
name: "$(quote "$agent")"
definition {
  agent_spec {
    system_prompt: "You are a helpful assistant."
    model_policy {
      profiles { name: "default" model { provider: "$(quote "$provider")" name: "$(quote "$model")" } }
    }
  }
}
EOF_AGENT
