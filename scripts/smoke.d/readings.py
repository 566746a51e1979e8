"""The LoRaWAN uplinks that scripts/smoke publishes, and what each service must show of them.

  readings.py uplinks BASE        topic and event JSON of every uplink, one uplink a line
  readings.py serials             the sensors' serial numbers, comma separated
  readings.py api BASE            checks a time-series answer of 1-second buckets (stdin)
  readings.py modbus SINCE        checks mbpoll's output of the status block and the device blocks (stdin)
  readings.py bacnet              checks the object list of packages/service/bacnet/tests/node/bridge.js (stdin)
  readings.py instance NAME       the instance number of the named object in that list (stdin)

Uplink k carries the time BASE + k seconds (BASE in Unix seconds). A check prints one line
when it passes; otherwise what differs, and it fails. Run it as /usr/bin/python3.
"""
import base64
import json
import math
import re
import sys
from datetime import datetime, timezone

COUNT = 20
# (device name, fPort, reports bulk EC); the serial number is the hexadecimal after the last dash.
SENSORS = [
    ("sensor-5E0A0001", 35, True),
    ("sensor-5E0A0002", 34, False),
    ("sensor-5E0A0003", 35, False),
]
# Saturation vapour pressure in kPa from 60 to 79 °F, the air temperatures the uplinks carry.
SATURATION_KPA = [1.767, 1.831, 1.897, 1.965, 2.035, 2.107, 2.182, 2.259, 2.338, 2.419,
                  2.503, 2.590, 2.679, 2.771, 2.866, 2.963, 3.064, 3.167, 3.273, 3.383]
# The bridge's default table: a status block, then blocks of 32 words from register 100, handed
# out in the order devices first report. The probe that scripts/smoke sends first has block 0.
FIRST_SENSOR_BLOCK = 1
DEVICE_BLOCK_START = 100
BLOCK_SIZE = 32


def serial(device):
    return int(device.rsplit("-", 1)[1], 16)


def reading(k):
    """Uplink k: its sensor, frame, gateways and the values a decoder must make of it."""
    device, port, with_bulk = SENSORS[k % len(SENSORS)]
    battery, air, humidity = 30 + k, 60 + k, 35 + 2 * k
    values = {"battery_level": battery / 10.0, "air_temp": float(air), "humidity": float(humidity),
              "rssi": -95.0 + k, "snr": (k - 8) / 2.0,
              "co2": None, "soil_vwc": None, "pore_ec": None, "bulk_ec": None, "soil_temp": None}
    if port == 34:
        co2 = 400 + 25 * k
        frame = bytes([battery, air, humidity]) + co2.to_bytes(2, "little")
        values["co2"] = float(co2)
    else:
        vwc, pore, bulk, soil = 1800 + 37 * k, 90 + 4 * k, 150 + 5 * k, 50 + k
        # 0xFFFF: not measured.
        frame = bytes([battery, air, humidity]) + b"".join(
            v.to_bytes(2, "little") for v in (vwc, pore, bulk if with_bulk else 0xFFFF)) + bytes([soil, 0])
        values.update(soil_vwc=vwc / 100.0, pore_ec=pore / 100.0, soil_temp=float(soil),
                      bulk_ec=bulk / 100.0 if with_bulk else None)
    gateways = [{"rssi": -110 + k, "snr": values["snr"]}, {"rssi": -95 + k}]
    return device, port, frame, gateways, values


def vpd_kpa(values):
    return (1 - values["humidity"] / 100) * SATURATION_KPA[int(values["air_temp"]) - 60]


