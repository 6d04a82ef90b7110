#!/usr/bin/env python3
"""Creates a channel and an agent's subscription to it, posts a message and prints the channel's
events until each agent the message was routed to has answered in the channel.

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/channel.py \
        --address 127.0.0.1:50051 --ns default --channel news --agent helper \
        "@helper what is new today?"

A channel or subscription that is there already is kept as it is. With the trigger "mention"
(the default) a message reaches the agent when it names "@agent" or "@subscription"; "all"
routes every message. A routed agent answers in the channel by calling its tool
channel_publish, or declines with channel_skip_reply; its ordinary reply text stays in its
session (history.py SESSION_ID shows it).
"""

import argparse
import sys

import grpc

from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import sessions_and_channels_pb2 as channels
from kovra.records import records_pb2 as records

# ChannelEvent.kind
MESSAGE_CREATED, MESSAGE_ROUTED, REPLY_SKIPPED = 1, 2, 3


def create_or_keep(call, request, metadata):
    try:
        call(request, metadata=metadata, timeout=10)
        return "created"
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.ALREADY_EXISTS:
            raise
        return "kept"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--ns", default="default", help="the namespace of the channel")
    parser.add_argument("--channel", required=True, help="the channel's name")
    parser.add_argument("--agent", required=True, help="the subscribed agent")
    parser.add_argument("--subscription", help="the subscription's name (default: the agent's)")
    parser.add_argument("--trigger", default="mention",
                        help="mention, all, manual, routed or disabled")
    parser.add_argument("--reply-mode", default="tool",
                        help="tool (the agent may answer in the channel) or none")
    parser.add_argument("--author", default="me", help="who posts the message")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds to wait for the answers")
    parser.add_argument("message")
    args = parser.parse_args()
    subscription = args.subscription or args.agent

    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    with grpc.insecure_channel(args.address) as channel:
        stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
        outcome = create_or_keep(stub.CreateChannel, channels.CreateChannelRequest(
            ns=args.ns, channel=records.Channel(name=args.channel, status="open")), metadata)
        print(f"channel: {args.ns}/{args.channel} ({outcome})")
        outcome = create_or_keep(
            stub.CreateChannelSubscription,
            channels.CreateChannelSubscriptionRequest(
                ns=args.ns, channel=args.channel,
                subscription=records.ChannelSubscription(
                    name=subscription, agent=args.agent, enabled=True, trigger=args.trigger,
                    reply_mode=args.reply_mode)),
            metadata)
        print(f"subscription: {subscription} -> {args.agent}, trigger {args.trigger}, "
              f"reply mode {args.reply_mode} ({outcome})")

        # Follow the channel before posting: the stream sees only events published after it
        # stands, and it stands once its response headers have arrived.
        events = stub.StreamChannelEvents(
            channels.StreamChannelEventsRequest(ns=args.ns, channel=args.channel),
            metadata=metadata, timeout=args.timeout)
        events.initial_metadata()
        posted = stub.PostChannelMessage(
            channels.PostChannelMessageRequest(
                ns=args.ns, channel=args.channel, author=args.author, content=args.message),
            metadata=metadata, timeout=10)
        print(f"posted: {posted.message.id}")
        waiting = {}  # session id -> agent, until the session answers in the channel
        for routed in posted.routed_sessions:
            if routed.error:
                print(f"not routed to {routed.agent} ({routed.subscription}): {routed.error}")
            else:
                print(f"routed: {routed.subscription} -> {routed.agent}, "
                      f"session {routed.session_id}")
                waiting[routed.session_id] = routed.agent
        if not waiting:
            print("no subscription was triggered")
            return 0
        count = len(waiting)
        print(f"waiting for {count} answer{'' if count == 1 else 's'} in the channel "
              f"(up to {args.timeout:g} s)", flush=True)

        # The stream does not end by itself: stop once every routed session has answered.
        try:
            for event in events:
                if event.kind == MESSAGE_CREATED:
                    message = event.message
                    print(f"message: {message.author_kind} {message.author}: {message.content}")
                    waiting.pop(message.source_session_id, None)
                elif event.kind == REPLY_SKIPPED:
                    print(f"skipped: {event.agent}: {event.error}")
                    waiting.pop(event.session_id, None)
                if not waiting:
                    return 0
        except grpc.RpcError as error:
            if error.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
                raise
            sessions = "; ".join(
                f"history.py --address {args.address} --ns {args.ns} --agent {agent} {session}"
                for session, agent in waiting.items())
            print("no answer in the channel in time. An agent answers in the channel only by "
                  "calling its tool channel_publish, which takes a model service that calls "
                  f"tools; its private reply is in its session ({sessions})", file=sys.stderr)
            return 1
        finally:
            events.cancel()
    print("the channel's event stream ended", file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        sys.exit(1)
