#!/usr/bin/env python3
"""Creates a namespace (or keeps the one there) and an agent in it that talks to one model.

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/create_agent.py \
        --address 127.0.0.1:50051 --ns default --agent helper --provider local --model my-model

`--provider` names an entry of the node's configuration file (`providers:`). Each
`--mcp-server-ref` names an MCP server binding of the namespace (or an MCP server) whose tools
the agent is offered (examples/python/mcp_server.py makes both).
"""

import argparse
import sys

import grpc

from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import resources_pb2 as resources
from kovra.manifests import manifests_pb2 as manifests


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--ns", default="default", help="the namespace")
    parser.add_argument("--agent", required=True, help="the agent's name")
    parser.add_argument("--provider", required=True, help="a provider of the configuration")
    parser.add_argument("--model", required=True, help="the provider's model")
    parser.add_argument("--system-prompt", default="You are a helpful assistant.")
    parser.add_argument("--mcp-server-ref", action="append", default=[],
                        help="an MCP server binding the agent uses (repeatable)")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    args = parser.parse_args()

    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    spec = manifests.AgentSpec(
        system_prompt=args.system_prompt,
        model_policy=manifests.ModelPolicy(profiles=[manifests.ModelProfile(
            name="default", model=manifests.Model(provider=args.provider, name=args.model))]),
        mcp_server_refs=args.mcp_server_ref)
    with grpc.insecure_channel(args.address) as channel:
        stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
        # Creating a namespace that is there already keeps it.
        stub.CreateNamespace(resources.CreateNamespaceRequest(name=args.ns),
                             metadata=metadata, timeout=10)
        agent = stub.CreateAgent(
            resources.CreateAgentRequest(
                ns=args.ns, name=args.agent,
                definition=manifests.AgentDefinition(agent_spec=spec)),
            metadata=metadata, timeout=10)
    print(f"agent: {agent.ns}/{agent.name}")


if __name__ == "__main__":
    try:
        main()
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        sys.exit(1)
