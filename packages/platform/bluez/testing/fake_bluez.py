#!/usr/bin/env python3
"""A stand-in for BlueZ on a private D-Bus bus, written from BlueZ's D-Bus API documents
(adapter-api, device-api, gatt-api): org.bluez with an ObjectManager at /, one adapter hci0
(Adapter1), and scripted peripherals (Device1, GattService1, GattCharacteristic1) that appear
when discovery starts.

The scenario is a JSON file: {"devices": [device, ...], "start_discovery": "refuse" (optional),
"stop_discovery": "refuse" (optional), "stop_discovery_delay_ms": N (its answer comes that late;
optional)}, each device
  {"address": "AA:..", "name": "..." (optional), "manufacturer": {"<company>": "<hex>"},
   "known": false,            # already in the tree before any discovery
   "from_discovery": 1,       # first seen when the discovery of that number (1, 2, ...) starts
   "rssi": -60,               # null: no RSSI property
   "connect": "ok" | "refuse" | "never", "refuse_connects": 0,
   "resolve": true,           # ServicesResolved goes true after a connect
   "advertised_uuids": [...], # the UUIDs it reports (default: those of its services)
   "properties": "ok" | "stall",
   "services": {"<service uuid>": {"<char uuid>": {"flags": [...], "value": "<hex>",
                "reads": ["<hex>", ...], "write": "ok" | "refuse" | "never",
                "ack": "<hex>", "drop_after_writes": N}}},
   "log": {...},              # a sensor history log behind the log characteristics (SensorLog)
   "outlet": {...}}           # a scripted peripheral (fake_outlet.py) with its own GATT table
The test drives it further through org.vellmor.FakeBluez1.Command (a JSON text in and out) on
/org/vellmor/fake: {"op": "calls"}, {"op": "connected"} (the addresses whose link is up, sorted),
{"op": "remove", "address"}, {"op": "set", "address",
"key", "value"}, {"op": "notify", "address", "uuid", "value", "count"} (count, default 1:
that many notifications, each value followed by its number as two bytes), {"op": "log", "address"} (the
log's state), {"op": "log_add", "address", "count"} (the sensor logs more points; with "ids" in
place of "count", points carrying the values of those point ids), {"op": "log_clear", "address"}
(the log is emptied without an erase command), {"op": "log_set", "address", "key", "value"} (a
key of the log's spec), {"op": "connect", "address"} (a link left open by a client that is gone),
{"op": "peripheral", "address", ...} (a scripted peripheral's own control, e.g. fake_sensor.py).
"""

import importlib
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
ADAPTER_PATH = "/org/bluez/hci0"


def peripheral_models():
    """The scripted peripherals beside this file (fake_*.py): each module names the key of a
    device's spec that it serves (SPEC_KEY) and its class (Peripheral)."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.dont_write_bytecode = True  # the tests run from the source tree and leave it as it was
    sys.path.insert(0, here)
    models = {}
    for name in sorted(os.listdir(here)):
        if name.startswith("fake_") and name.endswith(".py") and name != "fake_bluez.py":
            module = importlib.import_module(name[:-3])
            if hasattr(module, "SPEC_KEY"):
                models[module.SPEC_KEY] = module.Peripheral
    return models


MODELS = peripheral_models()


class BluezError(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = "org.bluez.Error." + name


class Calls:
    log = []

    @classmethod
    def add(cls, *parts):
        cls.log.append(" ".join(str(p) for p in parts))


class PropertyObject(dbus.service.Object):
    """An object with the Properties interface over one D-Bus interface's properties."""

    interface = None

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    def properties(self):
        return {}

    def set_property(self, name, value):
        self.props_changed({name: value})

    def props_changed(self, changed):
        self.PropertiesChanged(self.interface, dbus.Dictionary(changed, signature="sv"), dbus.Array([], signature="s"))

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.properties()
        if interface != self.interface or name not in props:
            raise dbus.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.properties(), signature="sv")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def hex_bytes(text):
    return dbus.Array(bytes.fromhex(text), signature="y")


LOG_CONTROL = "3fb731fc-58da-4793-b5bd-d9140ae59d27"
LOG_DATA = "cd5ce90d-c3ab-4445-8599-948f654da63c"


