"""A Kyz controller for the fake BlueZ, scripted from the controller's byte tables. Multi-byte
values are little-endian.

- controller service 4a56656c-6c6d-6f72-0000-000000000000 ("JVellmor", member 00)
  - Device Info 4a56656c-6c6d-6f72-0001-000000000000 (read): the identity as JSON text, {"device_id",
    "serial", "hw_rev", "fw_version", "mode", "provisioned", "dev_eui", "adv"}, optionally followed by
    zero bytes. Readable before the link is authorized.
  - status ...-0002-... (read): 21 bytes: device fault, the states of channels 0-3, their faults,
    their levels in percent, their currents in mA (four u16).
  - command channel ...-0003-... (write, notify): a 9-byte control frame (opcode, channel, u16,
    u8, token u32) is answered with the 9-byte command result (1, token, opcode, channel, signed
    code, 0); output_on 0x00, output_off 0x01 and output_pulse 0x02 switch the status's channel
    state to 1, 0 and 2, output_level 0x03 sets its level (state 1, or 0 at level 0), a channel
    above 3 is answered with code 1. A tokenless frame (config_get 0x05, radio_mode_set 0x14 with owner and
    user_pinned, ...) is answered with the token 0xFFFFFFFF and its opcode. The schedule burst
    (0x10 version u16, count u8; 0x11 index, 8- or 12-byte entry; 0x12 version u16, CRC-16) is not
    answered: the commit is accepted when the version, the count and the CRC-16/XMODEM of the
    entries in index order (binascii.crc_hqx(data, 0)) all match.
  - config-transfer ...-0007-... (read, write, notify): BEGIN (0x14, id, opcode, u32 parameter, u16
    length 1..1024), DATA (0x15, id, u16 offset, chunk) and COMMIT (0x16, id, u16 length, CRC-32)
    build a body; COMMIT is answered with the ACK (0x17, id, status, detail, u32 value), 0 when the
    body is whole and its CRC-32 matches, else 1 to 9 as below. A frame for an id the controller is
    not holding gets status 8 at once, so does one after the partial body was dropped for
    "hold_ms" of silence; a BEGIN with an opcode it lacks gets 6, a frame past the bounds 5.
    Applied: config_set (0x20) rewrites its channel's record of the stored configuration,
    lora_keys_set (0x25; 24 bytes: JoinEUI, AppKey) sets the LoRaWAN identity. A read answers the
    0x18 configuration snapshot: 0x18, 2, 4, four 12-byte channel records (device type, valve type,
    accessory, RS-485 address and profile, flags, load kind, stroke, u32), device flags, u32, N and
    N 12-byte trailing records (u32, u8, flag byte, u16, u32).
  - claim attestation ...-000a-... (write, read): a 16-byte claim challenge written; the next read
    answers 17 bytes: HMAC-SHA-256 of the challenge under "claim_key", first 16 bytes, then
    "claim_flags".
  - OTA control ...-0008-... (write, notify) and OTA data ...-0006-... (write, write without
    response): BEGIN (0x01, bank, image id u32, size u32) erases the bank (answered [1, status, u32]
    after "ota_erase_ms"; 2 for a size of 0 or above 1,572,864, 3 for a bank other than 254) and
    enters the exclusive update mode, in which the status, command and config-transfer refuse
    every read and write with an ATT error. DATA (offset u32, chunk) is stored when its offset is
    at or below the next byte the controller expects; a later offset leaves a gap. After every
    "ota_window" (8) DATA frames of a link the data acknowledgement [0x10, status, held u32] is
    notified: 0, or 4 (ERR_OFFSET) when a frame of the window was not stored, with the offset it
    expects next. END (0x02, CRC-32, 64, signature) is answered [2, status, CRC-32] after
    "ota_verify_ms": 1 outside the update mode, 6 when bytes are missing, 5 for a CRC-32 that does
    not match the image held, 9 for a signature other than "ota_signature" (when set), 0 staging
    the image. ABORT (0x03) leaves the update mode ([3, 0]); so does "ota_stall_ms" (180000) with
    no OTA write. The image held survives a dropped link; the link's frame count does not.
- security service 6cafecc2-28b8-4ba4-b9da-3c4b507275e1
  - security control 52133f54-0877-43a0-a4a7-a214f0e20995 (read, write): "S" (0x53) is accepted
    when the pairing window is open (which bonds the link) or the link is bonded; a read issues a
    16-byte nonce; "P" (0x50) and 16 proof bytes are accepted when they equal "proof", or the first
    16 bytes of HMAC-SHA-256 of the last nonce under "proof_key" (and bond the link). An "S" or a
    proof it does not accept is refused with the D-Bus error "refusal"; so is every read and write
    of the command channel, the config-transfer and the status until one was accepted on the link.

It advertises as "VELLMOR-KYZ-" and the serial's low 16 bits (four upper-case hex digits), with
the devices' advertisement under company 0x0E8A: serial (u32), firmware major, minor | patch << 4,
zeros, pair status (1 while the pairing window is open) in byte 19, and the bond generation in
byte 23 (24 bytes; 23 bytes when "bond_gen" is null).

The device's "controller" key holds its spec (every key but "serial" and "faults" also settable
later with "set"):
  "serial": 0xF1A0B2D4, "fw_version": "1.4.2", "hw_rev": "2", "mode": "dc", "provisioned": true,
  "dev_eui" (default the maker's block 70b3d57ed, 0, the serial's low 24 bits), "adv": true,
  "device_id" (default the advertised name), "device_info" {key: value} (merged over the JSON,
  null drops a key), "device_info_raw" (text in place of the JSON), "device_info_pad": N zero bytes,
  "bond_gen": 1, "pairing_window": false, "bonded": false, "nonce" (hex, fixed; default random),
  "proof" (hex), "proof_key" (hex), "claim_key" (hex), "claim_flags": 1, "claim_answer" (hex),
  "device_fault": 0, "outputs": [{"state", "fault", "level", "current_ma"}] (four), "status_hex",
  "config": {"channels": [{"device_type", "valve_type", "accessory_type", "rs485_address",
  "rs485_profile", "flags", "load_kind", "stroke", "value"}] (four), "device_flags", "value",
  "trailing": [{"a" u32, "b" u8, "flag" bool, "c" u16, "d" u32}]}, "snapshot_hex",
  "snapshot_read": "ok" | "refuse", "result_codes": {"0x05": code or null (no result)},
  "result_noise": true (a result with another token and one with another opcode come first),
  "opcodes": [...] (the transfer opcodes it supports; default all), "hold_ms": 30000,
  "applied_version" (the ACK value; default the BEGIN parameter), "check_versions": false (a
  parameter not above the stored one for that opcode gets status 2), "require_auth": true,
  "refusal": ["NotAuthorized", "Operation Not Authorized"] (the org.bluez.Error name and message of
  a refused authorization), "missing": ["status", ...] (characteristics it lacks: device_info,
  status, command, config_transfer, claim, security), "faults": {...}.

Faults count the frames written to the command channel and the config-transfer together, from 1
(they restart at 1 when "fault" replaces them): "drop_after_frames": [k, ...] (the link drops right
after frame k was answered; what frame k triggers is not notified), "refuse_frames": [k, ...]
(refused with an ATT error, no effect), "stall_frames": [k, ...] (never answered, no effect),
"lose_ack_of_frames": [k, ...] (frame k takes effect, the ACK or result it triggers never comes),
"hold_final_ack_ms": t (every COMMIT's ACK comes t ms late), "ack_status": {"status", "detail",
"value", "apply"} (every COMMIT is answered so; "apply" defaults to status 0, or 9 with detail 13),
"ack_script": [{...}, ...] (the same for the next COMMITs, one each, before "ack_status"),
"early_acks": [{"after_frame": k, "status", "detail", "id" (default the open transfer's), "value"}]
(an ACK notified after frame k; a non-zero status for the open transfer drops it), "stall": true.

Control: {"op": "peripheral", "address", "set": {...}, "fault": {...}, "clear": true} answers the
state: "received" (every read and write, oldest first: {"char", "op", "value" (hex: written, or
answered; "" for a refused read), "frame" (its fault count, for frames)}), "frames" (the written
values per characteristic, hex, in order), "notified" (every notification sent: {"char",
"value"}), "transfers" (each COMMIT of a held transfer: {"id", "opcode", "parameter", "length",
"body", "crc_ok", "status", "detail", "value"}), "applied" ({"opcode", "parameter", "body"}),
"config" and "snapshot" (hex), "schedule" (the accepted one: {"version", "crc16", "entries"}) and
"schedule_commits" ({"version", "accepted", "reason"}), "lora" ({"join_eui", "app_key",
"radio_owner", "user_pinned"}), "outputs", "commands" (each command-channel frame decoded), "auth"
({"authorized", "bonded", "events", "nonces", "proofs"}), "claims" ({"challenge", "answer"}),
"malformed" (hex), "links_dropped" and "ota" ({"mode": "idle" | "exclusive" | "staged" | "aborted" |
"stalled", "begins", "chunks" (DATA frames taken), "held", "image" (hex, as assembled), "crc32" (of
it), "acks", "ends", "aborts", "staged" ({"size", "crc32"} or null)}). "clear" empties the records
first.

OTA faults count the DATA frames of the update from 1: "drop_after_chunks": [k, ...] (frame k is
stored and answered, then the link drops), "lose_chunks": [k, ...] (answered but not stored),
"stuck_at": n (no byte at or past n is ever stored), "ota_ack_status": s (every data
acknowledgement carries status s).
"""

