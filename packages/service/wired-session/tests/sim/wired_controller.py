"""A Kyz controller on the far end of a USB-RS485 line, for the wired session's tests.

Run as /usr/bin/python3 wired_controller.py FD LINK_KEY_HEX, where FD is the master side of a
pseudo-terminal whose slave the program under test opens. It seals and opens frames on its own
(COBS, ChaCha20-Poly1305, HKDF-SHA-256 of python3-cryptography) and records every frame it
receives. Control lines on standard input, one JSON object each, are answered with one JSON
line on standard output:

  {"cmd": "set", ...}        persistent behaviour: "identity" (fields merged), "status_hex",
                             "probe" (text), "result_code", "result_token_xor", "ack_status",
                             "ack_detail", "ack_value", "ack_transfer_id" (answer with this id),
                             "early_reply_hex" (the reply to a BEGIN or DATA frame),
                             "bad_echo", "session_id"; the firmware update: "ota_image_path"
                             (the staged image is written there), "ota_end_status" (END's
                             status when the image checks out), "ota_end_ack" ("answer",
                             "lost": END is staged but gets no reply), "ota_after_end"
                             ("answer", "reboot": silent to every frame once staged)
  {"cmd": "next", "action": A, ...}
                             a one-shot action for the next request (of "op" when given):
                             "swallow" (no reply to it, its repeats included), "swallow_once"
                             (only the first transmission), "late" ("delay_ms"), "zeros"
                             (steady 0x00 for "zeros_ms" instead of a reply), "status" (reply
                             with "status" and no payload), "payload" ("payload_hex" as the
                             reply), "zeros_then_reply" (0x00 for "zeros_ms", then the reply),
                             "raw" ("raw_hex" sent as it is instead of a reply),
                             "drop" (close the line and stop), "deaf" (the request and its
                             repeats are neither handled nor answered)
  {"cmd": "frames"}          {"frames": [...]}: every request received, in order (DATA
                             payloads as their offset and length only)
  {"cmd": "ota"}             the update as the controller holds it: BEGIN's fields, bytes
                             received, their CRC-32, staged, the signature
  {"cmd": "quit"}
"""
import json
import os
import select
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT_STAGE = b"VELLMOR-KYZ-USB-RS485-ROOT-HKDF-V1"
SESSION_STAGE = b"VELLMOR-KYZ-USB-RS485-SESSION-HKDF-V1"
ROOT_LABELS = (b"root host-to-kyz v1", b"root kyz-to-host response v1", b"root kyz-to-host event v1")
SESSION_LABELS = (b"session host-to-kyz v1", b"session kyz-to-host response v1", b"session kyz-to-host event v1")
FAULTS = 16


def derive(link_key, stage, labels, context=b""):
    out = []
    for label in labels:
        out.append(HKDF(algorithm=hashes.SHA256(), length=32, salt=stage, info=label + context).derive(link_key))
    return out  # host-to-controller, response, event


def cobs_encode(data):
    out = bytearray([0])
    code_at, code = 0, 1
    for b in data:
        if b == 0:
            out[code_at] = code
            code_at, code = len(out), 1
            out.append(0)
        else:
            out.append(b)
            code += 1
            if code == 0xFF:
                out[code_at] = code
                code_at, code = len(out), 1
                out.append(0)
    out[code_at] = code
    return bytes(out)


def cobs_decode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        code = data[i]
        if code == 0 or i + code > len(data):
            raise ValueError("bad COBS")
        out += data[i + 1:i + code]
        i += code
        if code != 0xFF and i < len(data):
            out.append(0)
    return bytes(out)


def nonce(tag, request_id):
    return tag.to_bytes(4, "little") + request_id.to_bytes(8, "little")


def header(kind, op, status, tag, request_id, length):
    return (b"VM" + bytes([1, kind, op, status]) + tag.to_bytes(4, "little") + request_id.to_bytes(8, "little")
            + length.to_bytes(2, "little"))


