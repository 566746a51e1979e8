"""An HTTP/2 client that misbehaves on purpose, for the server's guard tests.

usage: h2_probe.py PORT MODE [STREAMS] [HEADER=VALUE...]
  heads  opens STREAMS POST streams that announce a 20 MiB body and never send it; prints the
         status of each reply as "STREAM STATUS", or "reset STREAM" when the stream is reset
  slow   opens one such stream and sends one byte of its body; prints "reset STREAM" when the
         server resets it
  idle   opens the connection and sends nothing; prints "goaway" when the server ends it
  flood  like heads, but sends each stream's 10 MiB body as fast as flow control lets it;
         prints each reply's status and "reset STREAM", then "sent BYTES" in all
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
    body_size = 10 * 1024 * 1024 if mode == "flood" else 20 * 1024 * 1024
    if mode in ("heads", "slow", "flood"):
        for i in range(streams):
            stream_id = conn.get_next_available_stream_id()
            headers = [(":method", "POST"), (":path", "/upload"), (":scheme", "http"),
                       (":authority", "127.0.0.1"), ("content-length", str(body_size))] + extra
            conn.send_headers(stream_id, headers)
            ids.append(stream_id)
        if mode == "slow":
            conn.send_data(ids[0], b"x")
    sock.sendall(conn.data_to_send())

    pending = set(ids)
    if mode == "flood":
        flood(sock, conn, ids, body_size)
        return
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


def flood(sock, conn, ids, body_size):
    left = {stream_id: body_size for stream_id in ids}
    answered = set()
    sent = 0
    chunk = b"x" * 16384
    while left or len(answered) < len(ids):
        for stream_id in list(left):
            while left[stream_id] > 0:
                n = min(left[stream_id], conn.local_flow_control_window(stream_id), len(chunk))
                if n <= 0:
                    break
                conn.send_data(stream_id, chunk[:n], end_stream=(left[stream_id] == n))
                left[stream_id] -= n
                sent += n
            if left[stream_id] == 0:
                del left[stream_id]
        sock.sendall(conn.data_to_send())
        try:
            data = sock.recv(65536)
        except socket.timeout:
            print("timeout", flush=True)
            break
        if not data:
            print("closed", flush=True)
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                print(event.stream_id, dict(event.headers)[":status"], flush=True)
                answered.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                print("reset", event.stream_id, flush=True)
                left.pop(event.stream_id, None)
                answered.add(event.stream_id)
        sock.sendall(conn.data_to_send())
    print("sent", sent, flush=True)


if __name__ == "__main__":
    main()
