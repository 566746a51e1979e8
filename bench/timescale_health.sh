#!/usr/bin/env bash
# GET /health of the optimised vellmor-timescale-api beside nginx answering the same fixed 200,
# both with one worker per core they may use, over HTTP/1.1 keep-alive (wrk, 4 threads, 64
# connections). The two take turns (nginx, ours, nginx, ours, ...); the medians and the ratio come
# last. SERVER_CPUS pins both servers to the same cores and CLIENT_CPUS pins wrk to others, so the
# load client does not take the servers' cores. The service starts without a database or Redis;
# /health needs neither. BEFORE_BIN adds a third side, another build of the service (for a
# before/after comparison in the same run). Each run also gives the server's CPU time per request
# (user and system time of its processes, from /proc), the steadier figure on a shared machine.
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
  last_pid=$!
}
ours_port=$(free_port)
start_ours "$ours_port" "$bin"
ours_pid=$last_pid
before_port=
if [[ -n ${BEFORE_BIN:-} ]]; then
  before_port=$(free_port)
  start_ours "$before_port" "$BEFORE_BIN"
  before_pid=$last_pid
fi
nginx_port=$(free_port)
sed -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$workers|g" \
  "$root/bench/nginx/health.conf.in" > "$prefix/nginx.conf"
"${server_pin[@]}" "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
pids+=($!)
nginx_pid=$!
for port in "$ours_port" "$nginx_port" $before_port; do
  for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
done

# CPU clock ticks (user + system) of a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 pid fields
  for pid in "$1" $(pgrep -P "$1" || true); do
    read -r -a fields < "/proc/$pid/stat" || continue
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)
# "<requests/s> <µs of server CPU per request>"
run() {
  local before after out
  before=$(cpu_ticks "$2")
  out=$("${client_pin[@]}" wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$1/health")
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$ticks_per_second" '
    / requests in / {n = $1} /Requests\/sec/ {rate = $2}
    END {printf "%s %.1f\n", rate, (n > 0 ? ticks / hz * 1e6 / n : 0)}' <<< "$out"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
nginx_runs=()
ours_runs=()
before_runs=()
echo "GET /health, wrk 4 threads x 64 keep-alive connections, ${seconds}s per run, ${rounds} rounds, ${workers} workers each"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
side() {
  local -n runs=$1
  runs+=("$(run "$2" "$3")")
  printf '  %-22s %s requests/s, %s us CPU per request\n' "$4" ${runs[-1]}
}
for ((i = 0; i < rounds; i++)); do
  side nginx_runs "$nginx_port" "$nginx_pid" nginx
  side ours_runs "$ours_port" "$ours_pid" vellmor-timescale-api
  [[ -n $before_port ]] && side before_runs "$before_port" "$before_pid" before
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
rate() { printf '%s\n' "$@" | cut -d' ' -f1 | median; }
cpu() { printf '%s\n' "$@" | cut -d' ' -f2 | median; }
nginx_median=$(rate "${nginx_runs[@]}")
ours_median=$(rate "${ours_runs[@]}")
echo "median nginx                  ${nginx_median} requests/s, $(cpu "${nginx_runs[@]}") us CPU per request"
echo "median vellmor-timescale-api  ${ours_median} requests/s, $(cpu "${ours_runs[@]}") us CPU per request"
if [[ -n $before_port ]]; then
  before_median=$(rate "${before_runs[@]}")
  echo "median before                 ${before_median} requests/s, $(cpu "${before_runs[@]}") us CPU per request"
  awk -v a="$before_median" -v b="$nginx_median" 'BEGIN {printf "ratio before / nginx: requests/s %.2f\n", (b > 0 ? a / b : 0)}'
fi
awk -v a="$ours_median" -v b="$nginx_median" 'BEGIN {printf "ratio vellmor-timescale-api / nginx: requests/s %.2f\n", (b > 0 ? a / b : 0)}'
