#!/usr/bin/python3
"""A wired controller's Modbus surface on pymodbus, with a fault-injecting front for the tests.

pymodbus serves the register map (Modbus TCP or RTU framing on a TCP socket); the front passes
whole frames between the link and pymodbus and, when told on stdin, spoils the replies:

  fault none | late <ms> | close | cut | bad_crc | wrong_tid | wrong_unit | wrong_function | stale
  hr <address>            prints "hr <address> <value>" (what the link wrote)
  ir <address> <value>    sets an input register

Every command is answered with one line on stdout; the first line is "port <number>".
"""

import argparse
import asyncio
import logging
import socket
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncTcpServer

REGISTERS = 256


def status_block():
    """Input registers 0..79 of a controller as the link reads them."""
    regs = [0] * REGISTERS
    regs[0] = 0x0102  # firmware version
    regs[1] = 1  # mode: ac
    regs[2] = 3  # ac and dc detected
    regs[3] = 5  # fault: harness mismatch
    regs[4] = 12000  # boost rail
    regs[5] = 24000  # bus rail
    regs[6] = (-55) & 0xFFFF  # board temperature -5.5 C as signed tenths
    regs[7] = 1  # schedule running
    for k in range(4):
        base = 16 + 16 * k
        regs[base] = 2 if k % 2 == 0 else 1  # state on/off
        regs[base + 1] = k  # fault code
        regs[base + 2] = 25 * k  # level
        regs[base + 3] = 100 + k  # current mA
    return regs


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Front:
    def __init__(self, rtu, upstream_port):
        self.rtu = rtu
        self.upstream_port = upstream_port
        self.fault = "none"
        self.arg = 0

    async def read_request(self, reader):
        if self.rtu:
            return await reader.readexactly(8)  # the link sends only functions 0x04 and 0x06
        header = await reader.readexactly(7)
        length = int.from_bytes(header[4:6], "big")
        return header + await reader.readexactly(length - 1)

    async def read_reply(self, reader):
        if not self.rtu:
            header = await reader.readexactly(7)
            length = int.from_bytes(header[4:6], "big")
            return header + await reader.readexactly(length - 1)
        head = await reader.readexactly(2)
        function = head[1]
        if function & 0x80:
            return head + await reader.readexactly(3)
        if function == 0x04:
            count = await reader.readexactly(1)
            return head + count + await reader.readexactly(count[0] + 2)
        return head + await reader.readexactly(6)

    def spoil(self, reply):
        reply = bytearray(reply)
        if self.fault == "bad_crc" and self.rtu:
            reply[-1] ^= 0x5A
        elif self.fault == "wrong_tid" and not self.rtu:
            tid = (int.from_bytes(reply[0:2], "big") + 7) & 0xFFFF
            reply[0:2] = tid.to_bytes(2, "big")
        elif self.fault == "wrong_unit":
            at = 0 if self.rtu else 6
            reply[at] = (reply[at] + 1) & 0xFF
            if self.rtu:
                reply[-2:] = crc16(reply[:-2]).to_bytes(2, "little")
        elif self.fault == "wrong_function":
            at = 1 if self.rtu else 7
            reply[at] = 0x03
            if self.rtu:
                reply[-2:] = crc16(reply[:-2]).to_bytes(2, "little")
        return bytes(reply)

    async def serve(self, client_reader, client_writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        try:
            while True:
                request = await self.read_request(client_reader)
                if self.fault == "close":
                    break
                up_writer.write(request)
                await up_writer.drain()
                reply = await self.read_reply(up_reader)
                if self.fault == "late":
                    await asyncio.sleep(self.arg / 1000)
                if self.fault == "cut":
                    client_writer.write(reply[: len(reply) // 2])
                    await client_writer.drain()
                    continue
                client_writer.write(self.spoil(reply))
                if self.fault == "stale":
                    client_writer.write(reply)  # a second, unasked-for copy
                await client_writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            up_writer.close()
            client_writer.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def commands(front, slave):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        words = line.split()
        if not words:
            continue
        if words[0] == "fault":
            front.fault = words[1]
            front.arg = int(words[2]) if len(words) > 2 else 0
            print("ok", flush=True)
        elif words[0] == "hr":
            address = int(words[1])
            print(f"hr {address} {slave.getValues(3, address, 1)[0]}", flush=True)
        elif words[0] == "ir":
            slave.setValues(4, int(words[1]), [int(words[2])])
            print("ok", flush=True)


async def main():
    # pymodbus logs every cancelled connection and exception reply; the tests read stdout only.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", choices=["tcp", "rtu"], default="tcp")
    args = parser.parse_args()
    rtu = args.framing == "rtu"

    slave = ModbusSlaveContext(
        ir=ModbusSequentialDataBlock(0, status_block()),
        hr=ModbusSequentialDataBlock(0, [0] * REGISTERS),
        zero_mode=True,
    )
    upstream_port = free_port()
    server = await StartAsyncTcpServer(
        context=ModbusServerContext(slaves=slave, single=True),
        address=("127.0.0.1", upstream_port),
        framer=ModbusRtuFramer if rtu else ModbusSocketFramer,
        defer_start=True,
    )
    serving = asyncio.create_task(server.serve_forever())
    for _ in range(200):
        try:
            _, probe = await asyncio.open_connection("127.0.0.1", upstream_port)
            probe.close()
            break
        except OSError:
            await asyncio.sleep(0.02)

    front = Front(rtu, upstream_port)
    listener = await asyncio.start_server(front.serve, "127.0.0.1", 0)
    print(f"port {listener.sockets[0].getsockname()[1]}", flush=True)
    await commands(front, slave)
    listener.close()
    serving.cancel()


if __name__ == "__main__":
    asyncio.run(main())
