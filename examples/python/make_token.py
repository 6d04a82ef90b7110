#!/usr/bin/env python3
"""Signs a gateway token (HS256) with the node's GATEWAY_JWT_SECRET, standard library only.

    GATEWAY_JWT_SECRET=... /usr/bin/python3 examples/python/make_token.py --sub me --ns default

Every scope option left out leaves the token unconfined in that respect.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import sys
import time


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sign(claims: dict, secret: str) -> str:
    header = {"alg": "HS256", "typ": "JWT"}
    signing_input = ".".join(
        b64url(json.dumps(part, separators=(",", ":")).encode("utf-8"))
        for part in (header, claims))
    signature = hmac.new(secret.encode("utf-8"), signing_input.encode("ascii"),
                         hashlib.sha256).digest()
    return f"{signing_input}.{b64url(signature)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sub", required=True, help="who the token is for")
    parser.add_argument("--ttl", type=int, default=3600, help="seconds until it expires")
    parser.add_argument("--ns", help="kovra:ns, the one namespace the token may reach")
    parser.add_argument("--agent", help="kovra:agent, the one agent")
    parser.add_argument("--session", help="kovra:session, the one session")
    parser.add_argument("--channel", help="kovra:channel, the one channel (needs --ns)")
    args = parser.parse_args()

    secret = os.environ.get("GATEWAY_JWT_SECRET")
    if not secret:
        sys.exit("GATEWAY_JWT_SECRET is not set")
    claims = {"sub": args.sub, "aud": "kovra", "exp": int(time.time()) + args.ttl}
    for claim, value in (("kovra:ns", args.ns), ("kovra:agent", args.agent),
                         ("kovra:session", args.session), ("kovra:channel", args.channel)):
        if value is not None:
            claims[claim] = value
    print(sign(claims, secret))


if __name__ == "__main__":
    main()
