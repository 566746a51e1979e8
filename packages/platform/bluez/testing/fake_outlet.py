"""A LoRaWAN smart plug as fake_bluez.py serves it, scripted from the plug's BLE protocol: four
characteristics with 16-bit UUIDs, each written with requests and notifying the replies.

  0xAA00 login      the password exchange (key 0x01)
  0xAA01 notice     a notification here means the plug is closing the link
  0xAA02 low keys   requests and replies for keys 0x00 to 0x60
  0xAA03 high keys  requests and replies for keys 0x61 to 0xFF

Every frame is 0xED, operation (0 read, 1 write), key, payload length n, n payload bytes. A read
is answered with the key's value, a write with one status byte (1 accepted). Until the password
(8 bytes, key 0x01 on 0xAA00) is accepted the plug answers nothing on 0xAA02 and 0xAA03.

A device's spec carries {"outlet": {...}}:
  "password": "Abcd1234"      the plug's password
  "keys": {"0x02": "<hex>"}   stored values (DevEUI, AppEUI and AppKey have defaults)
  "missing": ["0xaa03"]       characteristics the plug lacks
  faults, each also settable later with {"op": "peripheral", "action": "set", "key", "value"}:
  "drop_after_frames": k      the link drops after the k-th frame received, unanswered
  "close_after_frames": k     after the k-th frame a notice (0xAA01) comes instead of the answer
  "lose_answers": [i, ...]    the answers to these frames (1-based) are never sent
  "stall_after_frames": k     frames after the k-th are never answered
  "noise": true               each frame is followed by an answer to another key and a cut frame
  "read_op": {"0x02": 1}      the operation byte of the answers to reads of these keys
  "refuse_keys": ["0x10"]     writes of these keys are answered with status 0
  "forget_keys": ["0x10"]     writes of these keys are accepted but not kept
  "refuse_with_response": true   writes with response fail; only writes without response work
Control actions ({"op": "peripheral", "address", "action"}): "received" (every frame the plug
received: {"uuid", "frame" (hex), "kind"}), "keys" (the stored values as hex), "set".
"""

import dbus
from gi.repository import GLib

SPEC_KEY = "outlet"

BASE = "-0000-1000-8000-00805f9b34fb"
LOGIN = "0000aa00" + BASE
NOTICE = "0000aa01" + BASE
LOW = "0000aa02" + BASE
HIGH = "0000aa03" + BASE
SERVICE = "0000fff0" + BASE

MARKER = 0xED
READ = 0
WRITE = 1
PASSWORD_KEY = 0x01

DEFAULT_KEYS = {
    0x02: bytes.fromhex("70b3d50000001234"),  # DevEUI
    0x03: bytes.fromhex("70b3d50000000001"),  # AppEUI
    0x04: bytes.fromhex("000102030405060708090a0b0c0d0e0f"),  # AppKey
}


def short(uuid):
    return "0x" + uuid[4:8]


def key_list(values):
    return {int(str(v), 0) for v in values}


class Peripheral:
    def __init__(self, device, spec):
        self.device = device
        self.spec = spec
        self.keys = dict(DEFAULT_KEYS)
        for key, value in spec.get("keys", {}).items():
            self.keys[int(key, 0)] = bytes.fromhex(value)
        self.received = []
        self.logged_in = False

    def services(self):
        missing = {str(m).lower() for m in self.spec.get("missing", [])}
        flags = ["write", "write-without-response", "notify"]
        chars = {uuid: {"flags": flags} for uuid in (LOGIN, NOTICE, LOW, HIGH) if short(uuid) not in missing}
        return {SERVICE: chars}

    def link_down(self):
        self.logged_in = False

    def command(self, command):
        action = command.get("action")
        if action == "received":
            return self.received
        if action == "keys":
            return {"0x%02x" % k: v.hex() for k, v in sorted(self.keys.items())}
        if action == "set":
            self.spec[command["key"]] = command["value"]
            return {}
        raise dbus.DBusException("unknown outlet action", name="org.freedesktop.DBus.Error.InvalidArgs")

    def written(self, char, data, kind):
        """A write reached one of the plug's characteristics: a D-Bus error (name, message) or None."""
        if self.spec.get("refuse_with_response") and kind == "request":
            return ("Failed", "Operation failed with ATT error: 0x03")
        self.received.append({"uuid": char.uuid, "frame": data.hex(), "kind": kind})
        number = len(self.received)
        if self.spec.get("drop_after_frames") == number:
            GLib.timeout_add(2, lambda: (self.device.drop(), False)[1])
            return None
        if self.spec.get("close_after_frames") == number:
            self.later(NOTICE, bytes([0x01]))
            return None
        if self.spec.get("noise") and len(data) >= 4:
            self.later(char.uuid, bytes([MARKER, data[1], (data[2] + 1) % 256, 0]), 2)
            self.later(char.uuid, bytes([MARKER, data[1], data[2], 5, 1]), 4)
        stall = self.spec.get("stall_after_frames")
        if number in self.spec.get("lose_answers", []) or (stall is not None and number > stall):
            return None
        answer = self.answer(char.uuid, data)
        if answer is not None:
            self.later(char.uuid, answer, 6)
        return None

    def answer(self, uuid, data):
        if len(data) < 4 or data[0] != MARKER or len(data) != 4 + data[3]:
            return None
        op, key, payload = data[1], data[2], data[4:]
        if uuid == LOGIN:
            if op != WRITE or key != PASSWORD_KEY:
                return None
            self.logged_in = payload == self.spec.get("password", "").encode()
            return bytes([MARKER, WRITE, PASSWORD_KEY, 1, 1 if self.logged_in else 0])
        if not self.logged_in or uuid != (LOW if key <= 0x60 else HIGH):
            return None
        if op == READ:
            value = self.keys.get(key, b"")
            read_op = {int(k, 0): v for k, v in self.spec.get("read_op", {}).items()}.get(key, READ)
            return bytes([MARKER, read_op, key, len(value)]) + value
        if op == WRITE:
            if key in key_list(self.spec.get("refuse_keys", [])):
                return bytes([MARKER, WRITE, key, 1, 0])
            if key not in key_list(self.spec.get("forget_keys", [])):
                self.keys[key] = bytes(payload)
            return bytes([MARKER, WRITE, key, 1, 1])
        return None

    def later(self, uuid, value, delay=3):
        """Notifies after the write's own reply, as the plug answers on a later connection event."""
        char = self.device.characteristic(uuid)
        if char is not None:
            GLib.timeout_add(delay, lambda: (char.notify(value), False)[1])
