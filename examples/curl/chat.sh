#!/usr/bin/env bash
# Creates a session with an agent, sends it one message and prints the reply, with curl over
# gRPC-web (the calls of grpc-web.sh).
#
# Usage: examples/curl/chat.sh ADDRESS NS AGENT MESSAGE
#   AUTHORIZATION, when set, is sent as the authorization header ("Bearer <token>", or
#   "Basic <base64 of user:password>").
#   REPLY_TIMEOUT: seconds to wait for the reply (default 120).
set -euo pipefail

address=$1 ns=$2 agent=$3 message=$4
work=$(mktemp -d)
watcher=
cleanup() {
  if [[ -n "$watcher" ]]; then kill "$watcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/grpc-web.sh"

session=$(call CreateSession CreateSessionRequest SessionResponse \
  <<<"ns: \"$(quote "$ns")\" agent: \"$(quote "$agent")\"" | sed -n 's/^session_id: "\(.*\)"$/\1/p')
echo "session: $session"
target="ns: \"$(quote "$ns")\" agent: \"$(quote "$agent")\" session_id: \"$session\""

# Watch before sending. The stream's response head arrives once it stands; curl writes it to
# the head file. The body is a frame per part, read as it grows.
encode kovra.gateway.StreamSessionPartsRequest <<<"$target" | frame >"$work/watch.req"
curl -sS -N --http1.1 "${headers[@]}" --data-binary @"$work/watch.req" -D "$work/watch.head" \
  -o "$work/watch.bin" "http://$address/kovra.gateway.GatewayService/StreamSessionParts" &
watcher=$!
deadline=$((SECONDS + ${REPLY_TIMEOUT:-120}))
until [[ -s "$work/watch.head" ]] && tr -d '\r' <"$work/watch.head" | grep -q '^$'; do
  ((SECONDS < deadline)) || { echo "the stream did not start" >&2; exit 1; }
  sleep 0.1
done

call SendMessage SendMessageRequest SendMessageResponse \
  <<<"$target message: \"$(quote "$message")\"" >/dev/null

# Each data frame is a SessionMessagePartEvent: kind 1 a part, 2 the final answer, 3 an error.
# A part is printed as its type, then a tool's name and arguments, or the part's text.
part_types=([1]=text [2]=reasoning [3]="tool call" [4]="tool result" [5]=usage [6]=error)
offset=0
while ((SECONDS < deadline)); do
  [[ -e "$work/watch.bin" ]] || { sleep 0.1; continue; }
  while read -r at flag n; do
    offset=$((at + 5 + n))
    if ((flag & 128)); then
      echo "the stream ended: $(payload "$work/watch.bin" "$at" "$n" | tr '\r\n' '  ')" >&2
      exit 1
    fi
    event=$(payload "$work/watch.bin" "$at" "$n" | decode kovra.events.SessionMessagePartEvent)
    kind=$(sed -n 's/^kind: //p' <<<"$event")
    type=$(sed -n 's/^  part_type: //p' <<<"$event")
    content=$(part_field content <<<"$event")
    case "$kind" in
      2) echo "reply: $content"; exit 0 ;;
      3) echo "turn failed: $content" >&2; exit 1 ;;
    esac
    name=$(part_field name <<<"$event")
    case "$type" in
      3) detail="$name $(part_field payload_json <<<"$event" |
           sed 's/^{"input":\(.*\),"tool_call_id":.*}$/\1/')" ;;
      4) detail="$name: $content" ;;
      5) detail=$(part_field payload_json <<<"$event") ;;
      *) detail=$content ;;
    esac
    echo "part ${part_types[${type:-0}]:-$type}: $detail"
  done < <(frames "$work/watch.bin" "$offset")
  sleep 0.1
done
echo "no reply within ${REPLY_TIMEOUT:-120} seconds" >&2
exit 1
