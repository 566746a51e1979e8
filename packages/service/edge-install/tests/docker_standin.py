#!/usr/bin/python3
# A docker client for tests: records each call (argument vector, working folder, environment) as
# one JSON line and answers from the test's scenario. It never runs docker itself.
#   DOCKER_STANDIN_DIR/scenario.json  {"compose start": {"exit": 1, "stderr": "…"}, …} (or
#                                     "stdout", "stderr_hex"); a missing key answers exit 0, no output
#   DOCKER_STANDIN_DIR/calls.jsonl    the calls, one a line
#   DOCKER_STANDIN_DIR/state          "running" after compose start or up, "stopped" after stop or down
# An answer may also "spawn" services as compose up would start containers: [{"argv": […], "env": {…}}],
# where "${KEY}" in an argument or a value stands for KEY of compose's --env-file (else of the .env
# in the working folder). They run in sessions of their own, outlive this call, and their pids go
# to DOCKER_STANDIN_DIR/pids.
import json
import os
import re
import subprocess
import sys

base = os.environ["DOCKER_STANDIN_DIR"]
args = sys.argv[1:]

with open(os.path.join(base, "calls.jsonl"), "a", encoding="utf-8") as calls:
    calls.write(json.dumps({"argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ)}) + "\n")


def words():
    # The subcommand's words without compose's options: "compose start", "image inspect X".
    if args[:1] == ["compose"]:
        rest = args[1:]
        while rest[:1] and rest[0] in ("-p", "-f", "--env-file"):
            rest = rest[2:]
        return ["compose"] + rest[:1]
    if args[:2] == ["image", "inspect"]:
        return args[:3]
    if args[:1] == ["build"] and "-t" in args:
        return ["build", args[args.index("-t") + 1]]
    return args[:1]


try:
    with open(os.path.join(base, "scenario.json"), encoding="utf-8") as f:
        scenario = json.load(f)
except FileNotFoundError:
    scenario = {}

key = words()
answer = {}
# The most specific key first: "image inspect X", then "image inspect".
for n in range(len(key), 0, -1):
    if " ".join(key[:n]) in scenario:
        answer = scenario[" ".join(key[:n])]
        break

status = answer.get("exit", 0)
if status == 0 and key[:1] == ["compose"] and key[1:2]:
    moved = {"start": "running", "up": "running", "stop": "stopped", "down": "stopped"}.get(key[1])
    if moved:
        with open(os.path.join(base, "state"), "w", encoding="utf-8") as f:
            f.write(moved)


def compose_env():
    values = {}
    env_file = args[args.index("--env-file") + 1] if "--env-file" in args[:-1] else ".env"
    try:
        with open(env_file, encoding="utf-8") as f:
            for line in f:
                key, eq, value = line.strip().partition("=")
                if eq and not key.startswith("#"):
                    values[key.strip()] = value.strip()
    except FileNotFoundError:
        pass
    return values


if status == 0 and answer.get("spawn"):
    values = compose_env()
    fill = lambda text: re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), ""), text)
    for n, service in enumerate(answer["spawn"]):
        env = dict(os.environ)
        env.update({k: fill(v) for k, v in service.get("env", {}).items()})
        log = open(os.path.join(base, f"service-{n}.log"), "ab")
        child = subprocess.Popen([fill(a) for a in service["argv"]], env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=log, start_new_session=True)
        with open(os.path.join(base, "pids"), "a", encoding="utf-8") as pids:
            pids.write(f"{child.pid}\n")
sys.stdout.write(answer.get("stdout", ""))
# "stderr_hex" carries bytes that are not UTF-8.
sys.stderr.buffer.write(bytes.fromhex(answer["stderr_hex"]) if "stderr_hex" in answer else answer.get("stderr", "").encode())
sys.exit(status)
