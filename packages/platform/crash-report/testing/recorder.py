#!/usr/bin/env python3
"""The crash-report service's stand-in: records every request as one JSON line on stdout
({"method", "path", "headers": {lower-case name: value}, "body"}) and answers it. Prints
"READY <port>" once it listens on 127.0.0.1.
  recorder.py [--status N] [--delay SECONDS]
--delay holds each answer that long (requests are served one at a time)."""
import argparse
import http.server
import json
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def record(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            line = {"method": self.command, "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace")}
            print(json.dumps(line), flush=True)
            time.sleep(args.delay)
            answer = json.dumps({"id": "recorded"}).encode()
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        do_POST = do_GET = do_PUT = record

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
