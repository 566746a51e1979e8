#!/usr/bin/env python3
"""Hostile clients against vellmor-timescale-api: memory and sockets the service gives them.

usage: bench/http_hostile.py [BINARY]   (default build/bin/vellmor-timescale-api)

Starts the service on a free loopback port with its database and Redis unreachable (it serves
regardless), then measures, with the service's default settings:
  - its resident memory before and after 16 keyless connections each send 19 MiB, and after one
    HTTP/2 connection sends 20 keyless streams of 10 MiB each (ratio to the idle baseline);
  - how long a keyless body trickled at one byte a second stays open;
  - how many of 4000 idle connections from one address are still held after two seconds;
  - how long an idle connection stays open (at most 130 s).
Only loopback traffic; every loop is bounded in count and time.
"""
import os
import resource
import secrets
import select
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE = os.path.join(ROOT, "packages/platform/http/tests/h2_probe.py")
MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1.0


def open_sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def wait_for_port(port, limit=30):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def closed_within(sock, limit):
    """Seconds until the peer closes the socket, or None when it is still open after `limit`."""
    start = time.monotonic()
    while True:
        left = limit - (time.monotonic() - start)
        if left <= 0:
            return None
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        if poller.poll(max(1, int(left * 1000))):
            try:
                if not sock.recv(65536):
                    return time.monotonic() - start
            except OSError:
                return time.monotonic() - start


def keyless_upload(port, size, out, index):
    head = (f"POST /api/v1/data/bulk HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    chunk = b"[" * (64 * 1024)
    sent = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(head)
            while sent < size:
                s.sendall(chunk)
                sent += len(chunk)
    except OSError:
        pass
    out[index] = sent


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bin/vellmor-timescale-api")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    port = free_port()
    env = dict(os.environ, PORT=str(port), API_KEY=secrets.token_hex(16),
               DATABASE_URL=f"postgres://nobody@127.0.0.1:{free_port()}/none",
               REDIS_URL=f"redis://127.0.0.1:{free_port()}",
               DB_POOL_MIN="0")
    service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_port(port):
            print("the service did not start", file=sys.stderr)
            return 1
        time.sleep(0.5)
        baseline = rss_mib(service.pid)

        sent = [0] * 16
        threads = [threading.Thread(target=keyless_upload, args=(port, 19 * MIB, sent, i)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        after_h1 = rss_mib(service.pid)
        subprocess.run(["/usr/bin/python3", PROBE, str(port), "flood", "20"], capture_output=True, timeout=120)
        after_h2 = rss_mib(service.pid)
        print(f"rss idle baseline        {baseline:8.1f} MiB")
        print(f"rss after 16 x 19 MiB    {after_h1:8.1f} MiB  ratio {after_h1 / baseline:5.2f}  "
              f"(clients got {sum(sent) / MIB:.0f} MiB onto the wire)")
        print(f"rss after h2 20 x 10 MiB {after_h2:8.1f} MiB  ratio {after_h2 / baseline:5.2f}")

        # The trickle and the idle socket run side by side to keep the run short.
        results = {}

        def trickle():
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"POST /api/v1/data/bulk HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
                start = time.monotonic()
                while time.monotonic() - start < 70:
                    try:
                        s.sendall(b"[")
                    except OSError:
                        break
                    if closed_within(s, 1.0) is not None:
                        break
                results["trickle"] = time.monotonic() - start

        def idle():
            with socket.create_connection(("127.0.0.1", port)) as s:
                results["idle"] = closed_within(s, 130)

        workers = [threading.Thread(target=trickle), threading.Thread(target=idle)]
        for w in workers:
            w.start()

        sockets_before = open_sockets(service.pid)
        crowd = []
        for _ in range(4000):
            try:
                crowd.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                break
        time.sleep(2)
        # Counted at the service: a connection still in the listen queue costs it nothing.
        held = open_sockets(service.pid) - sockets_before
        for s in crowd:
            s.close()
        print(f"idle connections held    {held:8d} of {len(crowd)} from one address")

        for w in workers:
            w.join(140)
        trickled = results.get("trickle")
        print(f"keyless trickle open for {trickled:8.1f} s (1 byte/s)")
        idle_for = results.get("idle")
        print("idle socket closed after " + (f"{idle_for:7.1f} s" if idle_for is not None else "  never (> 130 s)"))
        return 0
    finally:
        service.terminate()
        try:
            service.wait(15)
        except subprocess.TimeoutExpired:
            service.kill()


if __name__ == "__main__":
    sys.exit(main())
