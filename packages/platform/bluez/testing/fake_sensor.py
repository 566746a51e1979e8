"""A Vellmor sensor's application GATT for the fake BlueZ, from the sensor's byte tables:

- sensor service d5557b28-c72a-4886-9189-03e1fbd030bd
  - live environment 90adacf8-9a89-4629-acee-8db50da3544d (read): the 18-byte live reading,
    little-endian: battery (1), air temperature (1), humidity (1), VPD in thousandths (2),
    calibrated VWC (2), calibrated EC (2), soil temperature (1), soil VWC (1), bulk EC in
    thousandths (2), one unused byte, raw VWC (2), raw EC (2). After a calibration command the
    next read answers the calibration's one-byte acknowledgement instead.
  - live-environment control 05ec0245-c62c-4bfd-af1d-ee8106832f3b (write): 'Z' (0x5A) resets the
    sensor, which drops the link once the write is answered; six bytes, a reference byte 'A' (dry
    air), 'D' (distilled water) or 'E' (EC solution) and five zero bytes, run one calibration
    (any other six bytes are acknowledged with 0x00).
    The same characteristic takes the LoRaWAN frames and notifies their one reply: "LI" (4C 49)
    asks for the factory DevEUI, answered by a notification "LI" + the 8 DevEUI bytes; "L+" (4C
    2B) + network kind (1) + JoinEUI (8) + AppKey (16) adds and activates a network profile; "LB"
    (4C 42) + sub-band (1) sets the sub-band, after which the sensor reboots (the link drops);
    "LE" (4C 45) + AppEUI (8), "LK" (4C 4B) + AppKey (16), "LC" (4C 43) + network kind (1) and
    "V" (56) + interval minutes (1) set one value each.
- log service 7422726d-8489-445a-a118-6e3a319592cf
  - log control 3fb731fc-58da-4793-b5bd-d9140ae59d27 (write): 'G' (0x47) erases the log.
- security service 6cafecc2-28b8-4ba4-b9da-3c4b507275e1, only when the spec has "pairing":
  - security control 52133f54-0877-43a0-a4a7-a214f0e20995 (write): 'S' (0x53) opens an exchange
    and draws its nonce; any other value is refused with an ATT error.
  - security challenge 54faaa96-f1a7-45fb-9bca-1392b4a219b3 (read, write): a read answers the open
    exchange's nonce (empty without one); a write is the answer, which closes the exchange: when
    it is the first 16 bytes of HMAC-SHA-256 of the nonce under "key", the result is a fresh
    16-byte token and four zero bytes, else 46 F3 01 and 17 zero bytes (rejected).
  - security response 0d865461-c9da-4b96-a405-bee0c011732b (read): the 20-byte result of the last
    answer (the rejected form before any).

The device's "sensor" key holds its spec: {"live": {field: value} (fields as in LIVE_FIELDS,
over the default reading), "live_hex": "<hex>" (the value as given, of any length),
"calibration_ack": "<hex>" (default "47"), "log_points": N (default 120), "dev_eui": "<hex>" (the
factory DevEUI, default "70b3d57ed0001234"), "identity_reply": "<hex>" (the whole reply in its
place), "identity_replies": false (no reply at all), "before_identity": ["<hex>", ...] (notified
first, before the reply; "<uuid>:<hex>" is notified by that characteristic instead), "ota": {...} (the
bootloader's OTA service and update mode: fake_sensor_ota.py), "pairing": {"key": "<hex>" (16 bytes),
"nonce": "<hex>" (every exchange's nonce, of any length; default 16 random bytes), "token": "<hex>"
(the token issued; default 16 random bytes), "result_hex": "<hex>" (answered in place of the
result)}}.

Control: {"op": "peripheral", "address", ...} answers the peripheral's state: "received" (every
read and write it got, oldest first: {"op", "uuid", "value"}), "erases", "resets",
"calibrations" (reference bytes as text), "log_points", "lora" (what the LoRaWAN frames set:
"profiles" [{"kind", "join_eui", "app_key"}], "sub_bands", "app_eui", "app_key", "network",
"interval", "identity_reads", "malformed" (frames of a known code but a wrong length, as hex)), and with "pairing"
in the spec "pairing" ({"exchanges", "nonces" and "answers" [{"answer", "accepted"}] as hex, "tokens"
issued}). With "set": {key: value} it changes spec
keys first; with "fault" it replaces the armed faults first, counting the writes it receives from
then on from 1:
{"drop_after_write": k} the link drops once the k-th write was answered; {"lose_ack_of_write": k}
the k-th write takes effect but its answer never comes; {"refuse_write": k} the k-th write is
refused with an ATT error and has no effect; {"refuse_read": k} the k-th read (counted the same
way) is refused; {"refuse_reads": [k, ...]} each of those reads is refused; {"refuse_reads_from": k} every
read from the k-th on is refused; {"stall": true} from then on no request is answered.
"""

