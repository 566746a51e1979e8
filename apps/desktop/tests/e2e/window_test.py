"""vellmor-desktop in its window, driven through WebKitWebDriver as the page's user would, with the
tray through the shell's StatusNotifierWatcher stand-in, two fake sensors on the fake BlueZ and
a real readings API behind a gateway stand-in and behind nginx with a self-signed certificate: the
page pulls its state once loaded, the tray's scan, the gateway approved as Edge Server, a sync
confirmed in the native dialog and landing in the database (none of it through the proxy the
environment names), the https Edge Server connected, trusted and chosen, whose changed
certificate then stops the next sync, the console, the opener and the Edge configuration."""
import base64
import json
import os
import subprocess
import sys
import time
import unittest

import dbus
import dbus.mainloop.glib
import pyatspi
from selenium.webdriver.common.by import By

from desktop_common import (DATA_DIR, DATA_HOME, GATEWAY_PORT, Gateway, HttpsEdge, ProxyListener, Stack,
                            behind_proxy, free_port, screenshot)
from page_test import install_opener_recorder, opened_uris
from probe_common import start_webdriver, wait_for
from tray_dialog_test import MENU, Watcher, find_window, layout_items, press, pump

DESKTOP = sys.argv[1]
# Debian's node-ws as the websocket peer behind nginx.
WS_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../packages/service/edge-trust/tests/ws_peer.js")
EVENTS = ["ble-status-changed", "ble-devices-refreshed", "ble-device-discovered", "sync-started", "sync-progress",
          "sync-complete", "sync-failed", "ble-live-reading", "ble-live-stopped"]


def invoke(driver, name, args):
    """The command from the page: ["ok", value] or ["error", text]."""
    return driver.execute_async_script(
        "const done = arguments[2];"
        "window.vellmor.invoke(arguments[0], arguments[1]).then(v => done(['ok', v]), e => done(['error', e]));",
        name, args)


