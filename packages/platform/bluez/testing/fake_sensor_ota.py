"""A Vellmor sensor's update mode for the fake BlueZ, from the bootloader's public OTA service:

- OTA service 1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0
  - OTA control f7bf3564-fb6d-4e53-88a4-5e37e0326063 (write): one byte. In application mode 0x00
    restarts the sensor into update mode; in update mode 0x00 begins an upload (the bytes received
    so far are dropped) and 0x03 ends it. Every acknowledgement is the write's response.
  - OTA data 984227f3-34fc-4045-a5d0-2c581f81a153 (write, write without response; update mode
    only): each write appends its bytes to the upload.

In application mode the sensor (fake_sensor.py, whose spec carries {"ota": {...}}) has the
control characteristic only. The restart drops the link, the application-mode peripheral goes
away (it is no longer discoverable), and after "reboot_ms" the update-mode peripheral appears
under "update_address", named "update_name", with the OTA service advertised (unless
"advertise_service" is false: then only its name tells) and both characteristics. After 0x03 the
sensor applies the image: the update-mode peripheral goes away and after "apply_ms" the
application-mode sensor is back, advertising "new_version" (major.minor.patch, minor and patch
below 16) when the received image equals "expected_hex" or its SHA-256 "expected_sha256" ("advertise_new":
"matching", the default), always ("always") or never ("never": it keeps its old version).

The spec: {"update_address": "0C:..", "update_name": "Vellmor-OTA-..", "update_rssi": -58,
"advertise_service": true, "reboot_ms": 100, "apply_ms": 100, "new_version": "5.1.2",
"expected_sha256": "<hex>", "expected_hex": "<hex>", "advertise_new": "matching", "start_in_update_mode": false (the sensor
waits in update mode from the start)} and the faults, each also settable later:
"drop_on_restart": true (the restart request is never answered: the link drops under it),
"ignore_restart": true (the sensor answers the restart request and keeps running its
application), "drop_after_data_writes": [k, ...] (the link drops right after the k-th data write
was answered, counted over the sensor's life), "lose_ack_of_data_write": k (the k-th data write
takes effect but its answer never comes), "lose_ack_of_finish": true (0x03 takes effect, its answer
never comes), "refuse_begin": n (the next n begin requests are refused with an ATT error), "stuck":
true (after 0x03 the link drops and the sensor stays in update mode), "stall": true (no OTA request
is answered from then on).

Control, through either peripheral's address: {"op": "peripheral", "address", "ota": {"set": {key:
value}}} changes spec keys first; the answer's "ota" holds "mode" ("application", "restarting",
"update", "applying"), "controls" (every control write in order: {"mode", "value" as hex}),
"data_writes", "upload" (the bytes received since the last begin: {"length", "sha256", "hex"}),
"applied" (each image applied: {"length", "sha256"}), "version" (as advertised) and
"update_address".
"""

import hashlib

import dbus
from gi.repository import GLib

OTA_SERVICE = "1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0"
OTA_CONTROL = "f7bf3564-fb6d-4e53-88a4-5e37e0326063"
OTA_DATA = "984227f3-34fc-4045-a5d0-2c581f81a153"
COMPANY = 0x0E8A  # the manufacturer data under which the sensor advertises
ATT_ERROR = ("Operation failed with ATT error: 0x0e", "org.bluez.Error.Failed")


def att_error(error):
    error(dbus.DBusException(ATT_ERROR[0], name=ATT_ERROR[1]))


def image_info(data):
    return {"length": len(data), "sha256": hashlib.sha256(bytes(data)).hexdigest()}


