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
- log service 7422726d-8489-445a-a118-6e3a319592cf
  - log control 3fb731fc-58da-4793-b5bd-d9140ae59d27 (write): 'G' (0x47) erases the log.

The device's "sensor" key holds its spec: {"live": {field: value} (fields as in LIVE_FIELDS,
over the default reading), "live_hex": "<hex>" (the value as given, of any length),
"calibration_ack": "<hex>" (default "47"), "log_points": N (default 120)}.

Control: {"op": "peripheral", "address", ...} answers the peripheral's state: "received" (every
read and write it got, oldest first: {"op", "uuid", "value"}), "erases", "resets",
"calibrations" (reference bytes as text), "log_points". With "set": {key: value} it changes spec
keys first; with "fault" it replaces the armed faults first, counting the writes it receives from
then on from 1:
{"drop_after_write": k} the link drops once the k-th write was answered; {"lose_ack_of_write": k}
the k-th write takes effect but its answer never comes; {"refuse_write": k} the k-th write is
refused with an ATT error and has no effect; {"refuse_read": k} the k-th read (counted the same
way) is refused; {"stall": true} from then on no request is answered.
"""

import struct

import dbus
from gi.repository import GLib

SENSOR_SERVICE = "d5557b28-c72a-4886-9189-03e1fbd030bd"
LIVE_ENVIRONMENT = "90adacf8-9a89-4629-acee-8db50da3544d"
LIVE_CONTROL = "05ec0245-c62c-4bfd-af1d-ee8106832f3b"
LOG_SERVICE = "7422726d-8489-445a-a118-6e3a319592cf"
LOG_CONTROL = "3fb731fc-58da-4793-b5bd-d9140ae59d27"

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
        services = device.spec.setdefault("services", {})
        for service, chars in {SENSOR_SERVICE: {LIVE_ENVIRONMENT: ["read"], LIVE_CONTROL: ["write"]},
                               LOG_SERVICE: {LOG_CONTROL: ["write"]}}.items():
            for uuid, flags in chars.items():
                services.setdefault(service, {}).setdefault(uuid, {"flags": flags})

    def serves(self, uuid):
        return uuid in (LIVE_ENVIRONMENT, LIVE_CONTROL, LOG_CONTROL)

    def read(self, char, reply, error):
        """Answers a read of one of its characteristics; False leaves the read to the fake."""
        if not self.serves(char.uuid):
            return False
        self.reads += 1
        self.received.append({"op": "read", "uuid": char.uuid, "value": ""})
        if self.faults.get("stall"):
            return True
        if self.faults.get("refuse_read") == self.reads:
            error(dbus.DBusException("Operation failed with ATT error: 0x0e", name="org.bluez.Error.Failed"))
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
        if not self.serves(char.uuid):
            return False
        self.writes += 1
        self.received.append({"op": "write", "uuid": char.uuid, "value": data.hex()})
        if self.faults.get("stall"):
            return True
        if self.faults.get("refuse_write") == self.writes:
            error(dbus.DBusException("Operation failed with ATT error: 0x0e", name="org.bluez.Error.Failed"))
            return True
        if char.uuid == LIVE_ENVIRONMENT:
            error(dbus.DBusException("Write not permitted", name="org.bluez.Error.NotPermitted"))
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
        elif uuid == LIVE_CONTROL and len(data) == 6:
            good = data[0] in CALIBRATION_REFERENCES and data[1:] == bytes(5)
            if good:
                self.calibrations.append(chr(data[0]))
            self.pending_ack = bytes.fromhex(self.spec.get("calibration_ack", "47")) if good else b"\x00"
        return False

    def control(self, command):
        self.spec.update(command.get("set", {}))
        if "fault" in command:
            self.faults = dict(command["fault"])
            self.reads = self.writes = 0
        return {"received": self.received, "erases": self.erases, "resets": self.resets,
                "calibrations": self.calibrations, "log_points": self.log_points}


SPEC_KEY = "sensor"
Peripheral = SensorPeripheral
