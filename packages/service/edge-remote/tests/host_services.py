#!/usr/bin/python3
# The stack's three public services as the deployment script waits for them on the host's
# loopback: the REST gateway answers 401, the time-series API 200 and the network server 302.
# With arguments ADDRESS LOG: they listen there (0.0.0.0: reachable from the site too), the
# network server answers 200 as the real one does, and each request line is written to LOG with
# the address it came from. Ports after LOG: only those are served (a test puts its own network
# server on 8080).
import http.server
import socketserver
import sys
import threading

address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
log = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else None
ANSWERS = {8000: 401, 3001: 200, 8080: 302 if log is None else 200}
if len(sys.argv) > 3:
    ANSWERS = {port: ANSWERS[port] for port in map(int, sys.argv[3:])}


def handler_for(port, status):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(status)
            self.send_header("Location", "/web")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_request(self, *args):
            pass

        def log_message(self, *args):
            pass

        def parse_request(self):
            # Every request, also one this server cannot read (a gRPC call's HTTP/2 preface).
            if log is not None:
                log.write("%d %s %s\n" % (port, self.client_address[0], self.raw_requestline.decode("latin-1").strip()))
            return super().parse_request()

    return Handler


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


servers = [Server((address, port), handler_for(port, status)) for port, status in ANSWERS.items()]
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("services ready", flush=True)
servers[0].serve_forever()