class SensorOta:
    """The sensor's side of both modes; the application-mode device owns it."""

    def __init__(self, device, spec):
        self.app = device
        self.manager = device.manager
        self.spec = spec
        self.mode = "application"
        self.controls = []
        self.data_writes = 0
        self.upload = bytearray()
        self.applied = []
        self.update_device = None
        tail = device.address.replace(":", "")[-4:]
        self.update_address = spec.get("update_address", "0C" + device.address[2:])
        self.update_name = spec.get("update_name", "Vellmor-OTA-" + tail)
        services = device.spec.setdefault("services", {})
        # The application advertises its own services, not the bootloader's.
        device.spec.setdefault("advertised_uuids", [uuid for uuid in services if uuid != OTA_SERVICE])
        services.setdefault(OTA_SERVICE, {}).setdefault(OTA_CONTROL, {"flags": ["write"]})
        if spec.get("start_in_update_mode"):
            GLib.idle_add(lambda: (self.go_away(), False)[1])

    # Application mode.
    def app_write(self, char, data, reply, error):
        """A write to the application's OTA control; False for any other characteristic."""
        if char.uuid != OTA_CONTROL:
            return False
        self.controls.append({"mode": "application", "value": data.hex()})
        if self.spec.get("stall"):
            return True
        if data != b"\x00" or self.spec.get("ignore_restart"):
            reply()
            return True
        if self.spec.get("drop_on_restart"):
            self.app.drop()
            error(dbus.DBusException("Not connected", name="org.bluez.Error.Failed"))
            self.go_away()
            return True
        reply()
        GLib.timeout_add(10, lambda: (self.go_away(), False)[1])
        return True

    def go_away(self):
        self.app.drop()
        self.manager.removed(self.app)
        self.manager.devices.pop(self.app.address, None)
        self.mode = "restarting"
        GLib.timeout_add(self.spec.get("reboot_ms", 100), lambda: (self.appear_in_update_mode(), False)[1])

    def appear_in_update_mode(self):
        spec = {"address": self.update_address, "name": self.update_name, "rssi": self.spec.get("update_rssi", -58),
                "sensor_ota": self,
                "services": {OTA_SERVICE: {OTA_CONTROL: {"flags": ["write"]},
                                           OTA_DATA: {"flags": ["write", "write-without-response"]}}}}
        if not self.spec.get("advertise_service", True):
            spec["advertised_uuids"] = []
        self.manager.add_device(spec)
        self.update_device = self.manager.devices[self.update_address]
        self.show(self.update_device)
        self.mode = "update"

    def show(self, device):
        """A device that starts advertising while discovery runs is reported at once."""
        if self.manager.adapter.discovering:
            self.manager.added(device)

    # Update mode.
    def update_write(self, char, data, reply, error):
        if char.uuid == OTA_CONTROL:
            self.controls.append({"mode": "update", "value": data.hex()})
            if self.spec.get("stall"):
                return True
            if data == b"\x00":
                if self.spec.get("refuse_begin", 0) > 0:
                    self.spec["refuse_begin"] -= 1
                    att_error(error)
                    return True
                self.upload = bytearray()
                reply()
            elif data == b"\x03":
                if not self.spec.get("lose_ack_of_finish"):
                    reply()
                GLib.timeout_add(10, lambda: (self.apply(), False)[1])
            else:
                reply()
            return True
        if char.uuid == OTA_DATA:
            self.data_writes += 1
            if self.spec.get("stall"):
                return True
            self.upload += data
            if self.spec.get("lose_ack_of_data_write") == self.data_writes:
                return True
            reply()
            if self.data_writes in self.spec.get("drop_after_data_writes", []):
                self.update_device.drop()
            return True
        return False

    def apply(self):
        self.update_device.drop()
        if self.spec.get("stuck"):
            return
        self.manager.removed(self.update_device)
        self.manager.devices.pop(self.update_address, None)
        self.applied.append(image_info(self.upload))
        self.mode = "applying"
        GLib.timeout_add(self.spec.get("apply_ms", 100), lambda: (self.come_back(), False)[1])

    def come_back(self):
        policy = self.spec.get("advertise_new", "matching")
        matching = (self.applied[-1]["sha256"] == self.spec.get("expected_sha256") or
                    bytes(self.upload).hex() == self.spec.get("expected_hex"))
        if "new_version" in self.spec and (policy == "always" or (policy == "matching" and matching)):
            self.set_version(self.spec["new_version"])
        self.manager.devices[self.app.address] = self.app
        self.show(self.app)
        self.mode = "application"

    def advertised(self):
        """The key and bytes of the application's sensor advertisement."""
        for key, text in self.app.spec.get("manufacturer", {}).items():
            if int(key, 0) == COMPANY:
                return key, bytearray.fromhex(text)
        return None, None

    def set_version(self, text):
        major, minor, patch = (int(part) for part in text.split("."))
        key, payload = self.advertised()
        if key is None or len(payload) < 6:
            return
        payload[4] = major
        payload[5] = minor | (patch << 4)
        self.app.spec["manufacturer"][key] = payload.hex()

    def version(self):
        _, payload = self.advertised()
        if payload is None or len(payload) < 6:
            return None
        return "%d.%d.%d" % (payload[4], payload[5] & 0x0F, payload[5] >> 4)

    def control(self, command):
        self.spec.update(command.get("set", {}))
        upload = image_info(self.upload)
        upload["hex"] = bytes(self.upload).hex()
        return {"mode": self.mode, "controls": self.controls, "data_writes": self.data_writes, "upload": upload,
                "applied": self.applied, "version": self.version(), "update_address": self.update_address}


class UpdateModePeripheral:
    """The bootloader's peripheral; its spec key holds the sensor's SensorOta."""

    def __init__(self, device, ota):
        self.device = device
        self.ota = ota

    def write(self, char, data, reply, error):
        return self.ota.update_write(char, data, reply, error)

    def control(self, command):
        return {"ota": self.ota.control(command.get("ota", {}))}


SPEC_KEY = "sensor_ota"
Peripheral = UpdateModePeripheral