import binascii
import hashlib
import hmac
import json
import os
import struct
import time

import dbus
from gi.repository import GLib

SPEC_KEY = "controller"

COMPANY_ID = "0x0E8A"
MAKER_BLOCK = "70b3d57ed"


def member(nn):
    return "4a56656c-6c6d-6f72-00%02x-000000000000" % nn


CONTROLLER_SERVICE = member(0x00)
DEVICE_INFO = member(0x01)
STATUS = member(0x02)
COMMAND = member(0x03)
CONFIG_TRANSFER = member(0x07)
OTA_DATA = member(0x06)
OTA_CONTROL = member(0x08)
CLAIM = member(0x0A)
SECURITY_SERVICE = "6cafecc2-28b8-4ba4-b9da-3c4b507275e1"
SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"

NAMES = {DEVICE_INFO: "device_info", STATUS: "status", COMMAND: "command", CONFIG_TRANSFER: "config_transfer",
         CLAIM: "claim", SECURITY_CONTROL: "security", OTA_CONTROL: "ota_control", OTA_DATA: "ota_data"}
GATT = {CONTROLLER_SERVICE: {DEVICE_INFO: ["read"], STATUS: ["read"], COMMAND: ["write", "notify"],
                             CONFIG_TRANSFER: ["read", "write", "notify"], CLAIM: ["read", "write"],
                             OTA_CONTROL: ["write", "notify"], OTA_DATA: ["write", "write-without-response"]},
        SECURITY_SERVICE: {SECURITY_CONTROL: ["read", "write"]}}
