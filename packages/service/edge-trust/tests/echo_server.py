"""An HTTPS server for the pinned fetch: argv cert, key, port.

/echo answers the request as it arrived: {"method", "path", "headers": [[name, value], ...] in
order, "bodyBase64"}. /status/<code> answers that code with the phrase "Whatever Phrase";
/redirect a 302 to /elsewhere; /headers set-cookie twice, repeated and non-ASCII fields;
/size/<n>?status=<code> n bytes. Prints LISTENING once ready and "REQUEST <method> <path>" per
request, so a test can tell that nothing arrived.
"""
import base64
import http.server
import json
import ssl
import sys
import urllib.parse

cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, status, phrase, fields, body=b""):
        lines = [f"HTTP/1.1 {status} {phrase}".encode()] + fields + [f"Content-Length: {len(body)}".encode()]
        self.wfile.write(b"\r\n".join(lines) + b"\r\n\r\n")
        chunk = 1 << 20
        for at in range(0, len(body), chunk):
            self.wfile.write(body[at:at + chunk])

    def handle_any(self):
        print(f"REQUEST {self.command} {self.path}", flush=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if url.path == "/echo":
            answer = {"method": self.command, "path": self.path, "headers": [[n, v] for n, v in self.headers.items()],
                      "bodyBase64": base64.b64encode(body).decode()}
            self.raw(200, "OK", [b"Content-Type: application/json"], json.dumps(answer).encode())
        elif parts[1] == "status":
            self.raw(int(parts[2]), "Whatever Phrase", [])
        elif url.path == "/redirect":
            self.raw(302, "Found", [b"Location: /elsewhere"])
        elif url.path == "/headers":
            self.raw(200, "OK", [b"X-Repeat: one", b"Set-Cookie: a=1", b"X-Own: mine", b"Set-Cookie: b=2",
                                 b"X-Repeat: two", b"X-Latin: caf\xc3\xa9", b"X-Tab: a\tb"])
        elif parts[1] == "size":
            status = int(urllib.parse.parse_qs(url.query).get("status", ["200"])[0])
            self.raw(status, "Sized", [], b"x" * int(parts[2]))
        else:
            self.raw(404, "Not Found", [])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_PURGE = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("LISTENING", flush=True)
server.serve_forever()
