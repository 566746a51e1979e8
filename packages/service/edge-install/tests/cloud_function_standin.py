"""The cloud function that revokes installation credentials, as the desktop's tests need it.

Arguments: certificate, key, HTTPS port, plain HTTP port, records folder. A POST to /<status>
answers that status; /<status>/freeze first makes the folder named in the file "freeze" of the
records folder read-only (a bind mount: only inside a private mount namespace). Every request
is appended to requests.jsonl: method, path, headers (lower-case names), body.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

cert, key, https_port, http_port, records = sys.argv[1:6]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock, open(os.path.join(records, "requests.jsonl"), "a") as out:
            out.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        parts = self.path.strip("/").split("/")
        if parts[-1] == "freeze":
            with open(os.path.join(records, "freeze")) as f:
                folder = f.read().strip()
            subprocess.run(["mount", "--bind", folder, folder], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
        status = int(parts[0])
        # A body the client is not meant to read.
        answer = b"" if status in (204, 304) else b"not for the desktop\n" * 64
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


secure = http.server.ThreadingHTTPServer(("127.0.0.1", int(https_port)), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
plain = http.server.ThreadingHTTPServer(("127.0.0.1", int(http_port)), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
print("LISTENING", flush=True)
secure.serve_forever()