# Only these need an authorized link; Device Info and the claim are read before the proof.
GUARDED = (STATUS, COMMAND, CONFIG_TRANSFER, OTA_CONTROL, OTA_DATA)
# The controller's other work stops while it takes an image.
HALTED_BY_UPDATE = (STATUS, COMMAND, CONFIG_TRANSFER)
OTA_BEGIN, OTA_END, OTA_ABORT, OTA_DATA_ACK = 0x01, 0x02, 0x03, 0x10
OTA_BANK, OTA_BANK_BYTES = 254, 1572864

BEGIN, DATA, COMMIT, ACK, SNAPSHOT = 0x14, 0x15, 0x16, 0x17, 0x18
TRANSFER_OPCODES = (0x0C, 0x11, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x2A, 0x2C, 0x30)
CONFIG_SET, LORA_KEYS_SET = 0x20, 0x25
MAX_BODY = 1024
# Control frames carry a command token in bytes 5-8.
TOKEN_OPCODES = (0x00, 0x01, 0x02, 0x03, 0x04, 0x0E, 0x0F, 0x13, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x28)
OUTPUT_OPCODES = (0x00, 0x01, 0x02, 0x03)
SCHEDULE_BEGIN, SCHEDULE_ENTRY, SCHEDULE_COMMIT = 0x10, 0x11, 0x12
RADIO_MODE_SET = 0x14
NO_TOKEN = 0xFFFFFFFF

CHANNEL_FIELDS = ("device_type", "valve_type", "accessory_type", "rs485_address", "rs485_profile", "flags",
                  "load_kind", "stroke")
ACTIONS = {0: "on", 1: "off", 2: "pulse", 3: "level", 4: "pulse_interval"}


def att_error(code="0x0e"):
    return dbus.DBusException("Operation failed with ATT error: " + code, name="org.bluez.Error.Failed")




def default_channel():
    return {name: 0 for name in CHANNEL_FIELDS} | {"value": 0}


def decode_schedule_entry(data):
    ch, days, hour, minute, action, duration, level = struct.unpack_from("<BBBBBHB", data)
    entry = {"ch": ch, "days_mask": days, "hour": hour, "minute": minute, "action": ACTIONS.get(action, action),
             "duration_s": duration, "level": level}
    if len(data) == 12:
        entry["interval_min"], entry["end_hour"], entry["end_minute"] = struct.unpack_from("<HBB", data, 8)
    return entry


class Transfer:
    """The partial body the controller holds under one transfer id."""

    def __init__(self, transfer_id, opcode, parameter, length):
        self.id = transfer_id
        self.opcode = opcode
        self.parameter = parameter
        self.length = length
        self.body = bytearray(length)
        self.covered = bytearray(length)
        self.touched = time.monotonic()

    def put(self, offset, chunk):
        self.body[offset:offset + len(chunk)] = chunk
        self.covered[offset:offset + len(chunk)] = b"\x01" * len(chunk)