def run_in_console(driver, command, args_text):
    """Types the command into the page's console and runs it; the outcome and the text shown."""
    field = driver.find_element(By.ID, "command")
    field.clear()
    field.send_keys(command)
    box = driver.find_element(By.ID, "command-args")
    box.clear()
    box.send_keys(args_text)
    driver.find_element(By.ID, "command-run").click()
    output = driver.find_element(By.ID, "command-output")
    wait_for(f"the console's answer to {command}", lambda: output.get_attribute("data-outcome") in ("ok", "error"))
    return output.get_attribute("data-outcome"), output.text


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        cls.bus = dbus.SessionBus()
        cls.watcher = Watcher(cls.bus)
        cls.opened = install_opener_recorder()
        assert os.environ["XDG_DATA_HOME"] == DATA_HOME
        cls.stack = Stack()
        cls.addClassCleanup(cls.stack.close)
        cls.gateway = Gateway(cls.stack.info["api_url"], cls.stack.info["api_key"])
        cls.addClassCleanup(cls.gateway.close)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = cls.stack.info["system_bus"]

        # Every proxy variable of the program names this listener: nothing may reach it, since the
        # program talks only to Edge Servers, loopback services and the daemon here.
        cls.proxy = ProxyListener()
        cls.addClassCleanup(cls.proxy.close)
        started = time.monotonic()
        cls.driver = start_webdriver(behind_proxy(DESKTOP, cls.proxy.url), "Vellmor")
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_script_timeout(60)
        wait_for("the page's state", lambda: cls.driver.execute_script("return document.body.dataset.ready === 'true'"),
                 timeout=30)
        print(f"start to the page's first answer: {time.monotonic() - started:.2f} s", file=sys.stderr)
        # The test's own listeners beside the page's, from here on.
        cls.driver.execute_script("""
            window.testEvents = [];
            for (const name of arguments[0]) window.vellmor.listen(name, (payload) => window.testEvents.push({name, payload}));
        """, EVENTS)

    def events(self):
        return self.driver.execute_script("return window.testEvents")

    def tray(self):
        """The tray's menu object, once the item registered."""
        wait_for("the tray's registration", lambda: self.watcher.items, step=pump)
        sender, path = self.watcher.items[0]
        item = self.bus.get_object(sender, path)
        props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        return self.bus.get_object(sender, props["Menu"])

    def test_1_the_page_and_the_tray_read_idle(self):
        menu = self.tray()
        registered = time.monotonic()
        wait_for("the tray's idle status", lambda: "Status: Idle" in layout_items(menu), timeout=2.0, step=pump)
        print(f"tray idle {time.monotonic() - registered:.2f} s after its registration", file=sys.stderr)
        self.assertEqual(self.driver.find_element(By.ID, "ble-status").text, "idle")
        self.assertEqual(invoke(self.driver, "get_ble_status", {}), ["ok", {"status": "idle", "syncing_serial": None}])
        self.assertEqual(self.driver.execute_script("return [origin, document.title]"), ["vellmor://localhost", "Vellmor"])

    def test_2_scan_now_in_the_tray_refreshes_the_sensors(self):
        menu = self.tray()
        items = layout_items(menu)
        before = len(self.events())
        menu.Event(dbus.Int32(items["Scan Now"][0]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)
        sensors = self.stack.info["sensors"]

        def settled():
            got = self.events()[before:]
            names = [e["name"] for e in got]
            return got if "ble-devices-refreshed" in names and names[-1] == "ble-status-changed" and \
                got[-1]["payload"]["status"] == "idle" else None

        got = wait_for("the scan's events", settled, timeout=30, step=pump)
        names = [e["name"] for e in got]
        self.assertEqual(got[0], {"name": "ble-status-changed", "payload": {"status": "scanning", "syncing_serial": None}})
        refreshed = names.index("ble-devices-refreshed")
        self.assertEqual(sorted(d["serial_number"] for d in got[refreshed]["payload"]), sensors)
        self.assertEqual(names[refreshed + 1:], ["ble-device-discovered", "ble-device-discovered", "ble-status-changed"])
        self.assertEqual(sorted(e["payload"]["serialNumber"] for e in got[refreshed + 1:refreshed + 3]), sensors)
        shown = [int(li.get_attribute("data-serial")) for li in self.driver.find_elements(By.CSS_SELECTOR, "#sensors li")]
        self.assertEqual(shown, sensors)

    def sync_from_the_page(self, serial):
        """Clicks the sensor's sync button and confirms in the native dialog; the sync's events."""
        if not self.driver.find_elements(By.CSS_SELECTOR, f'#sensors li[data-serial="{serial}"]'):
            self.assertEqual(invoke(self.driver, "ble_refresh_devices", {})[0], "ok")
        before = len(self.events())
        token = self.driver.find_element(By.ID, "access-token")
        token.clear()
        token.send_keys("user-token")
        self.driver.find_element(By.CSS_SELECTOR, f'#sensors li[data-serial="{serial}"] button.sync').click()
        text = f"Save the readings stored on sensor {serial:08X} to your account?"
        alert = wait_for("the sync's confirmation", lambda: find_window(
            lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                a, lambda d: d is not None and (d.name or "").startswith(text)) is not None), timeout=30)
        press(alert, "Sync data")
        wait_for("the sync's end", lambda: any(e["name"] in ("sync-complete", "sync-failed") for e in self.events()[before:]),
                 timeout=90)
        got = [e for e in self.events()[before:] if e["name"].startswith("sync-")]
        self.assertEqual(got[0], {"name": "sync-started", "payload": {"serialNumber": serial}})
        return got

    def sync_outcome(self, serial):
        outcome = f'#sensors li[data-serial="{serial}"] .outcome'
        answered = lambda: (lambda t: t if t.startswith(("synced: ", "no storage")) else None)(
            self.driver.find_element(By.CSS_SELECTOR, outcome).text)
        return wait_for("the sync's answer on the page", answered)

    def test_3_a_sync_without_a_storage_target_fails_before_the_radio(self):
        # The default target has no signed-in Edge session.
        self.assertEqual(invoke(self.driver, "clear_storage_target", {}), ["ok", None])
        serial = self.stack.info["log_sensor"]
        got = self.sync_from_the_page(serial)
        sentence = "no storage target configured: sign in to Vellmor Cloud, or connect an Edge server"
        self.assertEqual(got[1:], [{"name": "sync-failed", "payload": {"serialNumber": serial, "error": sentence}}])
        self.assertEqual(self.sync_outcome(serial), sentence)
        self.assertEqual(self.stack.request({"fake": {"op": "log", "address": "AA:00:00:00:00:51"}})["reply"]["points"],
                         6, "the sensor's log is left alone")
        self.assertEqual(self.gateway.seen, [])
        self.assertEqual(invoke(self.driver, "get_ble_status", {}), ["ok", {"status": "idle", "syncing_serial": None}])
        print("kept", screenshot("window-after-sync.png"), file=sys.stderr)

    def start_invoke(self, name, args):
        """Starts the command from the page without waiting; answered() then gives its outcome."""
        key = self.driver.execute_script("""
            window.testAnswers = window.testAnswers || [];
            const key = window.testAnswers.push(null) - 1;
            window.vellmor.invoke(arguments[0], arguments[1]).then(v => { window.testAnswers[key] = ['ok', v]; },
                                                                   e => { window.testAnswers[key] = ['error', e]; });
            return key;""", name, args)
        return lambda: self.driver.execute_script("return window.testAnswers[arguments[0]]", key)

    def edge_dialog(self, origin):
        text = f"Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to {origin}?"
        return find_window(lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
            a, lambda d: d is not None and (d.name or "").startswith(text)) is not None)

    def test_3b_a_sync_from_the_page_lands_in_the_database(self):
        # The gateway stand-in on this computer is the Edge Server: plain http on loopback.
        origin = f"http://localhost:{GATEWAY_PORT}"
        target = {"timescaleApiUrl": origin, "supabaseUrl": origin + "/", "supabaseAnonKey": "e2e-anon-key"}
        answered = self.start_invoke("set_storage_target", target)
        alert = wait_for("the Edge Server's confirmation", lambda: self.edge_dialog(origin), timeout=30)
        self.assertIsNone(answered(), "the command waits for the person")
        press(alert, "Connect")
        self.assertEqual(wait_for("the storage target's answer", answered), ["ok", None])
        # The approval is remembered: the same Edge Server again asks nothing.
        self.assertEqual(invoke(self.driver, "set_storage_target", target), ["ok", None])
        self.assertIsNone(self.edge_dialog(origin))
        with open(os.path.join(DATA_DIR, "trusted-edge-targets.json")) as f:
            self.assertEqual(json.load(f)["targets"], [{"supabaseUrl": origin, "supabaseAnonKey": "e2e-anon-key"}])
        serial = self.stack.info["log_sensor"]
        got = self.sync_from_the_page(serial)
        self.assertEqual(got[-1], {"name": "sync-complete", "payload": {"pointsSynced": 6, "serialNumber": serial}})
        received = [e["payload"]["received"] for e in got[1:-1]]
        self.assertEqual([e["name"] for e in got[1:-1]], ["sync-progress"] * len(received))
        self.assertTrue(received and received == sorted(received) and received[-1] == 6, received)
        self.assertEqual(json.loads(self.sync_outcome(serial)[len("synced: "):]),
                         {"pointsSynced": 6, "pointsPersisted": 6, "totalPoints": 6, "firmwareVersion": "4.1.2",
                          "downloadComplete": True, "logsCleared": True})
        bar = self.driver.find_element(By.ID, "sync-progress")
        self.assertEqual((bar.get_attribute("value"), bar.get_attribute("max")), ("6", "6"))
        self.assertEqual(self.stack.sql(f"SELECT count(*) FROM vellmor_data WHERE serial_number = {serial}"), "6")
        # The user's token through the gateway; the desktop never sends an API key of its own.
        posts = [s for s in self.gateway.seen if s["method"] == "POST"]
        self.assertTrue(posts)
        self.assertEqual({(s["authorization"], s["x-api-key"]) for s in posts}, {("Bearer user-token", None)})
        self.assertEqual(self.proxy.received(), b"", "no byte of the sync went to the proxy")
        print("kept", screenshot("window-after-upload.png"), file=sys.stderr)

    def rows_of(self, serial):
        return int(self.stack.sql(f"SELECT count(*) FROM vellmor_data WHERE serial_number = {serial}"))

    def points_on(self, address):
        return self.stack.request({"fake": {"op": "log", "address": address}})["reply"]["points"]

    def test_3c_an_https_edge_server_is_reached_through_its_pin_only(self):
        edge = HttpsEdge(self.stack.info["api_url"], self.stack.info["api_key"], "e2e-https-anon")
        self.addCleanup(edge.stop)
        # Connected with the key the person typed, the certificate the person compared with the
        # one openssl shows trusted, then found again over its pin. (A first contact through the
        # system's trust loads its whole CA bundle, which the allocation tracing of this run makes
        # slower than the discovery's bound: the library's tests show that step.)
        self.assertEqual(invoke(self.driver, "connect_to_edge", {"endpoint": edge.origin, "anonKey": "typed-key"}),
                         ["ok", {"supabaseUrl": edge.origin, "anonKey": "typed-key", "timescaleApiUrl": edge.origin}])
        self.assertEqual(invoke(self.driver, "trust_edge_certificate",
                                {"endpoint": edge.origin, "fingerprint": edge.fingerprint}), ["ok", None])
        connected = invoke(self.driver, "connect_to_edge", {"endpoint": edge.origin})
        self.assertEqual(connected, ["ok", {"supabaseUrl": edge.origin, "anonKey": "e2e-https-anon",
                                            "timescaleApiUrl": edge.origin}])
        target = {"timescaleApiUrl": connected[1]["timescaleApiUrl"], "supabaseUrl": connected[1]["supabaseUrl"],
                  "supabaseAnonKey": connected[1]["anonKey"]}
        answered = self.start_invoke("set_storage_target", target)
        press(wait_for("the Edge Server's confirmation", lambda: self.edge_dialog(edge.origin), timeout=30), "Connect")
        self.assertEqual(wait_for("the storage target's answer", answered), ["ok", None])

        serial, address = self.stack.info["log_sensor"], "AA:00:00:00:00:51"
        self.stack.request({"fake": {"op": "log_add", "address": address, "count": 4}})
        before = self.rows_of(serial)
        got = self.sync_from_the_page(serial)
        self.assertEqual(got[-1], {"name": "sync-complete", "payload": {"pointsSynced": 4, "serialNumber": serial}})
        self.assertEqual(self.rows_of(serial), before + 4)
        self.assertEqual(self.points_on(address), 0)
        posts = [r for r in edge.requests() if r.startswith("POST /api/v1/data/bulk")]
        self.assertEqual(len(posts), 1, edge.requests())

        # The Edge Server's certificate is replaced: the next sync stops at the handshake, before a
        # request byte, and the sensor keeps its log.
        edge.swap_certificate()
        self.stack.request({"fake": {"op": "log_add", "address": address, "count": 3}})
        got = self.sync_from_the_page(serial)
        self.assertEqual(got[-1]["name"], "sync-failed", got)
        self.assertIn("edge certificate does not match the pin", got[-1]["payload"]["error"])
        self.assertEqual(self.points_on(address), 3, "nothing is erased on the sensor")
        self.assertEqual(self.rows_of(serial), before + 4)
        self.assertEqual([r for r in edge.requests() if r.startswith("POST")], posts)
        self.assertEqual(self.proxy.received(), b"", "no byte of the syncs or the trust went to the proxy")
        print("kept", screenshot("window-after-pin-refusal.png"), file=sys.stderr)

    def relay_frames(self):
        return self.driver.execute_script("return window.relayFrames")

    def open_relay(self, url):
        self.driver.execute_script(
            "window.relayFrames = []; window.relayChannel = window.vellmor.channel(m => window.relayFrames.push(m));")
        return self.driver.execute_async_script(
            "const done = arguments[1];"
            "window.vellmor.invoke('edge_ws_open', {url: arguments[0], onEvent: window.relayChannel})"
            ".then(v => done(['ok', v]), e => done(['error', e]));", url)

    def relay_connections(self, port):
        """The desktop's open TCP connections to nginx's port."""
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{port} )"], capture_output=True,
                             text=True, timeout=30).stdout
        return [line for line in out.splitlines() if line.strip()]

    def test_3d_the_edge_servers_section_fetches_and_relays_over_the_pin_only(self):
        config = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"ws-peer-{os.getpid()}.json")
        ws_port = free_port()
        with open(config, "w") as f:
            json.dump({"port": ws_port}, f)
        peer = subprocess.Popen(["/usr/bin/node", WS_PEER, config], stdout=subprocess.PIPE, text=True)
        self.addCleanup(peer.stdout.close)
        self.addCleanup(peer.wait, 30)
        self.addCleanup(peer.kill)
        self.assertEqual(peer.stdout.readline().strip(), "LISTENING")
        edge = HttpsEdge(self.stack.info["api_url"], self.stack.info["api_key"], "e2e-relay-anon", ws_port=ws_port)
        self.addCleanup(edge.stop)
        d = self.driver
        self.assertEqual(invoke(d, "connect_to_edge", {"endpoint": edge.origin, "anonKey": "typed-key"})[0], "ok")
        self.assertEqual(invoke(d, "trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint}),
                         ["ok", None])
        self.assertIn(edge.origin, invoke(d, "edge_pinned_origins", {})[1])

        # The bulk route of the real readings API, through nginx and the pin.
        serial = self.stack.info["log_sensor"]
        before = self.rows_of(serial)
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        body = json.dumps({"readings": [{"serial_number": serial, "time": now, "source": "e2e-relay"}]}).encode()
        request = {"url": f"{edge.origin}/api/v1/data/bulk", "method": "post",
                   "headers": [["content-type", "application/json"], ["cookie", "never=sent"]],
                   "bodyBase64": base64.b64encode(body).decode()}
        fetched = invoke(d, "edge_fetch", {"request": request})
        self.assertEqual(fetched[0], "ok", fetched)
        self.assertEqual((fetched[1]["status"], fetched[1]["statusText"]), (201, "Created"), fetched)
        self.assertEqual(self.rows_of(serial), before + 1)

        wss = f"wss://127.0.0.1:{edge.port}/ws"
        opened = self.open_relay(wss)
        self.assertEqual(opened[0], "ok", opened)
        self.assertEqual(invoke(d, "edge_ws_send", {"id": opened[1], "text": "hello"}), ["ok", None])
        wait_for("the echo", lambda: {"type": "text", "data": "hello"} in self.relay_frames())
        self.assertEqual(self.relay_frames()[0], {"type": "open", "protocol": ""})

        # A new certificate behind the pin: the fetch is a trust change, the socket ends broken.
        edge.swap_certificate()
        wait_for("the socket's end", lambda: self.relay_frames()[-1]["type"] == "close")
        frames = self.relay_frames()
        self.assertEqual(frames[-2]["type"], "error", frames)
        self.assertEqual(frames[-1], {"type": "close", "code": 1006, "reason": ""})
        self.assertEqual(invoke(d, "edge_fetch", {"request": request}), ["error", "edge-trust:changed"])
        self.assertEqual(self.rows_of(serial), before + 1)

        # Forgotten from the page's Edge Servers section.
        d.find_element(By.ID, "edge-refresh").click()
        wait_for("the pinned origin in the section", lambda: d.execute_script(
            "return !!document.querySelector(`#edge-pinned li[data-origin='${arguments[0]}'] button`)", edge.origin))
        d.execute_script(f"document.querySelector(`#edge-pinned li[data-origin='{edge.origin}'] button`).click()")
        wait_for("the forget", lambda: d.find_element(By.ID, "edge-outcome").text == f"forgot {edge.origin}")
        self.assertNotIn(edge.origin, invoke(d, "edge_pinned_origins", {})[1])
        self.assertEqual(invoke(d, "edge_fetch", {"request": request}), ["error", "This Edge has no trusted certificate"])

        # Trusted again, a socket open: a reload of the page leaves no connection to nginx behind.
        self.assertEqual(invoke(d, "trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint}),
                         ["ok", None])
        self.assertEqual(self.open_relay(wss)[0], "ok")
        wait_for("the ticks", lambda: {"type": "text", "data": "tick"} in self.relay_frames())
        self.assertTrue(self.relay_connections(edge.port))
        d.refresh()
        wait_for("the page's state", lambda: d.execute_script("return document.body.dataset.ready === 'true'"), timeout=30)
        d.execute_script("""
            window.testEvents = [];
            for (const name of arguments[0]) window.vellmor.listen(name, (payload) => window.testEvents.push({name, payload}));
        """, EVENTS)
        wait_for("no relay left", lambda: not self.relay_connections(edge.port), timeout=20)

    def test_4_the_console_shows_answers_and_error_sentences_as_they_stand(self):
        cases = [
            ("get_ble_status", "{}", "ok", '{\n  "status": "idle",\n  "syncing_serial": null\n}'),
            # Not in the table, or in it without a handler in this build: the shell's own refusal.
            ("Get_Ble_Status", "{}", "error", "unknown command: Get_Ble_Status"),
            # Every name of the table has a handler now: one no command has (the console trims blanks).
            ("install-remote-edge-stack", '{}', "error", "unknown command: install-remote-edge-stack"),
            ("set_storage_target", '{"timescaleApiUrl": "http://localhost:3001"}', "error",
             "invalid args `supabaseUrl` for command `set_storage_target`: command set_storage_target missing "
             "required key supabaseUrl"),
            ("ble_sync_device", '{"serialNumber": "12"}', "error",
             "invalid args `serialNumber` for command `ble_sync_device`: invalid type: string \"12\", expected u32"),
        ]
        for command, args, outcome, text in cases:
            with self.subTest(command):
                self.assertEqual(run_in_console(self.driver, command, args), (outcome, text))

    def test_4c_an_outlet_is_listed_linked_and_its_refusal_is_a_value(self):
        listed = invoke(self.driver, "ble_outlet_scan", {"windowMs": 0})
        self.assertEqual(listed, ["ok", [{"peripheral_id": "C4:00:00:00:00:53", "name": "LW005-MP E2E", "rssi": -60,
                                          "manufacturer_data": []}]])
        link = {"peripheralId": "C4:00:00:00:00:53", "password": "E2ePass1", "writes": [{"key": 16, "bytes": [1]}]}
        self.assertEqual(invoke(self.driver, "ble_outlet_link", link),
                         ["ok", {"dev_eui": [112, 179, 213, 0, 0, 0, 18, 52], "app_eui": [112, 179, 213, 0, 0, 0, 0, 1],
                                 "app_key": list(range(16))}])
        link["password"] = "Wrong123"
        self.assertEqual(invoke(self.driver, "ble_outlet_link", link),
                         ["error", {"kind": "password", "message": "the outlet refused the password"}])

    def test_4d_a_live_monitor_streams_holds_the_radio_and_gives_it_back_when_stopped(self):
        serial = next(s for s in self.stack.info["sensors"] if s != self.stack.info["log_sensor"])
        before = len(self.events())
        self.assertEqual(invoke(self.driver, "ble_start_live_monitor", {"serialNumber": serial, "sessionId": 7}),
                         ["ok", None])

        def readings():
            got = [e["payload"] for e in self.events()[before:] if e["name"] == "ble-live-reading"]
            return got if len(got) >= 2 else None

        got = wait_for("two live readings", readings, timeout=30)
        self.assertTrue(all(0 < b["timestamp"] - a["timestamp"] < 20_000 for a, b in zip(got, got[1:])), got)
        # The plain sensor's live value, decoded.
        self.assertEqual({k: v for k, v in got[0].items() if k != "timestamp"},
                         {"sessionId": 7, "serialNumber": serial, "batteryLevel": 80, "airTemp": 21, "humidity": 60,
                          "vpd": 1.0, "calVwc": 100, "calEc": 200, "soilTemp": 18, "soilVwc": 30, "bulkEc": 1.23,
                          "rawVwc": 120, "rawEc": 500, "co2": 100})
        self.assertEqual(invoke(self.driver, "get_ble_status", {}), ["ok", {"status": "busy", "syncing_serial": None}])
        self.assertEqual(invoke(self.driver, "ble_start_live_monitor", {"serialNumber": serial, "sessionId": 8}),
                         ["error", "live monitor is already running"])
        self.assertEqual(invoke(self.driver, "ble_stop_live_monitor", {"sessionId": 7}), ["ok", None])
        stopped = wait_for("the monitor's end", lambda: [e for e in self.events()[before:] if e["name"] == "ble-live-stopped"])
        self.assertEqual(stopped, [{"name": "ble-live-stopped",
                                    "payload": {"sessionId": 7, "serialNumber": serial, "reason": "stopped"}}])
        self.assertEqual(invoke(self.driver, "get_ble_status", {}), ["ok", {"status": "idle", "syncing_serial": None}])
        # The radio is free at once: a verify does not wait for the lease.
        started = time.monotonic()
        outcome, reading = invoke(self.driver, "ble_verify_device", {"serialNumber": serial})
        self.assertEqual((outcome, reading["serialNumber"]), ("ok", serial))
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(invoke(self.driver, "ble_stop_live_monitor", {}), ["error", "no live monitor is running"])

    def test_4e_a_controller_output_is_switched_from_the_page(self):
        # A controller with its pairing window open joins the radio neighbourhood for this test.
        address = "F1:00:00:00:B2:D4"
        controller = {"address": address, "controller": {"serial": 0xF1A0B2D4, "pairing_window": True}}
        self.assertNotIn("error", self.stack.request({"fake": {"op": "add", "device": controller}}))
        self.addCleanup(self.stack.request, {"fake": {"op": "remove", "address": address}})
        args = {"serialNumber": 0xF1A0B2D4, "deviceId": "VELLMOR-KYZ-B2D4", "accessToken": "",
                "command": {"type": "output_on", "payload": {"ch": 1}}}
        outcome, status = invoke(self.driver, "ble_kyz_output_command", args)
        self.assertEqual(outcome, "ok", status)
        self.assertEqual((status["serialNumber"], status["channels"][1]["state"]), (0xF1A0B2D4, 1))
        peer = self.stack.request({"fake": {"op": "peripheral", "address": address}})["reply"]
        self.assertEqual([(c["opcode"], c["channel"]) for c in peer["commands"]], [(0, 1)])
        self.assertEqual(invoke(self.driver, "get_ble_status", {}), ["ok", {"status": "idle", "syncing_serial": None}])

    def test_4b_arguments_are_read_strictly(self):
        # Argument texts that JSON.stringify never writes, posted to the bridge as the page's own
        # script could.
        post = """
            const done = arguments[1];
            const id = 1e9 + Math.floor(Math.random() * 1e6);
            window.addEventListener('message', (event) => {
              if (event.data && event.data.__vellmor === 'answer' && event.data.id === id) done(JSON.parse(event.data.answer));
            });
            window.postMessage({__vellmor: 'invoke', id, name: 'get_ble_status', args: arguments[0]}, '*');"""
        cases = [
            ('{"a": 1, "a": 2}', "invalid args for command `get_ble_status`: duplicate key 'a' at line 1, column 10"),
            ("[" * 65 + "]" * 65, "invalid args for command `get_ble_status`: nesting deeper than 64 levels at line 1, column 65"),
        ]
        for text, error in cases:
            with self.subTest(text[:20]):
                self.assertEqual(self.driver.execute_async_script(post, text), {"ok": False, "error": error})
        self.assertEqual(self.driver.execute_async_script(post, '{"a": 1}'),
                         {"ok": True, "value": {"status": "idle", "syncing_serial": None}})
        # A page's 10 MB value comes back as its first 100 characters, at once. The page makes the
        # value itself: shipping 10 MB through WebDriver would be most of what is timed.
        started = time.monotonic()
        self.assertEqual(self.driver.execute_async_script(
                             "const done = arguments[0];"
                             "window.vellmor.invoke('ble_verify_device', {serialNumber: '7'.repeat(10000000)})"
                             ".then(v => done(['ok', v]), e => done(['error', e]));"),
                         ["error", "invalid args `serialNumber` for command `ble_verify_device`: invalid type: string "
                                   '"' + "7" * 100 + '\u2026", expected i64'])
        self.assertLess(time.monotonic() - started, 10)

    def test_5_read_edge_config_answers_from_the_edge_env_file(self):
        env = os.path.join(DATA_DIR, "compose", ".env")
        self.assertEqual(invoke(self.driver, "read_edge_config", {}),
                         ["error", f"Failed to read edge config at {env}: No such file or directory"])
        os.makedirs(os.path.dirname(env), exist_ok=True)
        with open(env, "w") as f:
            f.write("# the local Edge Server\nANON_KEY=e2e-anon.key_1\nPOSTGRES_PASSWORD=not-read\n")
        self.assertEqual(invoke(self.driver, "read_edge_config", {}),
                         ["ok", {"supabaseUrl": "http://localhost:8000", "anonKey": "e2e-anon.key_1",
                                 "timescaleApiUrl": "http://localhost:3001"}])

    def test_6_a_foreign_https_link_goes_to_the_opener_and_the_view_stays(self):
        uri = "https://outside.example/help?topic=sync"
        self.driver.execute_script("document.body.dataset.mark = 'before'; location.href = arguments[0]", uri)
        wait_for("the opener to get the link", lambda: uri in opened_uris(self.opened))
        self.assertEqual(self.driver.execute_script("return [location.href, document.body.dataset.mark]"),
                         ["vellmor://localhost/index.html", "before"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
