#!/usr/bin/python3
# The network server's one port as the stack publishes it: gRPC (HTTP/2 without TLS) goes on to
# the stand-in's gRPC port, any other request (the installer's readiness check) is answered 200,
# as the server's web interface would.
#   usage: network_server_front.py <listen port> <grpc port>
import asyncio
import sys

LISTEN, GRPC = int(sys.argv[1]), int(sys.argv[2])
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
        head = await reader.readexactly(len(PREFACE))
    except asyncio.IncompleteReadError:
        writer.close()
        return
    if head != PREFACE:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", GRPC)
    up_writer.write(head)
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", LISTEN)
    async with server:
        await server.serve_forever()


asyncio.run(main())