class SensorLog:
    """A sensor's history log as the sensor firmware serves it over the log characteristics:
    "S" snapshots the log (newest point first) and the next data read gives the 12-byte sync
    description; later reads give the records, several per packet after "M" when the sensor
    supports it, else one per 20-byte packet, ending with a kind-4 record; "G" erases the log.
    Spec: {"points": N, "interval": 60, "multi": records per packet (0: single records only),
    "grow_after_reads": R, "grow_by": K (K more points once R data reads were answered),
    "drop_after_records": N (the link drops once, after N records of one download),
    "stall_after_records": N (after N records only empty packets come),
    "extra_records": N (N more records than the description declares),
    "missing_records": N (the description declares N more than the log delivers),
    "capacity": N (the log keeps its newest N points, overwriting the oldest),
    "erase_reply": "ok" | "error" | "none" ("G" erases the log, then its acknowledgement is lost:
    an error, or no answer at all)}."""

    def __init__(self, spec):
        self.spec = spec
        self.next_id = 1
        self.points = []  # oldest first
        self.erases = 0
        self.drops_left = 1 if "drop_after_records" in spec else 0
        self.grown = False
        self.add(spec.get("points", 0))
        self.reset_link()

    def reset_link(self):
        self.multi = False
        self.snapshot = None
        self.cursor = -1
        self.delivered = 0
        self.reads = 0

    def add(self, count):
        self.add_ids(range(self.next_id, self.next_id + count))

    def add_ids(self, ids):
        for point in ids:
            self.points.append(point)
            self.next_id = max(self.next_id, point + 1)
        capacity = self.spec.get("capacity")
        if capacity is not None and len(self.points) > capacity:
            del self.points[:len(self.points) - capacity]

    @staticmethod
    def record(point, kind=2):
        # kind (never 1, which marks a multi-point packet), spare, battery, air, humidity, vpd, cal_vwc,
        # cal_ec, soil_temp, soil_vwc, bulk_ec
        values = [kind, 0, 50 + point % 50, point % 256, (point >> 8) % 256]
        data = bytes(values) + (point & 0xFFFF).to_bytes(2, "little") + (300 + point % 100).to_bytes(2, "little")
        data += ((point >> 16) & 0xFFFF).to_bytes(2, "little") + bytes([20, 30]) + (1234).to_bytes(2, "little")
        return data

    def write(self, data):
        if data == b"M\x08":
            self.multi = self.spec.get("multi", 0) > 0
        elif data == b"S":
            self.snapshot = list(reversed(self.points))
            self.declared = len(self.snapshot) + self.spec.get("missing_records", 0)
            # A firmware fault: records beyond the declared count.
            self.snapshot += [10_000_000 + i for i in range(self.spec.get("extra_records", 0))]
            self.cursor = -1
            self.delivered = 0
        elif data == b"G":
            self.points = []
            self.erases += 1

    def read(self, device):
        if self.snapshot is None:
            return b""
        self.reads += 1
        if not self.grown and "grow_after_reads" in self.spec and self.reads > self.spec["grow_after_reads"]:
            self.grown = True
            self.add(self.spec.get("grow_by", 1))
        if self.cursor < 0:
            self.cursor = 0
            return (b"\x00\x00" + self.declared.to_bytes(4, "little") +
                    self.spec.get("interval", 60).to_bytes(2, "little") + (1000).to_bytes(4, "little"))
        stall = self.spec.get("stall_after_records")
        if stall is not None and self.delivered >= stall:
            return b""
        if self.drops_left > 0 and self.delivered >= self.spec["drop_after_records"]:
            self.drops_left -= 1
            GLib.timeout_add(1, lambda: (device.drop(), False)[1])
            return b""
        if self.multi:
            batch = self.snapshot[self.cursor:self.cursor + self.spec["multi"]]
            self.cursor += len(batch)
            self.delivered += len(batch)
            body = bytes([0, len(batch), 0, 0]) + b"".join(self.record(p) + bytes(5) for p in batch)
            return bytes([1, len(body)]) + body
        if self.cursor >= len(self.snapshot):
            return self.record(0, kind=4) + bytes(5)
        point = self.snapshot[self.cursor]
        self.cursor += 1
        self.delivered += 1
        return self.record(point) + bytes(5)

    def state(self):
        return {"points": len(self.points), "erases": self.erases, "ids": self.points}