import hashlib
import hmac
import os
import struct

import dbus
from gi.repository import GLib

import fake_sensor_ota

SENSOR_SERVICE = "d5557b28-c72a-4886-9189-03e1fbd030bd"
LIVE_ENVIRONMENT = "90adacf8-9a89-4629-acee-8db50da3544d"
LIVE_CONTROL = "05ec0245-c62c-4bfd-af1d-ee8106832f3b"
LOG_SERVICE = "7422726d-8489-445a-a118-6e3a319592cf"
LOG_CONTROL = "3fb731fc-58da-4793-b5bd-d9140ae59d27"
SECURITY_SERVICE = "6cafecc2-28b8-4ba4-b9da-3c4b507275e1"
SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"
SECURITY_CHALLENGE = "54faaa96-f1a7-45fb-9bca-1392b4a219b3"
SECURITY_RESPONSE = "0d865461-c9da-4b96-a405-bee0c011732b"
PAIRING_CHARS = (SECURITY_CONTROL, SECURITY_CHALLENGE, SECURITY_RESPONSE)
REJECTED_RESULT = b"\x46\xf3\x01" + bytes(17)

LIVE_FIELDS = [("battery", "B", 100), ("air_temp", "B", 23), ("humidity", "B", 55), ("vpd_milli", "H", 1232),
               ("cal_vwc", "H", 300), ("cal_ec", "H", 500), ("soil_temp", "B", 21), ("soil_vwc", "B", 30),
               ("bulk_ec_milli", "H", 1234), ("unused", "B", 0), ("raw_vwc", "H", 10000), ("raw_ec", "H", 20000)]
CALIBRATION_REFERENCES = b"ADE"


def live_value(fields):
    layout = "<" + "".join(kind for _, kind, _ in LIVE_FIELDS)
    return struct.pack(layout, *(fields.get(name, default) for name, _, default in LIVE_FIELDS))


