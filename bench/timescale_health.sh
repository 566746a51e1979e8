#!/usr/bin/env bash
# GET /health of the optimised vellmor-timescale-api beside nginx answering the same fixed 200,
# both with one worker per core they may use, over HTTP/1.1 keep-alive (wrk, 4 threads, 64
# connections). The two take turns (nginx, ours, nginx, ours, ...); the medians and the ratio come
# last. SERVER_CPUS pins both servers to the same cores and CLIENT_CPUS pins wrk to others, so the
# load client does not take the servers' cores. The service starts without a database or Redis;
# /health needs neither. BEFORE_BIN adds a third side, another build of the service (for a
# before/after comparison in the same run).
#   [SERVER_CPUS=4-7 CLIENT_CPUS=2-3] bench/timescale_health.sh [seconds per run, default 5] [rounds, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
rounds=${2:-3}
bin="$root/build/bin/vellmor-timescale-api"
[[ -x "$bin" ]] || "$root/scripts/build"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
server_pin=()
client_pin=()
[[ -n ${SERVER_CPUS:-} ]] && server_pin=(taskset -c "$SERVER_CPUS")
[[ -n ${CLIENT_CPUS:-} ]] && client_pin=(taskset -c "$CLIENT_CPUS")
workers=$("${server_pin[@]}" nproc)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vellmor-health-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

start_ours() {
  env -i PATH="$PATH" PORT="$1" DATABASE_URL="postgres://bench@127.0.0.1:1/none" REDIS_URL="invalid" \
    VELLMOR_LOG=warn "${server_pin[@]}" "$2" > /dev/null 2>&1 &
  pids+=($!)
}
ours_port=$(free_port)
start_ours "$ours_port" "$bin"
before_port=
if [[ -n ${BEFORE_BIN:-} ]]; then
  before_port=$(free_port)
  start_ours "$before_port" "$BEFORE_BIN"
fi
nginx_port=$(free_port)
sed -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$workers|g" \
  "$root/bench/nginx/health.conf.in" > "$prefix/nginx.conf"
"${server_pin[@]}" "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
pids+=($!)
for port in "$ours_port" "$nginx_port" $before_port; do
  for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
done

run() { "${client_pin[@]}" wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$1/health" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
nginx_runs=()
ours_runs=()
before_runs=()
echo "GET /health, wrk 4 threads x 64 keep-alive connections, ${seconds}s per run, ${rounds} rounds, ${workers} workers each"
for ((i = 0; i < rounds; i++)); do
  nginx_runs+=("$(run "$nginx_port")")
  echo "  nginx                  ${nginx_runs[-1]} requests/s"
  ours_runs+=("$(run "$ours_port")")
  echo "  vellmor-timescale-api  ${ours_runs[-1]} requests/s"
  if [[ -n $before_port ]]; then
    before_runs+=("$(run "$before_port")")
    echo "  before                 ${before_runs[-1]} requests/s"
  fi
done
nginx_median=$(printf '%s\n' "${nginx_runs[@]}" | median)
ours_median=$(printf '%s\n' "${ours_runs[@]}" | median)
echo "median nginx                  ${nginx_median} requests/s"
echo "median vellmor-timescale-api  ${ours_median} requests/s"
if [[ -n $before_port ]]; then
  before_median=$(printf '%s\n' "${before_runs[@]}" | median)
  echo "median before                 ${before_median} requests/s"
  awk -v a="$before_median" -v b="$nginx_median" 'BEGIN {printf "ratio before / nginx: requests/s %.2f\n", (b > 0 ? a / b : 0)}'
fi
awk -v a="$ours_median" -v b="$nginx_median" 'BEGIN {printf "ratio vellmor-timescale-api / nginx: requests/s %.2f\n", (b > 0 ? a / b : 0)}'
