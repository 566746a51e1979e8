#!/usr/bin/env bash
# GET /health of the optimised vellmor-timescale-api beside nginx answering the same fixed 200,
# both with one worker per core they may use, over HTTP/1.1 keep-alive (wrk, 4 threads, 64
# connections). The two take turns (nginx, ours, nginx, ours, ...); the medians and the ratio come
# last. Pin the run with taskset to give both sides the same cores. The service starts without a
# database or Redis; /health needs neither.
#   [taskset -c 0-3] bench/timescale_health.sh [seconds per run, default 5] [rounds, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-3}
bin="$root/build/bin/vellmor-timescale-api"
[[ -x "$bin" ]] || "$root/scripts/build"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
workers=$(nproc)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vellmor-health-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

ours_port=$(free_port)
env -i PATH="$PATH" PORT="$ours_port" DATABASE_URL="postgres://bench@127.0.0.1:1/none" REDIS_URL="invalid" \
  VELLMOR_LOG=warn "$bin" > /dev/null 2>&1 &
pids+=($!)
nginx_port=$(free_port)
sed -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$workers|g" \
  "$root/bench/nginx/health.conf.in" > "$prefix/nginx.conf"
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
pids+=($!)
for port in "$ours_port" "$nginx_port"; do
  for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
done

run() { wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$1/health" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
nginx_runs=()
ours_runs=()
echo "GET /health, wrk 4 threads x 64 keep-alive connections, ${seconds}s per run, ${rounds} rounds, ${workers} workers each"
for ((i = 0; i < rounds; i++)); do
  nginx_runs+=("$(run "$nginx_port")")
  echo "  nginx                  ${nginx_runs[-1]} requests/s"
  ours_runs+=("$(run "$ours_port")")
  echo "  vellmor-timescale-api  ${ours_runs[-1]} requests/s"
done
nginx_median=$(printf '%s\n' "${nginx_runs[@]}" | median)
ours_median=$(printf '%s\n' "${ours_runs[@]}" | median)
echo "median nginx                  ${nginx_median} requests/s"
echo "median vellmor-timescale-api  ${ours_median} requests/s"
awk -v a="$ours_median" -v b="$nginx_median" 'BEGIN {printf "ratio vellmor-timescale-api / nginx: requests/s %.2f\n", (b > 0 ? a / b : 0)}'
