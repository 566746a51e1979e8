#!/usr/bin/python3
"""A wired controller on pymodbus for the session tests: the register map, a log of what the link
asked, and faults the firmware or the wire can show. Commands on stdin, one answer line each:

  ir <address> <value>...   sets input registers from <address> on
  hr <address>              prints "hr <address> <value>" (what the link wrote)
  log                       prints the requests since the last "log" as JSON: ["r", start, count]
                            for input-register reads, ["w", address, value] for writes
  fault none | exception <code> [<function>] | late <ms>
                            every request (or those of <function>) is answered with that
                            exception code, or after <ms> milliseconds

The first line is "port <number>". --registers sets how many registers the firmware has: reads
and writes past them are answered with exception 2, as a firmware without that block does.
"""

import argparse
import asyncio
import json
import logging
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncTcpServer


class Refused(Exception):
    pass


class Controller(ModbusSlaveContext):
    def __init__(self, registers):
        super().__init__(
            ir=ModbusSequentialDataBlock(0, [0] * registers),
            hr=ModbusSequentialDataBlock(0, [0] * registers),
            zero_mode=True,
        )
        self.requests = []
        self.fault = "none"
        self.code = 0
        self.function = None
        self.late_ms = 0

    def faulted(self, function):
        if self.fault == "late":
            time.sleep(self.late_ms / 1000)
        return self.fault == "exception" and (self.function is None or self.function == function)

    def validate(self, fc_as_hex, address, count=1):
        if fc_as_hex in (4, 6) and self.faulted(fc_as_hex) and self.code == 2:
            # the value of a refused write is not seen here
            self.record(fc_as_hex, address, count if fc_as_hex == 4 else "refused")
            return False
        valid = super().validate(fc_as_hex, address, count)
        if not valid and fc_as_hex in (4, 6):
            self.record(fc_as_hex, address, count if fc_as_hex == 4 else "refused")
        return valid

    def record(self, fc_as_hex, address, value):
        self.requests.append(["r" if fc_as_hex == 4 else "w", address, value])

    def getValues(self, fc_as_hex, address, count=1):
        if fc_as_hex == 4:
            self.record(4, address, count)
            if self.fault == "exception" and self.code != 2 and self.function in (None, 4):
                raise Refused()  # answered by pymodbus as exception 4, device failure
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        if fc_as_hex == 6:
            self.record(6, address, values[0])
            if self.fault == "exception" and self.code != 2 and self.function in (None, 6):
                raise Refused()
        super().setValues(fc_as_hex, address, values)


async def commands(controller):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        words = line.split()
        if not words:
            continue
        if words[0] == "ir":
            address = int(words[1])
            values = [int(v) for v in words[2:]]
            ModbusSlaveContext.setValues(controller, 4, address, values)
            print("ok", flush=True)
        elif words[0] == "hr":
            address = int(words[1])
            print(f"hr {address} {ModbusSlaveContext.getValues(controller, 3, address, 1)[0]}", flush=True)
        elif words[0] == "log":
            print(json.dumps(controller.requests), flush=True)
            controller.requests = []
        elif words[0] == "fault":
            controller.fault = words[1]
            controller.code = int(words[2]) if words[1] == "exception" else 0
            controller.function = int(words[3]) if words[1] == "exception" and len(words) > 3 else None
            controller.late_ms = int(words[2]) if words[1] == "late" else 0
            print("ok", flush=True)


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", choices=["tcp", "rtu"], default="tcp")
    parser.add_argument("--registers", type=int, default=256)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    controller = Controller(args.registers)
    server = await StartAsyncTcpServer(
        context=ModbusServerContext(slaves=controller, single=True),
        address=("127.0.0.1", args.port),
        framer=ModbusRtuFramer if args.framing == "rtu" else ModbusSocketFramer,
        allow_reuse_address=True,
        defer_start=True,
    )
    serving = asyncio.create_task(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    print(f"port {server.server.sockets[0].getsockname()[1]}", flush=True)
    await commands(controller)
    serving.cancel()


if __name__ == "__main__":
    asyncio.run(main())
