#!/usr/bin/env bash
# Requests per second of GET /health over HTTP/1.1 keep-alive at 64 connections, against the
# optimised build. The service starts without a database or Redis; /health needs neither.
#   bench/timescale_health.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
bin="$root/build/bin/vellmor-timescale-api"
[[ -x "$bin" ]] || "$root/scripts/build"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" PORT="$port" DATABASE_URL="postgres://bench@127.0.0.1:1/none" REDIS_URL="invalid" \
  VELLMOR_LOG=warn "$bin" > /dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
out=$(wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$port/health")
echo "$out"
rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
echo "timescale-api /health: ${rps} requests/s (HTTP/1.1 keep-alive, 64 connections, ${seconds}s)"
