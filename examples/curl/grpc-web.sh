# The pieces of a gRPC-web call with curl (HTTP/1.1, binary framing), sourced by the scripts
# beside it. protoc turns text-format messages into protobuf bytes and back, so nothing is
# generated. Expects: `address` (host:port of the node), `work` (a scratch folder) and, when
# set, AUTHORIZATION, sent as the authorization header ("Bearer <token>", or "Basic <base64 of
# user:password>").

proto="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../proto" && pwd)"
headers=(-H 'content-type: application/grpc-web+proto' -H 'x-grpc-web: 1')
if [[ -n "${AUTHORIZATION:-}" ]]; then headers+=(-H "authorization: $AUTHORIZATION"); fi

# Text format to protobuf bytes and back, for a message type of the gateway service.
encode() { protoc -I "$proto" --encode="$1" kovra/gateway/gateway_service.proto; }
decode() { protoc -I "$proto" --decode="$1" kovra/gateway/gateway_service.proto; }
# Text format escapes quotes, backslashes and every byte outside printable ASCII.
quote() { sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$1"; }
# The text of the string field `name` of a message's first nested message (`  name: "..."`), its
# escapes undone: printf's %b takes \\, \n, \t and octal \NNN, which leaves \" and \'.
part_field() {
  local text
  text=$(sed -n "s/^  $1: \"\(.*\)\"\$/\1/p")
  text=${text//\\\"/\"}
  printf '%b' "${text//\\\'/\'}"
}

# One gRPC-web frame: a flag byte (0: message, 0x80: trailers), the length as 4 bytes big
# endian, the bytes.
frame() {
  local body n
  body=$(mktemp -p "$work")
  cat >"$body"
  n=$(stat -c %s "$body")
  printf '\0'
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n >> 24 & 255)) $((n >> 16 & 255)) \
    $((n >> 8 & 255)) $((n & 255)))"
  cat "$body"
}

# The complete frames of a response body, from the byte offset $2 (default 0) on: one line
# "offset flag length" each.
frames() {
  local file=$1 offset=${2:-0} size flag b1 b2 b3 b4 n
  size=$(stat -c %s "$file")
  while ((offset + 5 <= size)); do
    read -r flag b1 b2 b3 b4 < <(od -An -tu1 -j "$offset" -N 5 "$file")
    n=$((b1 << 24 | b2 << 16 | b3 << 8 | b4))
    ((offset + 5 + n <= size)) || break
    echo "$offset $flag $n"
    offset=$((offset + 5 + n))
  done
}
payload() { tail -c +$(($2 + 6)) "$1" | head -c "$3"; }

# The value of the field `name` in header lines (HTTP head or trailers frame).
field() { tr -d '\r' | sed -n "s/^$1: *//Ip" | head -n 1; }
# grpc-message is percent-encoded.
unpercent() { local text=$1; printf '%b' "${text//%/\\x}"; }

# A unary call: the request in text format on stdin, the response in text format on stdout.
# The status comes in the trailers frame, or in the head when there is no body at all (a
# trailers-only answer, as every failure before the response is).
call() {
  local method=$1 request=$2 response=$3 out="$work/$1.bin" head="$work/$1.head"
  local status message offset flag n
  encode "kovra.gateway.$request" | frame >"$work/$1.req"
  curl -sS --http1.1 "${headers[@]}" --data-binary @"$work/$1.req" -D "$head" -o "$out" \
    "http://$address/kovra.gateway.GatewayService/$method"
  status=$(field grpc-status <"$head")
  message=$(field grpc-message <"$head")
  while read -r offset flag n; do
    if ((flag & 128)); then
      status=$(payload "$out" "$offset" "$n" | field grpc-status)
      message=$(payload "$out" "$offset" "$n" | field grpc-message)
    else
      payload "$out" "$offset" "$n" | decode "kovra.gateway.$response"
    fi
  done < <(frames "$out")
  if [[ "$status" != 0 ]]; then
    echo "$method failed: grpc-status ${status:-missing}: $(unpercent "$message")" >&2
    return 1
  fi
}