class SensorPeripheral:
    def __init__(self, device, spec):
        self.device = device
        self.spec = spec
        self.received = []
        self.writes = 0
        self.reads = 0
        self.faults = {}
        self.pending_ack = None
        self.erases = 0
        self.resets = 0
        self.calibrations = []
        self.log_points = spec.get("log_points", 120)
        self.lora = {"profiles": [], "sub_bands": [], "app_eui": None, "app_key": None, "network": None,
                     "interval": None, "identity_reads": 0, "malformed": []}
        services = device.spec.setdefault("services", {})
        for service, chars in {SENSOR_SERVICE: {LIVE_ENVIRONMENT: ["read"], LIVE_CONTROL: ["write", "notify"]},
                               LOG_SERVICE: {LOG_CONTROL: ["write"]}}.items():
            for uuid, flags in chars.items():
                services.setdefault(service, {}).setdefault(uuid, {"flags": flags})
        # The pairing exchange on the security service, when the spec has "pairing".
        self.pairing = {"exchanges": 0, "nonces": [], "answers": [], "tokens": []}
        self.nonce = None
        self.result = REJECTED_RESULT
        if "pairing" in spec:
            for uuid, flags in {SECURITY_CONTROL: ["write"], SECURITY_CHALLENGE: ["read", "write"],
                                SECURITY_RESPONSE: ["read"]}.items():
                services.setdefault(SECURITY_SERVICE, {}).setdefault(uuid, {"flags": flags})
        # The bootloader's OTA service and update mode (fake_sensor_ota.py), when the spec has "ota".
        self.ota = fake_sensor_ota.SensorOta(device, spec["ota"]) if "ota" in spec else None

    def serves(self, uuid):
        return uuid in (LIVE_ENVIRONMENT, LIVE_CONTROL, LOG_CONTROL) or ("pairing" in self.spec and uuid in PAIRING_CHARS)

    def read(self, char, reply, error):
        """Answers a read of one of its characteristics; False leaves the read to the fake."""
        if not self.serves(char.uuid):
            return False
        self.reads += 1
        self.received.append({"op": "read", "uuid": char.uuid, "value": ""})
        if self.faults.get("stall"):
            return True
        if (self.faults.get("refuse_read") == self.reads or self.reads in self.faults.get("refuse_reads", []) or
                self.reads >= self.faults.get("refuse_reads_from", float("inf"))):
            error(dbus.DBusException("Operation failed with ATT error: 0x0e", name="org.bluez.Error.Failed"))
            return True
        if char.uuid in (SECURITY_CHALLENGE, SECURITY_RESPONSE):
            reply(dbus.Array(self.pairing_read(char.uuid), signature="y"))
            return True
        if char.uuid != LIVE_ENVIRONMENT:
            error(dbus.DBusException("Read not permitted", name="org.bluez.Error.NotPermitted"))
            return True
        if self.pending_ack is not None:
            value, self.pending_ack = self.pending_ack, None
        elif "live_hex" in self.spec:
            value = bytes.fromhex(self.spec["live_hex"])
        else:
            value = live_value(self.spec.get("live", {}))
        reply(dbus.Array(value, signature="y"))
        return True

    def write(self, char, data, reply, error):
        """Takes a write of one of its characteristics; False leaves the write to the fake."""
        if self.ota is not None and self.ota.app_write(char, data, reply, error):
            return True
        if not self.serves(char.uuid):
            return False
        self.writes += 1
        self.received.append({"op": "write", "uuid": char.uuid, "value": data.hex()})
        if self.faults.get("stall"):
            return True
        if self.faults.get("refuse_write") == self.writes:
            error(dbus.DBusException("Operation failed with ATT error: 0x0e", name="org.bluez.Error.Failed"))
            return True
        if char.uuid == LIVE_ENVIRONMENT or char.uuid == SECURITY_RESPONSE:
            error(dbus.DBusException("Write not permitted", name="org.bluez.Error.NotPermitted"))
            return True
        if char.uuid == SECURITY_CONTROL and data != b"S":
            error(dbus.DBusException("Operation failed with ATT error: 0x0e", name="org.bluez.Error.Failed"))
            return True
        reset = self.apply(char.uuid, data)
        if self.faults.get("lose_ack_of_write") == self.writes:
            return True
        reply()
        if reset or self.faults.get("drop_after_write") == self.writes:
            GLib.timeout_add(10, lambda: (self.device.drop(), False)[1])
        return True

    def apply(self, uuid, data):
        """What the sensor does with a write; True when it restarts."""
        if uuid == LOG_CONTROL and data == b"G":
            self.erases += 1
            self.log_points = 0
        elif uuid == LIVE_CONTROL and data == b"Z":
            self.resets += 1
            return True
        elif uuid == LIVE_CONTROL and data[:1] in (b"L", b"V"):
            return self.lora_frame(data)
        elif uuid == SECURITY_CONTROL:
            self.pairing["exchanges"] += 1
            given = self.spec["pairing"].get("nonce")
            self.nonce = bytes.fromhex(given) if given is not None else os.urandom(16)
            self.pairing["nonces"].append(self.nonce.hex())
        elif uuid == SECURITY_CHALLENGE:
            self.pairing_answer(data)
        elif uuid == LIVE_CONTROL and len(data) == 6:
            good = data[0] in CALIBRATION_REFERENCES and data[1:] == bytes(5)
            if good:
                self.calibrations.append(chr(data[0]))
            self.pending_ack = bytes.fromhex(self.spec.get("calibration_ack", "47")) if good else b"\x00"
        return False

    def pairing_read(self, uuid):
        if uuid == SECURITY_CHALLENGE:
            return self.nonce if self.nonce is not None else b""
        given = self.spec["pairing"].get("result_hex")
        return bytes.fromhex(given) if given is not None else self.result

    def pairing_answer(self, answer):
        """One answer per exchange: a token when it is the keyed hash of the nonce."""
        spec = self.spec["pairing"]
        accepted = False
        if self.nonce is not None and len(answer) == 16:
            wanted = hmac.new(bytes.fromhex(spec["key"]), self.nonce, hashlib.sha256).digest()[:16]
            accepted = hmac.compare_digest(wanted, answer)
        self.nonce = None
        self.pairing["answers"].append({"answer": answer.hex(), "accepted": accepted})
        if accepted:
            token = bytes.fromhex(spec["token"]) if "token" in spec else os.urandom(16)
            self.pairing["tokens"].append(token.hex())
            self.result = token + bytes(4)
        else:
            self.result = REJECTED_RESULT

    # Frame code -> whole length, from the sensor's LoRaWAN frame table.
    LORA_LENGTHS = {b"LI": 2, b"L+": 27, b"LB": 3, b"LE": 10, b"LK": 18, b"LC": 3}

    def lora_frame(self, data):
        """A LoRaWAN frame; True when the sensor reboots after it."""
        code = data[:2] if data[:1] == b"L" else data[:1]
        expected = 2 if code == b"V" else self.LORA_LENGTHS.get(code)
        if expected is None or len(data) != expected:
            self.lora["malformed"].append(data.hex())
            return False
        if code == b"LI":
            self.lora["identity_reads"] += 1
            GLib.timeout_add(20, self.identity_reply)
        elif code == b"L+":
            self.lora["profiles"].append({"kind": data[2], "join_eui": data[3:11].hex(), "app_key": data[11:27].hex()})
        elif code == b"LB":
            self.lora["sub_bands"].append(data[2])
            return True
        elif code == b"LE":
            self.lora["app_eui"] = data[2:10].hex()
        elif code == b"LK":
            self.lora["app_key"] = data[2:18].hex()
        elif code == b"LC":
            self.lora["network"] = data[2]
        elif code == b"V":
            self.lora["interval"] = data[1]
        return False

    def identity_reply(self):
        char = self.device.characteristic(LIVE_CONTROL)
        if char is None or not self.spec.get("identity_replies", True):
            return False
        for value in self.spec.get("before_identity", []):
            uuid, _, data = value.rpartition(":")
            (self.device.characteristic(uuid) if uuid else char).notify(bytes.fromhex(data))
        reply = self.spec.get("identity_reply")
        char.notify(bytes.fromhex(reply) if reply is not None else b"LI" + bytes.fromhex(self.spec.get("dev_eui", "70b3d57ed0001234")))
        return False

    def control(self, command):
        self.spec.update(command.get("set", {}))
        if "fault" in command:
            self.faults = dict(command["fault"])
            self.reads = self.writes = 0
        state = {"received": self.received, "erases": self.erases, "resets": self.resets,
                 "calibrations": self.calibrations, "log_points": self.log_points, "lora": self.lora}
        if "pairing" in self.spec:
            state["pairing"] = self.pairing
        if self.ota is not None:
            state["ota"] = self.ota.control(command.get("ota", {}))
        return state


SPEC_KEY = "sensor"
Peripheral = SensorPeripheral
