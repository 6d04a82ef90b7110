#!/usr/bin/env python3
"""Creates an MCP server and a binding that offers it to the agents of one namespace.

A program that the node starts and speaks to over its standard input and output (stdio):

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/mcp_server.py \
        --server everything --binding tools -- npx -y @modelcontextprotocol/server-everything

A server that the node reaches over streamable HTTP:

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/mcp_server.py \
        --server web --binding web-tools --url http://127.0.0.1:3001/mcp

An agent uses the binding when its spec names it in `mcp_server_refs`
(create_agent.py --mcp-server-ref BINDING).
"""

import argparse
import re
import sys

import grpc

from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import resources_pb2 as resources
from kovra.manifests import manifests_pb2 as manifests


def model_name_part(text):
    """A binding's or a tool's name as it appears in the tool names the model sees: its runs of
    ASCII letters and digits, joined by single underscores."""
    return "_".join(re.findall(r"[A-Za-z0-9]+", text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--ns", default="default", help="the namespace of the binding")
    parser.add_argument("--server", required=True, help="the MCP server's name (system-wide)")
    parser.add_argument("--binding", required=True, help="the binding's name in the namespace")
    parser.add_argument("--url", help="the server's streamable HTTP endpoint (transport http)")
    parser.add_argument("--header", action="append", default=[], metavar="NAME=VALUE",
                        help="an HTTP header sent to an http server (repeatable)")
    parser.add_argument("--allow", action="append", default=[], metavar="TOOL",
                        help="offer only these tools of the server (repeatable; default: all)")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    parser.add_argument("command", nargs="*",
                        help="for stdio: the program and its arguments, after --")
    args = parser.parse_args()
    if bool(args.url) == bool(args.command):
        parser.error("give either --url or a program to start after --")

    if args.url:
        spec = manifests.McpServerSpec(
            transport="http", target=args.url,
            headers=dict(header.split("=", 1) for header in args.header))
        shown = f"http: {args.url}"
    else:
        spec = manifests.McpServerSpec(
            transport="stdio", target=args.command[0], args=args.command[1:])
        shown = "stdio: " + " ".join(args.command)
    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    with grpc.insecure_channel(args.address) as channel:
        stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
        stub.CreateMcpServer(
            resources.CreateMcpServerRequest(server=manifests.McpServer(
                metadata=manifests.ObjectMeta(name=args.server), spec=spec)),
            metadata=metadata, timeout=10)
        print(f"server: {args.server} ({shown})")
        stub.CreateMcpServerBinding(
            resources.CreateMcpServerBindingRequest(
                ns=args.ns,
                binding=manifests.McpServerBinding(
                    metadata=manifests.ObjectMeta(name=args.binding),
                    spec=manifests.McpServerBindingSpec(
                        server_ref=args.server, allowed_tool_names=args.allow))),
            metadata=metadata, timeout=10)
    print(f"binding: {args.ns}/{args.binding} -> {args.server}")
    print(f"the model sees its tools as mcp_{model_name_part(args.binding)}_{{tool}}")


if __name__ == "__main__":
    try:
        main()
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        sys.exit(1)
