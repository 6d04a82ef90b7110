#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the node needs.
# Idempotent: when all packages are present it returns without touching apt.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-16 clang-tidy-16 llvm-16 ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libnghttp2-dev nghttp2-client
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libsqlite3-dev sqlite3 libjemalloc-dev
  libpq-dev postgresql
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev
  libicu-dev libssl-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-16-dev
  python3-grpcio python3-protobuf curl
  # The browser of the chat API's client tests, driven headless by puppeteer-core.
  chromium
)

# The client tests run real gRPC and gRPC-web clients on Node.js. A Node.js that is already on
# the machine (from another source) is used as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo=()
if ((EUID != 0)); then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
