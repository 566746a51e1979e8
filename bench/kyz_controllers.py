#!/usr/bin/python3
"""Wired controllers for the link bench: N pymodbus servers in one process, each on its own
loopback port, with a status block, a running clock and one relayed soil sensor. Prints
"ports <p1> <p2> ..." once every server listens, then serves until it is stopped.

  kyz_controllers.py <count>
"""

import asyncio
import logging
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncTcpServer

REGISTERS = 256


def controller(index):
    ir = [0] * REGISTERS
    ir[0:8] = [0x0102, 1, 3, 0, 12000, 24000, 215 + index, 1]
    for k in range(4):
        ir[16 + 16 * k : 20 + 16 * k] = [1, 0, 50 + k, 120]
    # Sensor-central slot 0: one soil sensor.
    ir[96:107] = [index + 1, 0x00A1, 30, 0, 0, 300, 1200, 215, 280, 90, 1]
    return ModbusSlaveContext(
        ir=ModbusSequentialDataBlock(0, ir), hr=ModbusSequentialDataBlock(0, [0] * REGISTERS), zero_mode=True
    )


async def keep_clocks(contexts):
    while True:
        now = int(time.time())
        for context in contexts:
            ModbusSlaveContext.setValues(context, 4, 227, [now & 0xFFFF, now >> 16, 1])
        await asyncio.sleep(1)


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    count = int(sys.argv[1])
    contexts = [controller(i) for i in range(count)]
    servers = []
    for context in contexts:
        server = await StartAsyncTcpServer(
            context=ModbusServerContext(slaves=context, single=True),
            address=("127.0.0.1", 0),
            framer=ModbusSocketFramer,
            allow_reuse_address=True,
            defer_start=True,
        )
        servers.append(server)
    tasks = [asyncio.create_task(s.serve_forever()) for s in servers]
    tasks.append(asyncio.create_task(keep_clocks(contexts)))
    while any(s.server is None for s in servers):
        await asyncio.sleep(0.01)
    print("ports " + " ".join(str(s.server.sockets[0].getsockname()[1]) for s in servers), flush=True)
    await asyncio.gather(*tasks)


if __name__ == "__main__":
    asyncio.run(main())
