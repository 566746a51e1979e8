"""An HTTP/2 client that misbehaves on purpose, for the server's guard tests.

usage: h2_probe.py PORT MODE [STREAMS] [HEADER=VALUE...]
  heads  opens STREAMS POST streams that announce a 20 MiB body and never send it; prints the
         status of each reply as "STREAM STATUS", or "reset STREAM" when the stream is reset
  slow   opens one such stream and sends one byte of its body; prints "reset STREAM" when the
         server resets it
  idle   opens the connection and sends nothing; prints "goaway" when the server ends it
Every mode prints "timeout" when nothing more arrives within ten seconds.
"""
import socket
import sys

import h2.config
import h2.connection
import h2.events


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    streams = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    extra = [tuple(arg.split("=", 1)) for arg in sys.argv[4:]]

    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    ids = []
    if mode in ("heads", "slow"):
        for i in range(streams):
            stream_id = conn.get_next_available_stream_id()
            headers = [(":method", "POST"), (":path", "/upload"), (":scheme", "http"),
                       (":authority", "127.0.0.1"), ("content-length", str(20 * 1024 * 1024))] + extra
            conn.send_headers(stream_id, headers)
            ids.append(stream_id)
        if mode == "slow":
            conn.send_data(ids[0], b"x")
    sock.sendall(conn.data_to_send())

    pending = set(ids)
    while True:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            print("timeout", flush=True)
            return
        if not data:
            print("closed", flush=True)
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                print(event.stream_id, dict(event.headers)[":status"], flush=True)
                pending.discard(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                if mode == "slow" or event.stream_id in pending:
                    print("reset", event.stream_id, flush=True)
                pending.discard(event.stream_id)
                if mode == "slow":
                    return
            elif isinstance(event, h2.events.ConnectionTerminated):
                print("goaway", flush=True)
                return
        sock.sendall(conn.data_to_send())
        if mode == "heads" and not pending:
            return


if __name__ == "__main__":
    main()
