#!/usr/bin/python3
# The stack's three public services as the deployment script waits for them on the host's
# loopback: the REST gateway answers 401, the time-series API 200 and the network server 302.
import http.server
import socketserver
import threading

ANSWERS = {8000: 401, 3001: 200, 8080: 302}


def handler_for(status):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(status)
            self.send_header("Location", "/web")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    return Handler


servers = [socketserver.TCPServer(("127.0.0.1", port), handler_for(status)) for port, status in ANSWERS.items()]
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("services ready", flush=True)
servers[0].serve_forever()
