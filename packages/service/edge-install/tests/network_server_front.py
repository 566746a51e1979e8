#!/usr/bin/python3
# The network server's one port as the stack publishes it: gRPC (HTTP/2 without TLS) goes on to
# the stand-in's gRPC port, any other request (the installer's readiness check) is answered 200,
# as the server's web interface would. It listens only once the gRPC port accepts, since the real
# server answers both from one process. Each connection's first line is printed with the port and
# the address it came from ("8080 127.0.0.1 PRI * HTTP/2.0"), so tests see who called.
#   usage: network_server_front.py <listen port> <grpc port> [listen address, 127.0.0.1 if not given]
import asyncio
import sys
import time

LISTEN, GRPC = int(sys.argv[1]), int(sys.argv[2])
ADDRESS = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
PREFACE = b"PRI * HTTP/2.0"


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def serve(reader, writer):
    try:
        line = await reader.readline()
    except (ConnectionError, ValueError):
        line = b""
    source = writer.get_extra_info("peername")[0]
    print(LISTEN, source, line.decode("latin-1").strip(), flush=True)
    if not line:
        writer.close()
        return
    if line.rstrip(b"\r\n") != PREFACE:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", GRPC)
    up_writer.write(line)
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def grpc_accepts(seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            _, probe = await asyncio.open_connection("127.0.0.1", GRPC)
            probe.close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1)


async def main():
    await grpc_accepts(60)
    server = await asyncio.start_server(serve, ADDRESS, LISTEN)
    async with server:
        await server.serve_forever()


asyncio.run(main())
