#!/usr/bin/python3
"""A release site on loopback: GET /x answers the file <root>/x, with the status in <root>/x.status
when there is one; 404 for anything else. Usage: release_site.py ROOT PORT"""
import http.server
import os
import sys

root, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        status = 200
        if os.path.isfile(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read())
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", port), Handler)
print("LISTENING", flush=True)
server.serve_forever()
