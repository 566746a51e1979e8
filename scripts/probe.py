#!/usr/bin/env python3
"""One question to a bridge of the local stack, with a time-out; exit 0 when it answered.

  probe.py modbus PORT   reads the Modbus status block (holding registers 0-31, unit 1)
  probe.py bacnet PORT   reads the Device object's name (ReadProperty of the wildcard instance)

Only the standard library, so that scripts/run needs no test package.
"""
import socket
import struct
import sys

HOST = "127.0.0.1"
TIMEOUT = 1.0


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def modbus(port):
    transaction = 0x5601
    request = struct.pack(">HHHBBHH", transaction, 0, 6, 1, 3, 0, 32)
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as s:
        s.sendall(request)
        answer = b""
        while len(answer) < 9 + 64:
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
    if len(answer) < 9:
        fail(f"modbus: short answer ({len(answer)} bytes)")
    tid, _, _, _, function, count = struct.unpack(">HHHBBB", answer[:9])
    if tid != transaction or function != 3 or count != 64 or len(answer) != 9 + 64:
        fail(f"modbus: unexpected answer {answer.hex()}")


def bacnet(port):
    invoke = 0x2A
    wildcard_device = (8 << 22) | 0x3FFFFF
    apdu = bytes([0x00, 0x05, invoke, 0x0C, 0x0C]) + struct.pack(">I", wildcard_device) + bytes([0x19, 77])
    npdu = bytes([0x01, 0x04]) + apdu
    frame = bytes([0x81, 0x0A]) + struct.pack(">H", 4 + len(npdu)) + npdu
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        s.settimeout(TIMEOUT)
        s.sendto(frame, (HOST, port))
        answer, _ = s.recvfrom(1500)
    # BVLC (4) and NPDU (2), then a ComplexACK of ReadProperty with our invoke id.
    if len(answer) < 9 or answer[0] != 0x81 or answer[6] >> 4 != 0x3 or answer[7] != invoke or answer[8] != 0x0C:
        fail(f"bacnet: unexpected answer {answer.hex()}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("modbus", "bacnet"):
        fail("usage: probe.py modbus|bacnet PORT")
    try:
        {"modbus": modbus, "bacnet": bacnet}[sys.argv[1]](int(sys.argv[2]))
    except OSError as error:
        fail(f"{sys.argv[1]}: {error}")


if __name__ == "__main__":
    main()