class Characteristic(PropertyObject):
    interface = CHAR

    def __init__(self, bus, path, device, service, uuid, spec):
        super().__init__(bus, path)
        self.device = device
        self.service = service
        self.uuid = uuid
        self.spec = spec
        self.flags = spec.get("flags", ["read", "write", "notify"])
        self.value = bytes.fromhex(spec.get("value", ""))
        self.reads = list(spec.get("reads", []))
        self.notifying = False
        self.writes = 0

    def properties(self):
        return {
            "UUID": dbus.String(self.uuid),
            "Service": dbus.ObjectPath(self.service.path),
            "Value": dbus.Array(self.value, signature="y"),
            "Notifying": dbus.Boolean(self.notifying),
            "Flags": dbus.Array(self.flags, signature="s"),
        }

    def notify(self, value):
        self.value = value
        if self.notifying:
            self.props_changed({"Value": dbus.Array(value, signature="y")})

    @dbus.service.method(CHAR, in_signature="a{sv}", out_signature="ay", async_callbacks=("reply", "error"))
    def ReadValue(self, options, reply, error):
        Calls.add("ReadValue", self.device.address, self.uuid)
        if not self.device.connected:
            return error(BluezError("Failed", "Not connected"))
        # Each scripted peripheral has the hooks it needs: read, write (both answer or pass) and written.
        hook = getattr(self.device.peripheral, "read", None)
        if hook is not None and hook(self, reply, error):
            return
        if self.spec.get("read") == "never":
            return
        if self.spec.get("read") == "refuse":
            return error(BluezError("NotPermitted", "Read not permitted"))
        if self.reads:
            self.value = bytes.fromhex(self.reads.pop(0))
        elif self.device.log is not None and self.uuid == LOG_DATA:
            self.value = self.device.log.read(self.device)
        reply(dbus.Array(self.value, signature="y"))

    @dbus.service.method(CHAR, in_signature="aya{sv}", async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        kind = str(options.get("type", "request"))
        data = bytes(value)
        Calls.add("WriteValue", self.device.address, self.uuid, data.hex(), kind)
        if not self.device.connected:
            return error(BluezError("Failed", "Not connected"))
        hook = getattr(self.device.peripheral, "write", None)
        if hook is not None and hook(self, data, reply, error):
            return
        behaviour = self.spec.get("write", "ok")
        if behaviour == "never":
            return
        if behaviour == "refuse":
            return error(BluezError("Failed", "Operation failed with ATT error: 0x0e"))
        self.writes += 1
        self.value = data
        written = getattr(self.device.peripheral, "written", None)
        if written is not None:
            failure = written(self, data, kind)
            if failure is not None:
                return error(BluezError(*failure))
            return reply()
        if self.device.log is not None and self.uuid == LOG_CONTROL:
            self.device.log.write(data)
            lost = self.device.log.spec.get("erase_reply", "ok") if data == b"G" else "ok"
            if lost == "none":
                return
            if lost == "error":
                return error(BluezError("Failed", "Operation failed with ATT error: 0x0e"))
        reply()
        if "ack" in self.spec:
            GLib.timeout_add(5, lambda: (self.notify(bytes.fromhex(self.spec["ack"]) + data[:1]), False)[1])
        drop = self.spec.get("drop_after_writes")
        if drop is not None and self.writes == drop:
            GLib.timeout_add(10, lambda: (self.device.drop(), False)[1])

    @dbus.service.method(CHAR)
    def StartNotify(self):
        Calls.add("StartNotify", self.device.address, self.uuid)
        if not self.device.connected:
            raise BluezError("Failed", "Not connected")
        if "notify" not in self.flags:
            raise BluezError("NotSupported", "Operation is not supported")
        self.notifying = True
        self.props_changed({"Notifying": dbus.Boolean(True)})

    @dbus.service.method(CHAR)
    def StopNotify(self):
        Calls.add("StopNotify", self.device.address, self.uuid)
        self.notifying = False


class Service(PropertyObject):
    interface = SERVICE

    def __init__(self, bus, path, device, uuid):
        super().__init__(bus, path)
        self.device = device
        self.uuid = uuid

    def properties(self):
        return {"UUID": dbus.String(self.uuid), "Primary": dbus.Boolean(True), "Device": dbus.ObjectPath(self.device.path)}


class Device(PropertyObject):
    interface = DEVICE

    def __init__(self, bus, manager, spec):
        self.address = spec["address"]
        super().__init__(bus, ADAPTER_PATH + "/dev_" + self.address.replace(":", "_"))
        self.bus = bus
        self.manager = manager
        self.spec = spec
        self.connected = False
        self.resolved = False
        self.refusals = spec.get("refuse_connects", 0)
        self.gatt = []
        self.log = SensorLog(spec["log"]) if "log" in spec else None
        # A scripted peripheral answers the writes; the first model whose key the spec has.
        self.peripheral = next((model(self, spec[key]) for key, model in MODELS.items() if key in spec), None)

    def services(self):
        if "services" not in self.spec and hasattr(self.peripheral, "services"):
            return self.peripheral.services()
        return self.spec.get("services", {})

    def properties(self):
        props = {
            "Address": dbus.String(self.address),
            "AddressType": dbus.String("public"),
            "Alias": dbus.String(self.spec.get("name", self.address.replace(":", "-"))),
            "Adapter": dbus.ObjectPath(ADAPTER_PATH),
            "Connected": dbus.Boolean(self.connected),
            "ServicesResolved": dbus.Boolean(self.resolved),
            "Paired": dbus.Boolean(False),
            "Trusted": dbus.Boolean(False),
            "UUIDs": dbus.Array(self.spec.get("advertised_uuids", list(self.services().keys())), signature="s"),
        }
        if self.spec.get("rssi", -60) is not None:
            props["RSSI"] = dbus.Int16(self.spec.get("rssi", -60))
        if "name" in self.spec:
            props["Name"] = dbus.String(self.spec["name"])
        data = {dbus.UInt16(int(k, 0)): hex_bytes(v) for k, v in self.spec.get("manufacturer", {}).items()}
        if data:
            props["ManufacturerData"] = dbus.Dictionary(data, signature="qv")
        return props

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}", async_callbacks=("reply", "error"))
    def GetAll(self, interface, reply, error):
        Calls.add("GetAll", self.address)
        if self.spec.get("properties") == "stall":
            return
        reply(dbus.Dictionary(self.properties() if interface == DEVICE else {}, signature="sv"))

    @dbus.service.method(DEVICE, async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        Calls.add("Connect", self.address)
        behaviour = self.spec.get("connect", "ok")
        if behaviour == "never":
            return
        if behaviour == "refuse" or self.refusals > 0:
            self.refusals -= 1
            return error(BluezError("Failed", "le-connection-abort-by-local"))
        if self.connected:
            return error(BluezError("AlreadyConnected", "Already Connected"))
        self.export_gatt()
        self.connected = True
        self.props_changed({"Connected": dbus.Boolean(True)})
        reply()
        if self.spec.get("resolve", True):
            GLib.timeout_add(20, self.resolve)

    def resolve(self):
        if self.connected:
            self.resolved = True
            self.props_changed({"ServicesResolved": dbus.Boolean(True)})
        return False

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        Calls.add("Disconnect", self.address)
        if self.spec.get("disconnect") == "refuse":
            raise BluezError("Failed", "Disconnect refused")
        self.drop()

    def drop(self):
        """The link goes down: BlueZ forgets the remote GATT database of an unbonded device."""
        was = self.connected
        self.connected = False
        if self.log is not None:
            self.log.reset_link()
        if hasattr(self.peripheral, "link_down"):
            self.peripheral.link_down()
        self.resolved = False
        for obj in reversed(self.gatt):
            self.manager.removed(obj)
            obj.remove_from_connection()
        self.gatt = []
        if was:
            self.props_changed({"ServicesResolved": dbus.Boolean(False), "Connected": dbus.Boolean(False)})

    def export_gatt(self):
        for i, (service_uuid, chars) in enumerate(self.services().items()):
            service = Service(self.bus, "%s/service%04x" % (self.path, 0x10 * (i + 1)), self, service_uuid)
            self.gatt.append(service)
            self.manager.added(service)
            for j, (char_uuid, char_spec) in enumerate(chars.items()):
                char = Characteristic(self.bus, "%s/char%04x" % (service.path, 0x10 * (i + 1) + j + 1), self, service,
                                      char_uuid, char_spec)
                self.gatt.append(char)
                self.manager.added(char)

    def characteristic(self, uuid):
        for obj in self.gatt:
            if isinstance(obj, Characteristic) and obj.uuid == uuid:
                return obj
        return None


class Adapter(PropertyObject):
    interface = ADAPTER

    def __init__(self, bus, manager):
        super().__init__(bus, ADAPTER_PATH)
        self.manager = manager
        self.discovering = False
        self.discoveries = 0

    def properties(self):
        return {
            "Address": dbus.String("00:1A:7D:DA:71:13"),
            "Name": dbus.String("fake-hci0"),
            "Powered": dbus.Boolean(True),
            "Discovering": dbus.Boolean(self.discovering),
        }

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        Calls.add("StartDiscovery")
        if self.manager.scenario.get("start_discovery") == "refuse":
            raise BluezError("NotReady", "Resource Not Ready")
        if self.discovering:
            raise BluezError("InProgress", "Operation already in progress")
        self.discovering = True
        self.discoveries += 1
        self.set_property("Discovering", dbus.Boolean(True))
        for device in self.manager.devices.values():
            if device.path not in self.manager.exported and device.spec.get("from_discovery", 1) <= self.discoveries:
                self.manager.added(device)

    @dbus.service.method(ADAPTER, async_callbacks=("reply", "error"))
    def StopDiscovery(self, reply, error):
        Calls.add("StopDiscovery")
        if self.manager.scenario.get("stop_discovery") == "refuse":
            return error(BluezError("Failed", "Stop refused"))
        if not self.discovering:
            return error(BluezError("Failed", "No discovery started"))
        self.discovering = False
        self.set_property("Discovering", dbus.Boolean(False))
        delay = self.manager.scenario.get("stop_discovery_delay_ms", 0)
        if not delay:
            return reply()

        def answer():
            reply()
            return False
        GLib.timeout_add(delay, answer)

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, properties):
        Calls.add("SetDiscoveryFilter", len(properties))

    @dbus.service.method(ADAPTER, in_signature="o")
    def RemoveDevice(self, path):
        Calls.add("RemoveDevice", path)


