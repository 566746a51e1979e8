"""What the window tests of vellmor-desktop share beyond the shell's helpers: the stack beside the
program (fake BlueZ and the readings API, testing/e2e_stack.cpp), the Edge gateway stand-in in
front of the API, and the program's data folder under the test's work folder."""
import http.server
import json
import os
import subprocess
import threading
import urllib.error
import urllib.request

from probe_common import WORK

DATA_HOME = os.path.join(WORK, "data")
DATA_DIR = os.path.join(DATA_HOME, "app.vellmor.desktop")
# The desktop's own storage target when none was set: the time-series API on this computer.
GATEWAY_PORT = 3001


class Stack:
    """desktop_e2e_stack, running until close()."""

    def __init__(self):
        self.process = subprocess.Popen([os.environ["DESKTOP_E2E_STACK"], os.environ["TIMESCALE_API"]],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"the stack did not start (status {self.process.wait(timeout=30)})")
        self.info = json.loads(line)

    def request(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if "error" in answer:
            raise AssertionError(answer["error"])
        return answer

    def sql(self, statement):
        return self.request({"sql": statement})["rows"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


class Gateway:
    """The Edge Server's gateway in front of the readings API: it takes the user's bearer token and
    adds the API key, as the real one does. Records what the desktop sent."""

    def __init__(self, api_url, api_key):
        self.seen = []
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def forward(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                gateway.seen.append({"method": self.command, "path": self.path,
                                     "authorization": self.headers.get("Authorization"),
                                     "x-api-key": self.headers.get("x-api-key")})
                headers = {"x-api-key": api_key}
                if self.headers.get("Content-Type"):
                    headers["Content-Type"] = self.headers["Content-Type"]
                request = urllib.request.Request(api_url + self.path, data=body if body else None,
                                                 method=self.command, headers=headers)
                try:
                    with urllib.request.urlopen(request, timeout=30) as reply:
                        status, payload, kind = reply.status, reply.read(), reply.headers.get("Content-Type")
                except urllib.error.HTTPError as e:
                    status, payload, kind = e.code, e.read(), e.headers.get("Content-Type")
                self.send_response(status)
                self.send_header("Content-Type", kind or "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = forward

            def log_message(self, *args):
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", GATEWAY_PORT), Handler)
        except OSError as e:
            raise AssertionError(f"port {GATEWAY_PORT}, the desktop's default storage target, is taken: {e}")
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def screenshot(name):
    """What the screen shows, native dialogs included, kept in the build tree."""
    folder = os.environ.get("DESKTOP_E2E_SHOTS")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    subprocess.run(["import", "-window", "root", path], timeout=30, check=True)
    return path
