#!/usr/bin/env python3
"""Creates a schedule that sends a message to an agent, and prints how the node armed it.

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/schedule.py \
        --address 127.0.0.1:50051 --ns default --name nightly --agent helper \
        --cron "0 2 * * *" --timezone Europe/Berlin "Summarise yesterday."

One of: --in SECONDS (once, that many seconds from now), --at TIME (once; RFC 3339, or
YYYY-MM-DDTHH:MM:SS read as UTC), --every SECONDS (at least 300), --cron EXPRESSION (5 or 6
fields; its runs at least 300 seconds apart). Each run goes to a new session of the agent, or
to --session-id. The node only arms the wake-ups: its scheduler delivers each one as an HTTP
POST to a receiver (schedule_receiver.py), which sends the message.
"""

import argparse
import datetime
import sys

import grpc

from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import resources_pb2 as resources
from kovra.records import records_pb2 as records


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--ns", default="default", help="the namespace of schedule and agent")
    parser.add_argument("--name", required=True, help="the schedule's name")
    parser.add_argument("--agent", required=True, help="the agent that gets the message")
    when = parser.add_mutually_exclusive_group(required=True)
    when.add_argument("--in", dest="in_seconds", type=int, metavar="SECONDS")
    when.add_argument("--at", metavar="TIME")
    when.add_argument("--every", type=int, metavar="SECONDS")
    when.add_argument("--cron", metavar="EXPRESSION")
    parser.add_argument("--timezone", default="", help="the IANA zone a cron expression is read in")
    parser.add_argument("--session-id", help="send every run to this session (default: new ones)")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    parser.add_argument("message")
    args = parser.parse_args()

    spec = records.ScheduleSpec(
        input_message=args.message, enabled=True,
        target=records.ScheduleTarget(
            agent=args.agent, session_mode="reuse" if args.session_id else "new",
            session_id=args.session_id or ""))
    if args.in_seconds is not None:
        run_at = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        spec.kind, spec.run_at = "at", (run_at + datetime.timedelta(
            seconds=args.in_seconds)).isoformat()
    elif args.at:
        spec.kind, spec.run_at = "at", args.at
    elif args.every is not None:
        spec.kind, spec.interval_seconds = "every", args.every
    else:
        spec.kind, spec.cron, spec.timezone = "cron", args.cron, args.timezone

    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    with grpc.insecure_channel(args.address) as channel:
        stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
        schedule = stub.CreateSchedule(
            resources.CreateScheduleRequest(
                ns=args.ns, schedule=records.Schedule(name=args.name, spec=spec)),
            metadata=metadata, timeout=10).schedule
    print(f"schedule: {schedule.ns}/{schedule.name}, revision {schedule.status.revision}")
    for event in schedule.status.recent_events:
        print(f"  {event.phase} {event.outcome}: {event.detail}")
    if schedule.status.backend_armed:
        print(f"armed: handle {schedule.status.backend_handle}")
    else:
        # Only the no-op scheduler (no KOVRA_SCHEDULER_DRIVER, no scheduler section) arms
        # nothing: the schedule is stored, and no wake-up will ever come.
        print("not armed: this node's scheduler is the no-op one, so the schedule never runs")


if __name__ == "__main__":
    try:
        main()
    except grpc.RpcError as error:
        print(f"{error.code().name}: {error.details()}", file=sys.stderr)
        sys.exit(1)