def when(base, k):
    return datetime.fromtimestamp(base + k, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def uplinks(base):
    for k in range(COUNT):
        device, port, frame, gateways, _ = reading(k)
        event = {"deviceInfo": {"deviceName": device}, "fPort": port, "time": when(base, k),
                 "data": base64.b64encode(frame).decode(), "rxInfo": gateways}
        print(f"application/smoke/device/{serial(device):016x}/event/up", json.dumps(event, separators=(",", ":")))


def latest():
    """The last values of each sensor, with the sensor's index."""
    last = {}
    for k in range(COUNT):
        device, port, _, _, values = reading(k)
        last[device] = (port, values)
    return [(i, device, *last[device]) for i, (device, _, _) in enumerate(SENSORS)]


def close(got, want, tolerance):
    return isinstance(got, (int, float)) and abs(got - want) <= tolerance


def report(problems, passed):
    if problems:
        print("; ".join(problems[:8]) + (f"; and {len(problems) - 8} more" if len(problems) > 8 else ""))
        sys.exit(1)
    print(passed)


def check_api(base, answer):
    try:
        rows = json.loads(answer)["data"]
    except (ValueError, KeyError, TypeError):
        report([f"not a time-series answer: {answer[:300]!r}"], "")
    got = {(str(r.get("serial_number")), r.get("bucket")): r for r in rows}
    problems = []
    for k in range(COUNT):
        device, _, _, _, values = reading(k)
        row = got.pop((str(serial(device)), when(base, k)), None)
        if row is None:
            problems.append(f"no row of {device} at {when(base, k)}")
            continue
        for field, want in values.items():
            if want is None:
                if row.get(field) is not None:
                    problems.append(f"{device} at {when(base, k)}: {field} {row.get(field)}, expected null")
            elif not close(row.get(field), want, 1e-9):
                problems.append(f"{device} at {when(base, k)}: {field} {row.get(field)}, expected {want}")
        if not close(row.get("vpd"), vpd_kpa(values), 0.0051):
            problems.append(f"{device} at {when(base, k)}: vpd {row.get('vpd')}, expected {vpd_kpa(values):.3f}")
    problems += [f"unexpected row of {serial_number} at {bucket}" for serial_number, bucket in got]
    report(problems, f"{COUNT} rows of {len(SENSORS)} sensors, each value as sent")


# (field, offset in the device block, scale, signed) of the measurement words.
MODBUS_WORDS = [("soil_vwc", 0, 100, False), ("pore_ec", 1, 100, False), ("bulk_ec", 2, 100, False),
                ("air_temp", 3, 10, True), ("soil_temp", 4, 10, True), ("humidity", 5, 10, False),
                ("co2", 7, 1, False), ("battery_level", 8, 10, False), ("rssi", 9, 1, True), ("snr", 10, 10, True)]


def check_modbus(since, output):
    # mbpoll prints "[100]: 	2350" and, for a negative word, "[109]: 	65449 (-87)".
    words = {int(a): int(v) for a, v in re.findall(r"^\[(\d+)\]:\s+(\d+)", output, re.M)}
    now = datetime.now(timezone.utc).timestamp()
    problems = []
    if (words.get(0), words.get(1)) != (1, len(SENSORS) + 1):
        problems.append(f"status block: map version {words.get(0)} and {words.get(1)} devices, "
                        f"expected 1 and {len(SENSORS) + 1} (the probe and the sensors)")
    for i, device, _, values in latest():
        base = DEVICE_BLOCK_START + (FIRST_SENSOR_BLOCK + i) * BLOCK_SIZE
        if base + 13 not in words:
            problems.append(f"{device}: registers {base}..{base + 13} not read")
            continue
        for field, offset, scale, signed in MODBUS_WORDS:
            want = 0 if values[field] is None else math.trunc(values[field] * scale) & 0xFFFF
            if words[base + offset] != want:
                problems.append(f"{device}: register {base + offset} ({field}) {words[base + offset]}, expected {want}")
        vpd = round(vpd_kpa(values) * 100)
        if abs(words[base + 6] - vpd) > 1:
            problems.append(f"{device}: register {base + 6} (vpd) {words[base + 6]}, expected {vpd}")
        stamp = words[base + 11] << 16 | words[base + 12]
        if not since <= stamp <= now + 1:
            problems.append(f"{device}: registers {base + 11},{base + 12} hold time {stamp}, not within this run")
        if words[base + 13] != 0:
            problems.append(f"{device}: register {base + 13} marks it stale")
    first = DEVICE_BLOCK_START + FIRST_SENSOR_BLOCK * BLOCK_SIZE
    report(problems, f"the last reading of each of {len(SENSORS)} sensors in registers {first}.."
                     f"{first + len(SENSORS) * BLOCK_SIZE - 1}, {len(SENSORS) + 1} devices in the status block")


BACNET_NAMES = {"soil_vwc": "WATER_CONTENT", "pore_ec": "PORE_EC", "bulk_ec": "BULK_EC", "air_temp": "AIR_TEMP",
                "soil_temp": "SOIL_TEMP", "humidity": "REL_HUMIDITY", "vpd": "VPD", "co2": "CO2",
                "battery_level": "BATTERY", "rssi": "RSSI", "snr": "SNR"}


def bacnet_objects(output):
    for line in output.splitlines():
        try:
            said = json.loads(line)
        except ValueError:
            continue
        if said.get("what") == "objects":
            return said["value"]
        if said.get("what") == "error":
            report([f"the BACnet client failed: {said.get('value')}"], "")
    report([f"no object list from the BACnet client: {output[:300]!r}"], "")


def check_bacnet(output):
    objects = {o["name"]: o for o in bacnet_objects(output)}
    problems = []
    for _, device, _, values in latest():
        prefix = "VM_" + device.upper().replace("-", "_") + "_"
        wanted = {field: want for field, want in values.items() if want is not None}
        wanted["vpd"] = vpd_kpa(values)
        names = {prefix + BACNET_NAMES[field]: field for field in wanted}
        for name in sorted(n for n in objects if n.startswith(prefix) and n not in names):
            problems.append(f"unexpected object {name}")
        for name, field in names.items():
            found = objects.get(name)
            if found is None:
                problems.append(f"no object {name}")
            elif found["type"] != 0:
                problems.append(f"{name} is of object type {found['type']}, expected 0 (analog input)")
            elif not close(found["value"], wanted[field], 0.0051 if field == "vpd" else 1e-5 * max(1, abs(wanted[field]))):
                problems.append(f"{name} present value {found['value']}, expected {wanted[field]}")
    report(problems, f"the last reading of each of {len(SENSORS)} sensors as present values")


def instance(name, output):
    for o in bacnet_objects(output):
        if o["name"] == name:
            print(o["instance"])
            return
    report([f"no object {name} among {sorted(o['name'] for o in bacnet_objects(output))}"], "")


def main(args):
    what = args[0] if args else ""
    if what == "uplinks":
        uplinks(int(args[1]))
    elif what == "serials":
        print(",".join(str(serial(device)) for device, _, _ in SENSORS))
    elif what == "api":
        check_api(int(args[1]), sys.stdin.read())
    elif what == "modbus":
        check_modbus(int(args[1]), sys.stdin.read())
    elif what == "bacnet":
        check_bacnet(sys.stdin.read())
    elif what == "instance":
        instance(args[1], sys.stdin.read())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
