#!/usr/bin/env python3
"""Prints the messages of a session page by page, newest page first, with ListSessionMessages.

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/history.py \
        --address 127.0.0.1:50051 --ns default --agent helper --page-size 2 SESSION_ID

Each page holds its messages oldest first; a part is printed as chat.py prints it.
"""

import argparse
import sys

import grpc

from chat import describe
from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import sessions_and_channels_pb2 as sessions

# SessionMessage.role: every number but these two is a user message.
ROLES = {2: "assistant", 3: "system"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--ns", default="default", help="the agent's namespace")
    parser.add_argument("--agent", required=True, help="the agent's name")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    parser.add_argument("--page-size", type=int, default=0,
                        help="messages per page (0: 50, at most 200)")
    parser.add_argument("session_id")
    args = parser.parse_args()

    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    with grpc.insecure_channel(args.address) as channel:
        stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
        request = sessions.ListSessionMessagesRequest(
            ns=args.ns, agent=args.agent, session_id=args.session_id, page_size=args.page_size)
        page = 1
        while True:
            response = stub.ListSessionMessages(request, metadata=metadata, timeout=10)
            if page == 1:
                print(f"session: {response.session_id} {response.status}")
            print(f"page {page}:")
            for item in response.items:
                message = item.message
                print(f"  {message.id} {ROLES.get(message.role, 'user')}")
                for part in message.parts:
                    print(f"    {describe(part)}")
            if not response.has_more:
                return 0
            # The next page ends just before the oldest message of this one.
            request.before_message_id = response.next_before_message_id
            page += 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        sys.exit(1)
