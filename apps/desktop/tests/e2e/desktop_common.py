"""What the window tests of vellmor-desktop share beyond the shell's helpers: the stack beside the
program (fake BlueZ and the readings API, testing/e2e_stack.cpp), the Edge gateway stand-in in
front of the API, an Edge Server behind nginx with a self-signed certificate, and the program's
data folder under the test's work folder."""
import http.server
import json
import os
import socket
import subprocess
import threading
import time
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpsEdge:
    """nginx terminating TLS for the readings API with a self-signed certificate of openssl's,
    adding the API key as the Edge Server's gateway does and serving its discovery document; its
    access log tells which requests got through. swap_certificate() restarts it on the same port
    with a new certificate. With ws_port, /ws is the websocket peer on that loopback port."""

    def __init__(self, api_url, api_key, anon_key, ws_port=None):
        self.port = free_port()
        self.folder = os.path.join(WORK, f"https-edge-{self.port}")
        os.makedirs(self.folder)
        self.ws_port = ws_port
        self.origin = f"https://127.0.0.1:{self.port}"
        self.api_url, self.api_key, self.anon_key = api_url.rstrip("/"), api_key, anon_key
        self.generation = 0
        self.process = None
        self.start()

    def start(self):
        self.generation += 1
        cert = os.path.join(self.folder, f"edge-{self.generation}.pem")
        key = os.path.join(self.folder, f"edge-{self.generation}.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=30)
        printed = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert], check=True,
                                 capture_output=True, text=True, timeout=30).stdout
        self.fingerprint = printed.strip().split("=", 1)[1].replace(":", "").lower()
        websocket = "" if self.ws_port is None else (
            f"location = /ws {{ proxy_pass http://127.0.0.1:{self.ws_port}/ticker; proxy_http_version 1.1; "
            "proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection upgrade; }")
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
error_log {self.folder}/error.log;
pid {self.folder}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {self.folder}/access.log;
  client_body_temp_path {self.folder}/body;
  proxy_temp_path {self.folder}/proxy;
  fastcgi_temp_path {self.folder}/fastcgi;
  uwsgi_temp_path {self.folder}/uwsgi;
  scgi_temp_path {self.folder}/scgi;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    client_max_body_size 16m;
    location = /edge-info.json {{ default_type application/json; return 200 '{{"anonKey":"{self.anon_key}"}}'; }}
    {websocket}
    location / {{ proxy_pass {self.api_url}; proxy_set_header x-api-key {self.api_key}; }}
  }}
}}
""")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", self.folder, "-c", conf])
        deadline = time.monotonic() + 20
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"nginx did not listen on {self.port}")
            time.sleep(0.05)

    def swap_certificate(self):
        self.stop()
        self.start()

    def requests(self):
        """The request lines nginx logged, oldest first."""
        try:
            with open(os.path.join(self.folder, "access.log")) as f:
                return [line.split('"')[1] for line in f if '"' in line]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=30)
            self.process = None


class ProxyListener:
    """What the program's proxy variables name: a listener that keeps every byte sent to it."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.url = "http://127.0.0.1:%d" % self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.bytes = b""
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.read, args=(connection,), daemon=True).start()

    def read(self, connection):
        with connection:
            connection.settimeout(60)
            try:
                while chunk := connection.recv(65536):
                    with self.lock:
                        self.bytes += chunk
            except OSError:
                pass

    def received(self):
        with self.lock:
            return self.bytes

    def close(self):
        self.server.close()


def behind_proxy(program, proxy_url):
    """A start script for the program with every proxy variable naming proxy_url and no
    exceptions, so that anything the program's own HTTP client sends through a proxy reaches it.
    GLib's networking (WebKit's link to WebDriver's inspector) is told to ignore them."""
    script = os.path.join(WORK, os.path.basename(program) + "-behind-a-proxy")
    names = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nunset no_proxy NO_PROXY\nexport GIO_USE_PROXY_RESOLVER=dummy\n")
        f.write("".join(f"export {name}={proxy_url}\n" for name in names))
        f.write(f'exec "{program}" "$@"\n')
    os.chmod(script, 0o755)
    return script


def screenshot(name):
    """What the screen shows, native dialogs included, kept in the build tree."""
    folder = os.environ.get("DESKTOP_E2E_SHOTS")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    subprocess.run(["import", "-window", "root", path], timeout=30, check=True)
    return path