class ControllerPeripheral:
    def __init__(self, device, spec):
        self.device = device
        self.spec = spec
        self.serial = int(spec.get("serial", 0xF1A0B2D4))
        device.spec.setdefault("name", self.advertised_name())
        device.spec.setdefault("manufacturer", {COMPANY_ID: self.advertisement().hex()})
        self.config = self.stored_config(spec.get("config", {}))
        self.outputs = [dict({"state": 0, "fault": 0, "level": 0, "current_ma": 0}, **o)
                        for o in (spec.get("outputs", []) + [{}] * 4)[:4]]
        self.bonded = bool(spec.get("bonded", False))
        self.faults = dict(spec.get("faults", {}))
        self.link = 0
        self.links_dropped = 0
        self.transfer = None
        self.versions = {}
        self.schedule = None
        self.pending_schedule = None
        self.lora = {"join_eui": None, "app_key": None, "radio_owner": None, "user_pinned": None}
        self.clear()
        self.reset_link()

    # --- identity and advertisement

    def advertised_name(self):
        return "VELLMOR-KYZ-%04X" % (self.serial & 0xFFFF)

    def serial_text(self):
        return "%08X" % self.serial

    def advertisement(self):
        parts = [int(p) if p.isdigit() else 0 for p in str(self.spec.get("fw_version", "1.4.2")).lstrip("v").split(".")]
        parts += [0, 0, 0]
        data = bytearray(23)
        struct.pack_into("<IBB", data, 0, self.serial, parts[0] & 0xFF, (parts[1] & 0x0F) | ((parts[2] & 0x0F) << 4))
        data[19] = 1 if self.spec.get("pairing_window") else 0
        bond_gen = self.spec.get("bond_gen", 1)
        return bytes(data) + (bytes([bond_gen]) if bond_gen is not None else b"")

    def device_info(self):
        if "device_info_raw" in self.spec:
            value = self.spec["device_info_raw"].encode()
        else:
            info = {"device_id": self.spec.get("device_id", self.advertised_name()), "serial": self.serial_text(),
                    "hw_rev": str(self.spec.get("hw_rev", "2")), "fw_version": self.spec.get("fw_version", "1.4.2"),
                    "mode": self.spec.get("mode", "dc"), "provisioned": self.spec.get("provisioned", True),
                    "dev_eui": self.spec.get("dev_eui", "%s0%06x" % (MAKER_BLOCK, self.serial & 0xFFFFFF)),
                    "adv": self.spec.get("adv", True)}
            for key, value in self.spec.get("device_info", {}).items():
                if value is None:
                    info.pop(key, None)
                else:
                    info[key] = value
            value = json.dumps(info).encode()
        return value + bytes(self.spec.get("device_info_pad", 0))

    # --- GATT

    def services(self):
        missing = set(self.spec.get("missing", []))
        return {service: {uuid: {"flags": flags} for uuid, flags in chars.items() if NAMES[uuid] not in missing}
                for service, chars in GATT.items()}

    def link_down(self):
        self.links_dropped += 1
        self.reset_link()
        self.ota_link_frames = 0

    def reset_link(self):
        # The partial body and the bond outlive the link; the authorization and the claim do not.
        self.link += 1
        self.authorized = False
        self.nonce = None
        self.challenge = None

    def record(self, char, op, value, frame=None):
        entry = {"char": NAMES.get(char.uuid, char.uuid), "op": op, "value": value.hex()}
        if frame is not None:
            entry["frame"] = frame
        self.received.append(entry)
        if op == "write":
            self.frames.setdefault(entry["char"], []).append(entry["value"])

    def read(self, char, reply, error):
        if char.uuid not in NAMES:
            return False
        self.record(char, "read", b"")
        if self.faults.get("stall"):
            return True
        if char.uuid in GUARDED and self.spec.get("require_auth", True) and not self.authorized:
            error(self.refused())
            return True
        if char.uuid in HALTED_BY_UPDATE and self.ota_exclusive():
            error(att_error())
            return True
        if char.uuid == DEVICE_INFO:
            value = self.device_info()
        elif char.uuid == STATUS:
            value = self.status_value()
        elif char.uuid == CONFIG_TRANSFER:
            if self.spec.get("snapshot_read", "ok") == "refuse":
                error(dbus.DBusException("Read not permitted", name="org.bluez.Error.NotPermitted"))
                return True
            value = self.snapshot()
        elif char.uuid == CLAIM:
            value = self.claim_answer()
        elif char.uuid == SECURITY_CONTROL:
            self.nonce = bytes.fromhex(self.spec["nonce"]) if "nonce" in self.spec else os.urandom(16)
            self.auth_nonces.append(self.nonce.hex())
            value = self.nonce
        else:
            error(dbus.DBusException("Read not permitted", name="org.bluez.Error.NotPermitted"))
            return True
        self.received[-1]["value"] = value.hex()
        reply(dbus.Array(value, signature="y"))
        return True

    def refused(self):
        name, message = self.spec.get("refusal", ["NotAuthorized", "Operation Not Authorized"])
        return dbus.DBusException(message, name="org.bluez.Error." + name)

    def write(self, char, data, reply, error):
        if char.uuid not in NAMES:
            return False
        frame = None
        if char.uuid in (COMMAND, CONFIG_TRANSFER):
            self.frame_count += 1
            frame = self.frame_count
        self.record(char, "write", data, frame)
        if self.faults.get("stall") or frame in self.faults.get("stall_frames", []):
            return True
        if frame in self.faults.get("refuse_frames", []):
            error(att_error())
            return True
        if char.uuid in GUARDED and self.spec.get("require_auth", True) and not self.authorized:
            error(self.refused())
            return True
        if char.uuid == SECURITY_CONTROL:
            failure = self.security(data)
            if failure is not None:
                error(failure)
                return True
            reply()
            return True
        if char.uuid == CLAIM:
            self.challenge = bytes(data)
            reply()
            return True
        if char.uuid in HALTED_BY_UPDATE and self.ota_exclusive():
            error(att_error())
            return True
        if char.uuid in (OTA_CONTROL, OTA_DATA):
            self.ota_write(char.uuid, bytes(data), reply)
            return True
        if char.uuid not in (COMMAND, CONFIG_TRANSFER):
            error(dbus.DBusException("Write not permitted", name="org.bluez.Error.NotPermitted"))
            return True
        self.outgoing = []
        if char.uuid == COMMAND:
            self.command_frame(data)
        else:
            self.transfer_frame(data)
        self.early_acks(frame)
        reply()
        if frame in self.faults.get("drop_after_frames", []):
            GLib.timeout_add(10, lambda: (self.device.drop(), False)[1])
        elif frame not in self.faults.get("lose_ack_of_frames", []):
            for uuid, value, delay in self.outgoing:
                self.later(uuid, value, delay)
        return True

    def later(self, uuid, value, delay):
        """Notifies after the write's reply, on this link only."""
        link = self.link

        def send():
            char = self.device.characteristic(uuid)
            if link == self.link and char is not None:
                self.notified.append({"char": NAMES[uuid], "value": value.hex()})
                char.notify(value)
            return False

        GLib.timeout_add(max(1, int(delay)), send)

    # --- security service and claim

    def security(self, data):
        """One write of the security control characteristic: a D-Bus error, or None when accepted."""
        if data == b"S":
            if self.spec.get("pairing_window"):
                self.bonded = True
                return self.accept("window")
            if self.bonded:
                return self.accept("bond")
            self.auth_events.append("S refused")
            return self.refused()
        if len(data) == 17 and data[:1] == b"P":
            proof = data[1:]
            self.auth_proofs.append(proof.hex())
            if self.nonce is not None and hmac.compare_digest(proof, self.expected_proof()):
                self.bonded = True
                return self.accept("proof")
            self.auth_events.append("proof refused")
            return self.refused()
        self.malformed.append(data.hex())
        return att_error("0x0d")

    def accept(self, method):
        self.authorized = True
        self.auth_events.append(method)
        return None

    def expected_proof(self):
        if "proof" in self.spec:
            return bytes.fromhex(self.spec["proof"])
        if "proof_key" in self.spec:
            return hmac.new(bytes.fromhex(self.spec["proof_key"]), self.nonce, hashlib.sha256).digest()[:16]
        return b""  # no proof configured: none is accepted

    def claim_answer(self):
        if self.challenge is None:
            return b""
        if "claim_answer" in self.spec:
            answer = bytes.fromhex(self.spec["claim_answer"])
        else:
            key = bytes.fromhex(self.spec.get("claim_key", "00" * 16))
            mac = hmac.new(key, self.challenge, hashlib.sha256).digest()
            answer = mac[:16] + bytes([self.spec.get("claim_flags", 1)])
        self.claims.append({"challenge": self.challenge.hex(), "answer": answer.hex()})
        return answer

    # --- status and snapshot

    def status_value(self):
        if "status_hex" in self.spec:
            return bytes.fromhex(self.spec["status_hex"])
        value = bytes([self.spec.get("device_fault", 0)])
        for key in ("state", "fault", "level"):
            value += bytes(o[key] for o in self.outputs)
        return value + b"".join(struct.pack("<H", o["current_ma"]) for o in self.outputs)

    @staticmethod
    def stored_config(config):
        channels = [dict(default_channel(), **c) for c in (config.get("channels", []) + [{}] * 4)[:4]]
        return {"channels": channels, "device_flags": config.get("device_flags", 0), "value": config.get("value", 0),
                "trailing": list(config.get("trailing", []))}

    def snapshot(self):
        if "snapshot_hex" in self.spec:
            return bytes.fromhex(self.spec["snapshot_hex"])
        value = bytes([SNAPSHOT, 2, 4])
        for c in self.config["channels"]:
            value += bytes(c[name] for name in CHANNEL_FIELDS) + struct.pack("<I", c["value"])
        trailing = self.config["trailing"]
        value += struct.pack("<BIB", self.config["device_flags"], self.config["value"], len(trailing))
        for t in trailing:
            value += struct.pack("<IBBHI", t.get("a", 0), t.get("b", 0), 1 if t.get("flag") else 0, t.get("c", 0),
                                 t.get("d", 0))
        return value

    # --- command channel

    def result(self, token, opcode, channel, code):
        self.outgoing.append((COMMAND, struct.pack("<BIBBbB", 1, token, opcode, channel, code, 0), 5))

    def command_frame(self, data):
        if not data:
            self.malformed.append("")
            return
        opcode = data[0]
        if opcode in (SCHEDULE_BEGIN, SCHEDULE_ENTRY, SCHEDULE_COMMIT):
            self.schedule_frame(data)
            return
        codes = {int(k, 0): v for k, v in self.spec.get("result_codes", {}).items()}
        if opcode in TOKEN_OPCODES:
            if len(data) != 9:
                self.malformed.append(data.hex())
                return
            channel, wide, narrow, token = struct.unpack_from("<BHBI", data, 1)
            self.commands.append({"opcode": opcode, "channel": channel, "u16": wide, "u8": narrow, "token": token})
            code = codes.get(opcode, 0)
            if code == 0 and opcode in OUTPUT_OPCODES:
                if channel < 4:
                    self.switch(self.outputs[channel], opcode, narrow)
                else:
                    code = 1  # INVALID_CHANNEL
            token_echo, channel_echo = token, channel
        else:
            self.commands.append({"opcode": opcode, "frame": data.hex()})
            if opcode == RADIO_MODE_SET and len(data) == 3:
                self.lora["radio_owner"], self.lora["user_pinned"] = data[1], bool(data[2])
            code = codes.get(opcode, 0)
            token_echo, channel_echo = NO_TOKEN, 0
        if code is None:
            return
        if self.spec.get("result_noise"):
            self.result((token_echo ^ 0x5A5A5A5A) or 1, opcode, channel_echo, 0)
            self.result(token_echo, (opcode + 1) % 256, channel_echo, 0)
        self.result(token_echo, opcode, channel_echo, code)

    @staticmethod
    def switch(output, opcode, level):
        # on, off, pulse (state 2 while it runs) and level (on at that level, off at 0)
        if opcode == 0x03:
            output["state"], output["level"] = (1 if level else 0), level
        else:
            output["state"] = {0x00: 1, 0x01: 0, 0x02: 2}[opcode]

    def schedule_frame(self, data):
        opcode = data[0]
        if opcode == SCHEDULE_BEGIN and len(data) == 4:
            version, count = struct.unpack_from("<HB", data, 1)
            self.pending_schedule = {"version": version, "count": count, "entries": {}}
        elif opcode == SCHEDULE_ENTRY and len(data) in (10, 14):
            if self.pending_schedule is not None:
                self.pending_schedule["entries"][data[1]] = bytes(data[2:])
        elif opcode == SCHEDULE_COMMIT and len(data) == 5:
            version, crc = struct.unpack_from("<HH", data, 1)
            self.schedule_commits.append(self.commit_schedule(version, crc))
        else:
            self.malformed.append(data.hex())

    def commit_schedule(self, version, crc):
        pending, self.pending_schedule = self.pending_schedule, None
        outcome = {"version": version, "accepted": False}
        if pending is None:
            return dict(outcome, reason="no begin")
        if pending["version"] != version:
            return dict(outcome, reason="version %d after begin %d" % (version, pending["version"]))
        entries = pending["entries"]
        if sorted(entries) != list(range(pending["count"])):
            return dict(outcome, reason="entries %s, count %d" % (sorted(entries), pending["count"]))
        data = b"".join(entries[i] for i in range(pending["count"]))
        if binascii.crc_hqx(data, 0) != crc:
            return dict(outcome, reason="crc16 %04x, entries give %04x" % (crc, binascii.crc_hqx(data, 0)))
        self.schedule = {"version": version, "crc16": crc,
                         "entries": [decode_schedule_entry(entries[i]) for i in range(pending["count"])]}
        return dict(outcome, accepted=True, reason="")

    # --- config transfer

    def ack(self, transfer_id, status, detail=0, value=0, delay=5):
        self.outgoing.append((CONFIG_TRANSFER, struct.pack("<BBBBI", ACK, transfer_id, status, detail, value), delay))

    def held(self, transfer_id):
        """The open transfer under this id, unless its partial body was dropped for silence."""
        t = self.transfer
        if t is not None and time.monotonic() - t.touched > self.spec.get("hold_ms", 30000) / 1000:
            self.transfer = t = None
        if t is None or t.id != transfer_id:
            return None
        t.touched = time.monotonic()
        return t

    def transfer_frame(self, data):
        kind = data[0] if data else None
        if kind == BEGIN and len(data) == 9:
            transfer_id, opcode, parameter, length = struct.unpack_from("<BBIH", data, 1)
            if not 1 <= length <= MAX_BODY:
                self.ack(transfer_id, 5)
            elif opcode not in self.spec.get("opcodes", TRANSFER_OPCODES):
                self.ack(transfer_id, 6)
            else:
                self.transfer = Transfer(transfer_id, opcode, parameter, length)  # replaces an open one
        elif kind == DATA and len(data) >= 5:
            transfer_id, offset = struct.unpack_from("<BH", data, 1)
            t = self.held(transfer_id)
            if t is None:
                self.ack(transfer_id, 8)
            elif offset + len(data) - 4 > t.length:
                self.transfer = None
                self.ack(transfer_id, 5)
            else:
                t.put(offset, data[4:])
        elif kind == COMMIT and len(data) == 8:
            transfer_id, length, crc = struct.unpack_from("<BHI", data, 1)
            self.commit(transfer_id, length, crc)
        else:
            self.malformed.append(data.hex())
            if len(data) >= 2:
                self.ack(data[1], 5)

    def commit(self, transfer_id, length, crc):
        t = self.held(transfer_id)
        self.transfer = None
        if t is None:
            return self.ack(transfer_id, 8)
        body = bytes(t.body)
        crc_ok = binascii.crc32(body) == crc
        status, detail = self.judge(t, length, crc_ok)
        value = self.spec.get("applied_version", t.parameter)
        scripted = self.scripted_answer()
        if scripted is not None:
            status, detail = scripted.get("status", 0), scripted.get("detail", 0)
            value = scripted.get("value", value)
            apply = scripted.get("apply", status == 0 or (status == 9 and detail == 13))
        else:
            apply = status == 0
        if apply:
            self.apply(t, body)
        self.transfers.append({"id": t.id, "opcode": t.opcode, "parameter": t.parameter, "length": t.length,
                               "body": body.hex(), "crc_ok": crc_ok, "status": status, "detail": detail,
                               "value": value})
        self.ack(transfer_id, status, detail, value, self.faults.get("hold_final_ack_ms", 5))

    def judge(self, t, length, crc_ok):
        if length != t.length:
            return 5, 0
        if not all(t.covered):
            return 4, 0
        if not crc_ok:
            return 3, 0
        if self.spec.get("check_versions") and t.parameter <= self.versions.get(t.opcode, 0):
            return 2, 0
        if t.opcode == LORA_KEYS_SET and t.length != 24:
            return 9, 0
        return 0, 0

    def scripted_answer(self):
        script = self.faults.get("ack_script", [])
        if script:
            return script.pop(0)
        return self.faults.get("ack_status")

    def apply(self, t, body):
        self.versions[t.opcode] = max(self.versions.get(t.opcode, 0), t.parameter)
        self.applied.append({"opcode": t.opcode, "parameter": t.parameter, "body": body.hex()})
        if t.opcode == LORA_KEYS_SET and len(body) == 24:
            self.lora["join_eui"], self.lora["app_key"] = body[:8].hex(), body[8:].hex()
        elif t.opcode == CONFIG_SET and len(body) >= 17 and body[0] < 4 and len(body) >= 21 + body[16]:
            # ch, device type, valve, accessory, RS-485 address and profile, flags, load kind, ..., stroke
            # (byte 15), label (length byte 16), edited_at.
            channel = self.config["channels"][body[0]]
            for name, byte in zip(CHANNEL_FIELDS[:7], body[1:8]):
                channel[name] = byte
            channel["stroke"] = body[15]
            channel["value"] = struct.unpack_from("<I", body, 17 + body[16])[0]

    def early_acks(self, frame):
        for early in self.faults.get("early_acks", []):
            if early.get("after_frame") != frame:
                continue
            current = self.transfer.id if self.transfer is not None else 0
            transfer_id = early.get("id", current)
            status = early.get("status", 0)
            if status != 0 and self.transfer is not None and transfer_id == current:
                self.transfer = None
            self.ack(transfer_id, status, early.get("detail", 0), early.get("value", 0))

    # --- firmware update

    def ota_exclusive(self):
        if self.ota["mode"] == "exclusive" and time.monotonic() - self.ota_touched > self.spec.get("ota_stall_ms", 180000) / 1000:
            self.ota["mode"] = "stalled"
        return self.ota["mode"] == "exclusive"

    def ota_answer(self, opcode, status, value, delay):
        self.later(OTA_CONTROL, struct.pack("<BBI", opcode, status, value), delay)

    def ota_write(self, uuid, data, reply):
        exclusive = self.ota_exclusive()
        self.ota_touched = time.monotonic()
        reply()
        if uuid == OTA_DATA:
            self.ota_chunk(data, exclusive)
            return
        opcode = data[0] if data else None
        if opcode == OTA_BEGIN and len(data) == 10:
            bank, image_id, size = struct.unpack_from("<BII", data, 1)
            self.ota["begins"].append({"bank": bank, "image_id": image_id, "size": size})
            status = self.spec.get("ota_begin_status", 0)
            if not 0 < size <= OTA_BANK_BYTES:
                status = 2
            elif bank != OTA_BANK:
                status = 3
            if status == 0:
                self.ota.update(mode="exclusive", held=0, size=size, staged=None)
                self.ota_image, self.ota_covered = bytearray(size), bytearray(size)
                self.ota_gap = False
            self.ota_answer(OTA_BEGIN, status, 0, self.spec.get("ota_erase_ms", 5))
        elif opcode == OTA_END and len(data) == 70 and data[5] == 64:
            crc, signature = struct.unpack_from("<I", data, 1)[0], bytes(data[6:])
            if not exclusive:
                status = 1
            elif not all(self.ota_covered):
                status = 6
            elif binascii.crc32(bytes(self.ota_image)) != crc:
                status = 5
            elif "ota_signature" in self.spec and bytes.fromhex(self.spec["ota_signature"]) != signature:
                status = 9
            else:
                status = 0
                self.ota.update(mode="staged", staged={"size": len(self.ota_image), "crc32": crc})
            self.ota["ends"].append({"crc32": crc, "signature": signature.hex(), "status": status})
            self.ota_answer(OTA_END, status, crc, self.spec.get("ota_verify_ms", 5))
        elif opcode == OTA_ABORT and len(data) == 1:
            self.ota["aborts"] += 1
            if exclusive:
                self.ota["mode"] = "aborted"
            self.ota_answer(OTA_ABORT, 0, 0, 5)
        else:
            self.malformed.append(data.hex())

    def ota_chunk(self, data, exclusive):
        self.ota["chunks"] += 1
        number = self.ota["chunks"]
        self.ota_link_frames += 1
        if len(data) < 5 or not exclusive:
            self.ota_gap = True
        elif number not in self.faults.get("lose_chunks", []):
            offset, chunk = struct.unpack_from("<I", data)[0], data[4:]
            stuck = self.faults.get("stuck_at")
            if stuck is not None:
                chunk = chunk[:max(0, stuck - offset)]
            if offset > self.ota["held"] or offset + len(chunk) > len(self.ota_image) or not chunk:
                self.ota_gap = True
            else:
                self.ota_image[offset:offset + len(chunk)] = chunk
                self.ota_covered[offset:offset + len(chunk)] = b"\x01" * len(chunk)
                self.ota["held"] = max(self.ota["held"], offset + len(chunk))
        if self.ota_link_frames >= self.spec.get("ota_window", 8):
            self.ota_link_frames = 0
            status = 1 if not exclusive else (4 if self.ota_gap else 0)
            status = self.faults.get("ota_ack_status", status)
            self.ota_gap = False
            self.ota["acks"].append({"status": status, "value": self.ota["held"]})
            self.ota_answer(OTA_DATA_ACK, status, self.ota["held"], 5)
        if number in self.faults.get("drop_after_chunks", []):
            GLib.timeout_add(10, lambda: (self.device.drop(), False)[1])

    def ota_state(self):
        self.ota_exclusive()
        image = bytes(self.ota_image)
        return dict(self.ota, image=image.hex(), crc32=binascii.crc32(image))

    # --- control

    def clear(self):
        self.received, self.frames, self.notified = [], {}, []
        self.transfers, self.applied, self.commands, self.schedule_commits = [], [], [], []
        self.auth_events, self.auth_nonces, self.auth_proofs, self.claims, self.malformed = [], [], [], [], []
        self.frame_count = 0
        self.ota = {"mode": "idle", "begins": [], "chunks": 0, "held": 0, "size": 0, "acks": [], "ends": [],
                    "aborts": 0, "staged": None}
        self.ota_image, self.ota_covered, self.ota_gap = bytearray(), bytearray(), False
        self.ota_link_frames, self.ota_touched = 0, time.monotonic()

    def control(self, command):
        if command.get("clear"):
            self.clear()
        changes = command.get("set", {})
        self.spec.update(changes)
        if "bonded" in changes:
            self.bonded = bool(changes["bonded"])
        if "outputs" in changes:
            self.outputs = [dict({"state": 0, "fault": 0, "level": 0, "current_ma": 0}, **o)
                            for o in (changes["outputs"] + [{}] * 4)[:4]]
        if "config" in changes:
            self.config = self.stored_config(changes["config"])
        if {"bond_gen", "pairing_window", "fw_version"} & set(changes):
            self.device.spec["manufacturer"] = {COMPANY_ID: self.advertisement().hex()}
        if "fault" in command:
            self.faults = dict(command["fault"])
            self.frame_count = 0
        return {"received": self.received, "frames": self.frames, "notified": self.notified,
                "transfers": self.transfers, "applied": self.applied, "config": self.config,
                "snapshot": self.snapshot().hex(), "schedule": self.schedule, "schedule_commits": self.schedule_commits,
                "lora": self.lora, "outputs": self.outputs, "commands": self.commands,
                "auth": {"authorized": self.authorized, "bonded": self.bonded, "events": self.auth_events,
                         "nonces": self.auth_nonces, "proofs": self.auth_proofs},
                "claims": self.claims, "malformed": self.malformed, "links_dropped": self.links_dropped,
                "ota": self.ota_state()}


Peripheral = ControllerPeripheral
