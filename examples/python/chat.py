#!/usr/bin/env python3
"""Creates a session with an agent, sends it one message and prints the reply as it streams.

Needs Debian's python3-grpcio and python3-protobuf, and the stubs of
examples/generate-stubs.sh on PYTHONPATH:

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/chat.py \
        --address 127.0.0.1:50051 --ns default --agent helper "Hello"

--session SESSION_ID sends the message into a session that exists already (the turn then sees
the session's earlier messages).
"""

import argparse
import json
import sys

import grpc

from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import sessions_and_channels_pb2 as sessions

# SessionMessagePartEvent.kind
KIND_PART, KIND_DONE, KIND_ERROR = 1, 2, 3
# SessionMessagePart.part_type
TOOL_CALL, TOOL_RESULT = 3, 4
PART_TYPES = {1: "text", 2: "reasoning", 3: "tool call", 4: "tool result", 5: "usage", 6: "error"}


def describe(part):
    """A part as one line: its type, then a tool's name and arguments, or the part's text."""
    kind = PART_TYPES.get(part.part_type, str(part.part_type))
    if part.part_type == TOOL_CALL:
        arguments = json.loads(part.payload_json or "{}").get("input", {})
        return f"{kind}: {part.name} {json.dumps(arguments, separators=(',', ':'))}"
    if part.part_type == TOOL_RESULT:
        return f"{kind}: {part.name}: {part.content.rstrip()}"
    return f"{kind}: {part.content or part.payload_json}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--ns", default="default", help="the agent's namespace")
    parser.add_argument("--agent", required=True, help="the agent's name")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds to wait for the reply")
    parser.add_argument("--session", help="an existing session of the agent (default: a new one)")
    parser.add_argument("message")
    args = parser.parse_args()

    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    with grpc.insecure_channel(args.address) as channel:
        stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
        session_id = args.session
        if not session_id:
            session_id = stub.CreateSession(
                sessions.CreateSessionRequest(ns=args.ns, agent=args.agent),
                metadata=metadata, timeout=10).session_id
        print(f"session: {session_id}", flush=True)
        target = dict(ns=args.ns, agent=args.agent, session_id=session_id)

        # Watch before sending: the stream sees only parts published after it stands, and it
        # stands once its response headers have arrived.
        parts = stub.StreamSessionParts(
            sessions.StreamSessionPartsRequest(**target), metadata=metadata,
            timeout=args.timeout)
        parts.initial_metadata()
        stub.SendMessage(sessions.SendMessageRequest(message=args.message, **target),
                         metadata=metadata, timeout=10)

        # The stream does not end with the turn: stop reading at the final part.
        try:
            for event in parts:
                part = event.part
                if event.kind == KIND_PART:
                    print(f"part {describe(part)}", flush=True)
                elif event.kind == KIND_DONE:
                    print(f"reply: {part.content}", flush=True)
                    return 0
                elif event.kind == KIND_ERROR:
                    print(f"turn failed: {part.content}", file=sys.stderr)
                    return 1
        finally:
            parts.cancel()
    print("the stream ended before the reply", file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        sys.exit(1)
