#!/usr/bin/env bash
# vellmor-desktop's start-up, memory and invoke round trip beside a bare WebKitGTK window
# (bench_desktop_window), on an Xvfb display and a session bus of its own, as the desktop's
# end-to-end tests run: same screen, WEBKIT_DISABLE_COMPOSITING_MODE=1. Prints one table.
#   bench/desktop_window.sh [repetitions, default 7] [round trips per run, default 2000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/build/bench/bench_desktop_window"
# The bench and the three programs it runs, built where missing or out of date.
"$root/scripts/build" --target bench_desktop_window > /dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vellmor-window-bench-XXXXXX")
xvfb=
cleanup() {
  if [[ -n "$xvfb" ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "desktop_window.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
mkdir -m 0700 "$work/runtime"
# The bus daemons' chatter (and the accessibility registry's they start) goes to a log; the
# bench's own output stays on stdout and stderr (fds 5 and 4).
DISPLAY=":$(head -n 1 "$work/display")" XDG_RUNTIME_DIR="$work/runtime" \
  dbus-run-session -- bash -c 'exec "$@" >&5 2>&4' bench "$bench" "$@" 4>&2 5>&1 >"$work/bus.log" 2>&1
