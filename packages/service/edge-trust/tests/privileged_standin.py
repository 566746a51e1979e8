#!/usr/bin/python3
"""Stand-in for pkexec and the Edge Server's privileged programs at their fixed paths.

Each start appends {"name", "argv", "fds"} to $VELLMOR_STANDIN_DIR/calls.jsonl. pkexec then
does what $VELLMOR_STANDIN_DIR/outcome says: "exit N", "signal" (kills itself), "hold" (waits
for the file "release", then exits 0) or "run" (runs its arguments as pkexec would). The
privileged programs exit 0.
"""
import json
import os
import signal
import sys
import time

folder = os.environ["VELLMOR_STANDIN_DIR"]
name = os.path.basename(sys.argv[0])
fds = [os.readlink(f"/proc/self/fd/{fd}") for fd in range(3)]
with open(os.path.join(folder, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps({"name": name, "argv": sys.argv, "fds": fds}) + "\n")
if name != "pkexec":
    sys.exit(0)
with open(os.path.join(folder, "outcome")) as f:
    outcome = f.read().split()
if outcome[0] == "exit":
    sys.exit(int(outcome[1]))
if outcome[0] == "signal":
    os.kill(os.getpid(), signal.SIGKILL)
if outcome[0] == "hold":
    while not os.path.exists(os.path.join(folder, "release")):
        time.sleep(0.02)
    sys.exit(0)
if outcome[0] == "run":
    os.execv(sys.argv[1], sys.argv[1:])
sys.exit(99)
