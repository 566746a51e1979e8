#!/usr/bin/env python3
"""The back ends the maintenance authorization asks, as the tests need them: one HTTP(S) server on
loopback answering each path from a JSON file {"host", "port", "cert", "key" (absent: plain HTTP),
"routes": {path: {"status", "headers": [[name, value]], "body"}}}. Header values are sent as given,
bytes outside visible ASCII included. Every request is printed as one line "REQUEST {json}" with
its method, path, query, headers and body."""

import http.server
import json
import ssl
import sys

with open(sys.argv[1]) as f:
    config = json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("content-length", "0") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path, _, query = self.path.partition("?")
        record = {"method": self.command, "path": path, "query": query, "body": body,
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        sys.stdout.write("REQUEST " + json.dumps(record) + "\n")
        sys.stdout.flush()
        route = config["routes"].get(path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        payload = route.get("body", "").encode()
        self.send_response_only(route.get("status", 200))
        for name, value in route.get("headers", []):
            # Raw, so that a test can send what a well-behaved server library would refuse.
            self._headers_buffer.append(name.encode("latin-1") + b": " + value.encode("latin-1") + b"\r\n")
        if route.get("status", 200) not in (204, 304):
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(payload)))
        self.end_headers()
        if route.get("status", 200) not in (204, 304):
            self.wfile.write(payload)

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((config.get("host", "127.0.0.1"), config["port"]), Handler)
if "key" in config:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(config["cert"], config["key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
sys.stdout.write("LISTENING\n")
sys.stdout.flush()
server.serve_forever()
