#!/usr/bin/env python3
"""Receives the node's schedule wake-ups over HTTP and sends each schedule's message to its agent.

Start it, then the node with the local scheduler pointed at it:

    PYTHONPATH=stubs/python /usr/bin/python3 examples/python/schedule_receiver.py \
        --listen 127.0.0.1:8090 --address 127.0.0.1:50051
    KOVRA_SCHEDULER_DRIVER=local_sqlite KOVRA_LOCAL_SCHEDULER_RUNNER=1 \
        KOVRA_LOCAL_SCHEDULER_TARGET_URL=http://127.0.0.1:8090/wakeup scripts/run-node.sh

A wake-up is a POST of {"namespace", "schedule_id", "revision", "intended_run_at"} (JSON,
microseconds since the epoch). When KOVRA_SCHEDULER_AUTH_TOKEN is set here, the request's
X-Kovra-Scheduler-Token must equal it (the node sends its own KOVRA_SCHEDULER_AUTH_TOKEN). A
wake-up of an older revision of the schedule (changed since it was armed) is dropped. The
answer tells the node's scheduler what to do: below 400 delivered, 400 or more try again later.
"""

import argparse
import datetime
import http.server
import json
import os
import sys

import grpc

from kovra.gateway import gateway_service_pb2_grpc
from kovra.gateway import resources_pb2 as resources
from kovra.gateway import sessions_and_channels_pb2 as sessions


def run_wakeup(stub, metadata, wakeup):
    """Sends the schedule's message for one wake-up; the HTTP status to answer with."""
    ns, name = wakeup["namespace"], wakeup["schedule_id"]
    due = datetime.datetime.fromtimestamp(wakeup["intended_run_at"] / 1e6, datetime.timezone.utc)
    print(f"wake-up: {ns}/{name}, revision {wakeup['revision']}, due {due.isoformat()}",
          flush=True)
    try:
        schedule = stub.GetSchedule(resources.GetScheduleRequest(ns=ns, name=name),
                                    metadata=metadata, timeout=10).schedule
    except grpc.RpcError as error:
        if error.code() == grpc.StatusCode.NOT_FOUND:
            print("  the schedule is gone; dropped", flush=True)
            return 200
        raise
    if schedule.status.revision != wakeup["revision"]:
        print(f"  the schedule is at revision {schedule.status.revision}; dropped", flush=True)
        return 200
    target = schedule.spec.target
    session_id = target.session_id
    if target.session_mode == "new":
        session_id = stub.CreateSession(
            sessions.CreateSessionRequest(ns=ns, agent=target.agent, labels={"schedule": name}),
            metadata=metadata, timeout=10).session_id
    stub.SendMessage(
        sessions.SendMessageRequest(ns=ns, agent=target.agent, session_id=session_id,
                                    message=schedule.spec.input_message),
        metadata=metadata, timeout=10)
    print(f"  sent to {ns}/{target.agent}, session {session_id}", flush=True)
    return 200


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:8090", help="HOST:PORT to listen on")
    parser.add_argument("--address", default="127.0.0.1:50051", help="the node's GRPC_ADDR")
    parser.add_argument("--token", help="a bearer token (GATEWAY_TOKEN or a signed JWT)")
    parser.add_argument("--once", action="store_true",
                        help="stop after the first wake-up it has taken (answered 200)")
    args = parser.parse_args()
    expected = os.environ.get("KOVRA_SCHEDULER_AUTH_TOKEN")
    metadata = [("authorization", f"Bearer {args.token}")] if args.token else []
    channel = grpc.insecure_channel(args.address)
    stub = gateway_service_pb2_grpc.GatewayServiceStub(channel)
    handled = []

    class Receiver(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("content-length", 0)))
            if expected and self.headers.get("x-kovra-scheduler-token") != expected:
                status = 401
            else:
                try:
                    status = run_wakeup(stub, metadata, json.loads(body))
                except grpc.RpcError as error:
                    print(f"  {error.code().name}: {error.details()}; asking for a retry",
                          flush=True)
                    status = 503
            self.send_response(status)
            self.send_header("content-length", "0")
            self.end_headers()
            if status == 200:
                handled.append(body)

        def log_message(self, *_):
            pass

    host, port = args.listen.rsplit(":", 1)
    with http.server.HTTPServer((host, int(port)), Receiver) as server:
        print(f"listening on http://{host}:{server.server_address[1]}/", flush=True)
        while not (args.once and handled):
            server.handle_request()
    channel.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
