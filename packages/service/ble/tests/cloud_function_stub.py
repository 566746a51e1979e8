#!/usr/bin/env python3
"""A stand-in for the cloud function on a loopback port: answers each path as the answers file
says and appends every request it received, as one JSON line, to the log file.

usage: cloud_function_stub.py PORT ANSWERS_JSON LOG_FILE
answers: {"/path": {"status": 200, "content_type": "application/json", "body": "...",
                    "delay": 0.0}}
"""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        answers = json.load(f)
    log_path = sys.argv[3]

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            with open(log_path, "a") as log:
                log.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body}) + "\n")
            answer = answers.get(self.path, {"status": 404, "body": "no such function"})
            time.sleep(answer.get("delay", 0))
            payload = answer.get("body", "").encode(answer.get("encoding", "utf-8"))
            self.send_response(answer.get("status", 200))
            if "content_type" in answer:
                self.send_header("Content-Type", answer["content_type"])
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
