#!/usr/bin/python3
"""A loopback HTTPS release host for the gateway image download tests.

Serves FOLDER/image at /image and its faulty variants; writes its port to FOLDER/port and every
request path to FOLDER/requests.log. Usage: gateway_image_server.py FOLDER CERT KEY
"""
import http.server
import os
import ssl
import sys
import time

folder, cert, key = sys.argv[1:]
with open(os.path.join(folder, "image"), "rb") as f:
    image = f.read()
log = open(os.path.join(folder, "requests.log"), "a", buffering=1)


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: a body without a length ends with the connection.
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        log.write(self.path + "\n")
        path = self.path
        port = self.server.server_address[1]
        if path == "/missing":
            self.send_error(404)
            return
        if path == "/redirect":
            return self.redirect("/image")
        if path == "/redirect-http":
            return self.redirect(f"http://127.0.0.1:{port}/image")
        if path.startswith("/loop"):
            return self.redirect(f"/loop{len(path)}")
        body = image
        if path == "/big":
            body = image + b"x" * 200000
        elif path == "/short":
            body = image[:-1000]
        elif path == "/changed":
            middle = len(image) // 2
            body = image[:middle] + bytes([image[middle] ^ 1]) + image[middle + 1:]
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        if path != "/short":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if path == "/stall":
            self.wfile.write(body[:65536])
            self.wfile.flush()
            time.sleep(20)
            return
        step = 65536
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            if path == "/slow":
                time.sleep(0.02)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
