#!/usr/bin/python3
"""The release site over HTTPS: serves the files of FOLDER at their paths below it.

Usage: release_site.py FOLDER CERT KEY ADDRESS; prints "release site on PORT" once it listens.
"""
import http.server
import os
import ssl
import sys

folder, cert, key, address = sys.argv[1:]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.normpath(os.path.join(folder, self.path.lstrip("/")))
        if not path.startswith(folder + "/") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer((address, 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("release site on", server.server_address[1], flush=True)
server.serve_forever()