class Controller:
    def __init__(self, fd, link_key):
        self.fd = fd
        self.link_key = link_key
        self.root = derive(link_key, ROOT_STAGE, ROOT_LABELS)
        self.lock = threading.Lock()
        self.frames = []
        self.pending = None  # (keys, session id, tag) until confirmed
        self.session = None  # (keys, tag)
        self.last_id = 0
        self.last_request = None  # (raw frame, reply or None)
        self.swallowed_id = None
        self.actions = []
        self.dropped = False
        self.body = bytearray()
        self.deaf_id = None
        self.rebooted = False
        self.ota = None  # {"image_id", "size", "image", "staged", "signature"}
        self.settings = {
            "identity": {"version": 1, "provisioned": 1, "mode": 1, "hw_rev": 2, "serial": 0xF1ABCDEF,
                         "dev_eui": "0011223344ABCDEF", "fw": "1.4.2", "power": 1, "role": 3, "baud": 115200},
            "status_hex": "00" + "02010304" + "00000100" + "0a141e28" + "e803d007b80ba00f",
            "probe": '{"fw":"1.4.2","uptime_s":42,"ok":true}',
            "result_code": 0, "result_token_xor": 0,
            "ack_status": 0, "ack_detail": 0, "ack_value": 0, "ack_transfer_id": None,
            "bad_echo": False, "session_id": None,
            "ota_image_path": None, "ota_end_status": 0, "ota_end_ack": "answer", "ota_after_end": "answer",
        }

    # The line.
    def send(self, data):
        if not self.dropped:
            os.write(self.fd, data)

    def reply(self, keys, kind_op, status, tag, request_id, payload):
        head = header(2, kind_op, status, tag, request_id, len(payload))
        sealed = head + ChaCha20Poly1305(keys[1]).encrypt(nonce(tag, request_id), payload, head)
        return cobs_encode(sealed) + b"\x00"

    def take_action(self, op):
        for i, action in enumerate(self.actions):
            if action.get("op") is None or action["op"] == op:
                return self.actions.pop(i)
        return None

    def handle(self, raw):
        try:
            frame = cobs_decode(raw)
        except ValueError:
            return
        if len(frame) < 36 or frame[:2] != b"VM":
            return
        kind, op, status = frame[3], frame[4], frame[5]
        tag = int.from_bytes(frame[6:10], "little")
        request_id = int.from_bytes(frame[10:18], "little")
        length = int.from_bytes(frame[18:20], "little")
        head, body = frame[:20], frame[20:]
        keys = self.root if op == 0 else (self.pending or self.session or (None,))[0]
        payload = None
        if keys is not None:
            try:
                payload = ChaCha20Poly1305(keys[0]).decrypt(nonce(tag, request_id), body, head)
            except Exception:
                payload = None
        shown = payload.hex() if payload is not None else None
        if op == 0x21 and payload is not None:
            shown = {"offset": int.from_bytes(payload[:4], "little"), "length": len(payload) - 4}
        record = {"kind": kind, "op": op, "status": status, "tag": tag, "id": request_id, "length": length,
                  "payload": shown}
        with self.lock:
            self.frames.append(record)
            if self.rebooted or request_id == self.deaf_id:
                return
            # A repeat of the last request (the host's retry) gets the same answer again.
            if self.last_request is not None and self.last_request[0] == raw and op != 0:
                if self.swallowed_id == request_id:
                    return
                if self.last_request[1] is not None:
                    self.send(self.last_request[1])
                return
            action = self.take_action(op)
            if action is not None and action["action"] == "deaf":
                self.deaf_id = request_id
                return
        if payload is None:
            return
        answer = self.answer(op, tag, request_id, payload, keys)
        if answer is None:
            return
        if answer == "lost":
            # Handled, but the reply never makes it back: repeats are not answered either.
            with self.lock:
                self.swallowed_id = request_id
                self.last_request = (raw, None)
                if self.settings["ota_after_end"] == "reboot":
                    self.rebooted = True
            return
        out_keys, out_status, out_payload = answer
        if action is not None and action["action"] == "status":
            out_status, out_payload = action["status"], b""
        if action is not None and action["action"] == "payload":
            out_payload = bytes.fromhex(action["payload_hex"])
        wire = self.reply(out_keys, op, out_status, tag, request_id, out_payload)
        with self.lock:
            self.last_request = (raw, wire)
        if action is None:
            self.send(wire)
            return
        name = action["action"]
        if name == "swallow":
            self.swallowed_id = request_id
        elif name == "swallow_once":
            pass
        elif name == "late":
            time.sleep(action["delay_ms"] / 1000)
            self.send(wire)
        elif name == "zeros":
            self.swallowed_id = request_id
            end = time.monotonic() + action["zeros_ms"] / 1000
            while time.monotonic() < end and not self.dropped:
                self.send(b"\x00" * 8)
                time.sleep(0.005)
        elif name == "zeros_then_reply":
            end = time.monotonic() + action["zeros_ms"] / 1000
            while time.monotonic() < end:
                self.send(b"\x00" * 8)
                time.sleep(0.005)
            self.send(wire)
        elif name == "raw":
            self.send(bytes.fromhex(action["raw_hex"]))
        elif name == "drop":
            self.dropped = True
            os.close(self.fd)
        else:
            self.send(wire)

    # The controller's side of each op: (keys to seal with, status, payload), or None for silence.
    def answer(self, op, tag, request_id, payload, keys):
        s = self.settings
        if op == 0:
            if len(payload) != 17 or payload[0] != 1:
                return (self.root, 1, b"")
            echo = bytearray(payload[1:])
            if s["bad_echo"]:
                echo[5] ^= 0x01
            device_nonce = os.urandom(16)
            session_id = s["session_id"] or int.from_bytes(os.urandom(8), "little") or 1
            hello = bytes([1]) + bytes(echo) + device_nonce + session_id.to_bytes(8, "little")
            session_keys = derive(self.link_key, SESSION_STAGE, SESSION_LABELS, hello)
            session_tag = (session_id & 0xFFFFFFFF) or 1
            self.pending = (session_keys, session_id, session_tag)
            self.session = None
            self.last_id = 0
            self.last_request = None
            return (self.root, 0, hello)
        if self.pending is not None:
            session_keys, session_id, session_tag = self.pending
            if op != 4 or payload != session_id.to_bytes(8, "little") or tag != session_tag:
                return (session_keys, 1, b"")
            self.pending = None
            self.session = (session_keys, session_tag)
            self.last_id = request_id
            return (session_keys, 0, b"")
        session_keys, session_tag = self.session
        if tag != session_tag:
            return (session_keys, 1, b"")
        if request_id <= self.last_id:
            return (session_keys, 3, b"")
        self.last_id = request_id
        if op == 1:
            return (session_keys, 0, s["probe"].encode())
        if op == 2:
            return (session_keys, 0, self.identity_record())
        if op == 3:
            return (session_keys, 0, bytes.fromhex(s["status_hex"]))
        if op == 0x10:
            return (session_keys, 0, self.command_result(payload))
        if op == 0x11:
            return (session_keys, 0, self.transfer_reply(payload))
        if op == 0x20 and payload[:1] == b"\x02":
            reply = self.ota_end(payload)
            if reply is None:
                return "lost"
            return (session_keys, 0, reply)
        if op in (0x20, 0x21):
            return (session_keys, 0, self.ota_reply(op, payload))
        return (session_keys, 5, b"")

    def identity_record(self):
        i = self.settings["identity"]
        fw = i["fw"].encode()
        return (bytes([i["version"], i["provisioned"], i["mode"], i["hw_rev"]]) + i["serial"].to_bytes(4, "little")
                + bytes.fromhex(i["dev_eui"]) + bytes([len(fw)]) + fw + bytes([i["power"], i["role"]])
                + i["baud"].to_bytes(4, "little") + bytes.fromhex(i.get("extra_hex", "")))

    def command_result(self, frame):
        if len(frame) != 9:
            return b""  # not a control frame: a command without a typed answer
        op = frame[0]
        channel = 0 if op == 0x13 else frame[1]
        token = int.from_bytes(frame[5:9], "little") ^ self.settings["result_token_xor"]
        code = self.settings["result_code"] & 0xFF
        return bytes([1]) + token.to_bytes(4, "little") + bytes([op, channel, code, 0])

    def transfer_reply(self, frame):
        if frame[0] == 0x14:
            self.body = bytearray()
        if frame[0] == 0x15:
            offset = int.from_bytes(frame[2:4], "little")
            self.body[offset:offset + len(frame) - 4] = frame[4:]
        if frame[0] != 0x16:
            return bytes.fromhex(self.settings.get("early_reply_hex", ""))
        s = self.settings
        crc_ok = zlib.crc32(bytes(self.body)) == int.from_bytes(frame[4:8], "little")
        transfer_id = frame[1] if s["ack_transfer_id"] is None else s["ack_transfer_id"]
        status = s["ack_status"] if crc_ok else 3
        return bytes([0x17, transfer_id, status, s["ack_detail"]]) + s["ack_value"].to_bytes(4, "little")

    def ota_reply(self, op, payload):
        if op == 0x20:
            if payload[0] != 1 or len(payload) != 10 or payload[1] != 0xFE:
                return bytes([payload[0], 7])
            size = int.from_bytes(payload[6:10], "little")
            if size == 0 or size > 0x180000:
                return bytes([1, 2])
            self.ota = {"image_id": int.from_bytes(payload[2:6], "little"), "size": size, "image": bytearray(),
                        "staged": False, "signature": None}
            return bytes([1, 0])
        held = len(self.ota["image"]) if self.ota else 0
        offset, chunk = int.from_bytes(payload[:4], "little"), payload[4:]
        if self.ota is None:
            status = 1
        elif offset != held:
            status = 4
        elif held + len(chunk) > self.ota["size"]:
            status = 2
        else:
            self.ota["image"] += chunk
            status = 0
        held = len(self.ota["image"]) if self.ota else 0
        return bytes([0x10, status]) + held.to_bytes(4, "little")

    def ota_end(self, payload):
        ota = self.ota
        if ota is None:
            return bytes([2, 1])
        if len(ota["image"]) != ota["size"]:
            return bytes([2, 6])
        if zlib.crc32(bytes(ota["image"])) != int.from_bytes(payload[1:5], "little"):
            return bytes([2, 5])
        if payload[5] != 0x40 or len(payload) != 70:
            return bytes([2, 7])
        status = self.settings["ota_end_status"]
        if status == 0:
            ota["staged"] = True
            ota["signature"] = payload[6:].hex()
            if self.settings["ota_image_path"]:
                with open(self.settings["ota_image_path"], "wb") as out:
                    out.write(ota["image"])
        if self.settings["ota_end_ack"] == "lost":
            return None
        return bytes([2, status])

    def serve(self):
        pending = bytearray()
        while not self.dropped:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(self.fd, 4096)
            except OSError:
                # Nobody holds the slave side: wait for the next open.
                time.sleep(0.02)
                continue
            if not data:
                time.sleep(0.02)
                continue
            for b in data:
                if b == 0:
                    if pending:
                        self.handle(bytes(pending))
                    pending = bytearray()
                else:
                    pending.append(b)


def main():
    controller = Controller(int(sys.argv[1]), bytes.fromhex(sys.argv[2]))
    threading.Thread(target=controller.serve, daemon=True).start()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        name = command.pop("cmd")
        with controller.lock:
            if name == "set":
                for key, value in command.items():
                    if key == "identity":
                        controller.settings["identity"].update(value)
                    else:
                        controller.settings[key] = value
                out = {"ok": True}
            elif name == "next":
                controller.actions.append(command)
                out = {"ok": True}
            elif name == "frames":
                out = {"frames": controller.frames}
            elif name == "ota":
                ota = controller.ota
                out = {"ota": None if ota is None else {
                    "image_id": ota["image_id"], "size": ota["size"], "received": len(ota["image"]),
                    "crc32": zlib.crc32(bytes(ota["image"])), "staged": ota["staged"], "signature": ota["signature"]}}
            elif name == "quit":
                print(json.dumps({"ok": True}), flush=True)
                return
            else:
                out = {"error": f"unknown command {name}"}
        print(json.dumps(out), flush=True)


main()