class Manager(dbus.service.Object):
    def __init__(self, bus, scenario):
        super().__init__(bus, "/")
        self.bus = bus
        self.scenario = scenario
        self.exported = {}
        self.adapter = Adapter(bus, self)
        self.exported[ADAPTER_PATH] = self.adapter
        self.devices = {}
        for spec in scenario.get("devices", []):
            self.add_device(spec)

    def add_device(self, spec):
        device = Device(self.bus, self, spec)
        self.devices[device.address] = device
        if spec.get("known"):
            self.added(device)

    def added(self, obj):
        self.exported[obj.path] = obj
        self.InterfacesAdded(dbus.ObjectPath(obj.path), {obj.interface: dbus.Dictionary(obj.properties(), signature="sv")})

    def removed(self, obj):
        if self.exported.pop(obj.path, None) is not None:
            self.InterfacesRemoved(dbus.ObjectPath(obj.path), dbus.Array([obj.interface], signature="s"))

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {
            dbus.ObjectPath(path): {obj.interface: dbus.Dictionary(obj.properties(), signature="sv")}
            for path, obj in self.exported.items()
        }

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, manager):
        super().__init__(bus, "/org/vellmor/fake")
        self.manager = manager

    @dbus.service.method("org.vellmor.FakeBluez1", in_signature="s", out_signature="s")
    def Command(self, text):
        command = json.loads(text)
        op = command["op"]
        if op == "calls":
            return json.dumps(Calls.log)
        if op == "connected":
            return json.dumps(sorted(a for a, d in self.manager.devices.items() if d.connected))
        device = self.manager.devices.get(command.get("address", ""))
        if op == "add":
            self.manager.add_device(command["device"])
        elif op == "remove" and device is not None:
            device.drop()
            self.manager.removed(device)
            del self.manager.devices[device.address]
        elif op == "set" and device is not None:
            device.spec[command["key"]] = command["value"]
        elif op == "log" and device is not None and device.log is not None:
            return json.dumps(device.log.state())
        elif op == "log_add" and device is not None and device.log is not None:
            if "ids" in command:
                device.log.add_ids(command["ids"])
            else:
                device.log.add(command["count"])
        elif op == "log_clear" and device is not None and device.log is not None:
            device.log.points = []
        elif op == "log_set" and device is not None and device.log is not None:
            device.log.spec[command["key"]] = command["value"]
        elif op == "connect" and device is not None and not device.connected:
            device.export_gatt()
            device.connected = True
            device.resolved = True
            device.props_changed({"Connected": dbus.Boolean(True), "ServicesResolved": dbus.Boolean(True)})
        elif op == "peripheral" and device is not None and device.peripheral is not None:
            control = getattr(device.peripheral, "control", None) or device.peripheral.command
            return json.dumps(control(command))
        elif op == "drop" and device is not None:
            device.drop()
        elif op == "notify" and device is not None:
            char = device.characteristic(command["uuid"])
            if char is None:
                raise dbus.DBusException("no such characteristic", name="org.freedesktop.DBus.Error.InvalidArgs")
            value = bytes.fromhex(command["value"])
            if "count" not in command:
                char.notify(value)
            for number in range(command.get("count", 0)):
                char.notify(value + number.to_bytes(2, "big"))
        else:
            raise dbus.DBusException("unknown command or device", name="org.freedesktop.DBus.Error.InvalidArgs")
        return "{}"


def main():
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(BLUEZ, bus)
    manager = Manager(bus, scenario)
    control = Control(bus, manager)
    print("READY", flush=True)
    loop = GLib.MainLoop()
    loop.run()
    del name, control


if __name__ == "__main__":
    main()
