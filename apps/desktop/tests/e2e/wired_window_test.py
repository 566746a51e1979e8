"""vellmor-desktop's Wired controller section driven through the real window: the controller
simulator on a pseudo-terminal is the only port the test build adds, the link key lies in a
gnome-keyring of this session written by python3-secretstorage, and the maintenance check goes
to an Edge functions stand-in on loopback. A command whose answer the controller swallows stays
in the keyring's journal across a restart of the application and is the only one sent again."""
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import pyatspi
import secretstorage
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from desktop_common import DATA_HOME, Stack, screenshot
from probe_common import WORK, start_webdriver, wait_for
from tray_dialog_test import find_window, press

DESKTOP = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "..", "..", "..", "packages", "service", "wired-session", "tests", "sim",
                   "wired_controller.py")
LINK_KEY = "00112233445566778899aabbccddeeff"
SERIAL_TEXT = "F1ABCDEF"
DEVICE_ID = "VELLMOR-KYZ-CDEF"
REFUSAL = ("invalid packet: A previous controller command has an unknown outcome. Retry that exact command before "
           "sending a different mutation.")


def invoke(driver, name, args):
    """The command from the page: ["ok", value] or ["error", text]."""
    return driver.execute_async_script(
        "const done = arguments[2];"
        "window.vellmor.invoke(arguments[0], arguments[1]).then(v => done(['ok', v]), e => done(['error', e]));",
        name, args)


class Keyring:
    """gnome-keyring's Secret Service on this test's session bus, its keyrings under the work folder."""

    def __init__(self):
        home = os.path.join(WORK, "keyring")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home)
        self.process = subprocess.Popen(["/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock",
                                         "--components=secrets"], stdin=subprocess.PIPE, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process.stdin.write(b"vellmor-e2e")
        self.process.stdin.close()

        # Asked before the daemon owns its name, the bus would start another one by activation.
        def owned():
            asked = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
            return "true" in asked.stdout
        wait_for("the keyring's name on the bus", owned, timeout=20)
        self.connection = secretstorage.dbus_init()

        def ready():
            try:
                return not secretstorage.get_default_collection(self.connection).is_locked()
            except secretstorage.exceptions.SecretServiceNotAvailableException:
                return False
        wait_for("the keyring", ready, timeout=20)

    def store(self, service, account, secret):
        collection = secretstorage.get_default_collection(self.connection)
        collection.create_item(f"{service} {account}", {"service": service, "account": account}, secret, replace=True)

    def read(self, service, account):
        items = list(secretstorage.get_default_collection(self.connection).search_items(
            {"service": service, "account": account}))
        return items[0].get_secret() if items else None

    def close(self):
        self.process.kill()
        self.process.wait(timeout=10)


class Controller:
    """wired_controller.py on the master of a pseudo-terminal; the program opens the slave."""

    def __init__(self):
        master, slave = os.openpty()
        self.port = os.ttyname(slave)
        os.close(slave)
        self.process = subprocess.Popen(["/usr/bin/python3", SIM, str(master), LINK_KEY], pass_fds=(master,),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        os.close(master)
        assert json.loads(self.process.stdout.readline())["ready"]

    def command(self, **line):
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def tokens(self):
        """The command tokens of the control frames received, in order."""
        out = []
        for frame in self.command(cmd="frames")["frames"]:
            payload = bytes.fromhex(frame["payload"] or "")
            if frame["op"] == 0x10 and len(payload) == 9:
                out.append(int.from_bytes(payload[5:9], "little"))
        return out

    def close(self):
        self.process.kill()
        self.process.wait(timeout=10)


class Functions:
    """The Edge Server's functions gateway as the maintenance check meets it: every controller allowed."""

    def __init__(self):
        self.seen = []
        functions = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                functions.seen.append((self.path, json.loads(body or b"null")))
                self.send_response(204 if self.path == "/functions/v1/kyz-native-authorize" else 404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class WiredWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(DATA_HOME, exist_ok=True)
        os.environ["XDG_DATA_HOME"] = DATA_HOME
        cls.keyring = Keyring()
        cls.addClassCleanup(cls.keyring.close)
        cls.keyring.store("app.vellmor.desktop.kyz-link-key", f"KYZ-{SERIAL_TEXT}", bytes.fromhex(LINK_KEY))
        cls.controller = Controller()
        cls.addClassCleanup(cls.controller.close)
        cls.functions = Functions()
        cls.addClassCleanup(cls.functions.close)
        # The fake BlueZ: the storage target lives in the BLE service's state.
        cls.stack = Stack()
        cls.addClassCleanup(cls.stack.close)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = cls.stack.info["system_bus"]
        os.environ["VELLMOR_TEST_SERIAL_PORTS"] = cls.controller.port

    def start_desktop(self):
        driver = start_webdriver(DESKTOP, "Vellmor")
        driver.set_script_timeout(60)
        wait_for("the page's state", lambda: driver.execute_script("return document.body.dataset.ready === 'true'"),
                 timeout=30)
        return driver

    def use_functions(self, driver):
        """The stand-in as the storage target: the first time through the Edge Server's confirmation."""
        origin = self.functions.origin
        target = {"timescaleApiUrl": origin, "supabaseUrl": origin + "/", "supabaseAnonKey": "e2e-anon-key"}
        driver.execute_script("""
            window.storageAnswer = null;
            window.vellmor.invoke('set_storage_target', arguments[0]).then(v => { window.storageAnswer = ['ok', v]; },
                                                                            e => { window.storageAnswer = ['error', e]; });""",
                              target)
        text = f"Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to {origin}?"

        def dialog():
            return find_window(lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                a, lambda d: d is not None and (d.name or "").startswith(text)) is not None)

        def answered_or_asked():
            return driver.execute_script("return window.storageAnswer") or dialog()
        first = wait_for("the storage target's answer or its confirmation", answered_or_asked, timeout=30)
        if not isinstance(first, list):
            press(first, "Connect")
        self.assertEqual(wait_for("the storage target's answer",
                                  lambda: driver.execute_script("return window.storageAnswer")), ["ok", None])

    def fill_target(self, driver):
        for field, value in (("wired-device-id", DEVICE_ID), ("wired-serial", SERIAL_TEXT)):
            element = driver.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)

    def click_and_read(self, driver, button, output):
        out = driver.find_element(By.ID, output)
        driver.execute_script("arguments[0].dataset.outcome = ''", out)
        driver.find_element(By.ID, button).click()
        wait_for(f"the answer in {output}", lambda: out.get_attribute("data-outcome") in ("ok", "error"), timeout=30)
        return out.get_attribute("data-outcome"), out.text

    def send(self, driver, kind, payload):
        Select(driver.find_element(By.ID, "wired-type")).select_by_visible_text(kind)
        box = driver.find_element(By.ID, "wired-payload")
        box.clear()
        box.send_keys(payload)
        return self.click_and_read(driver, "wired-send", "wired-command-outcome")

    def journal(self):
        return self.keyring.read("app.vellmor.desktop.kyz-pending-mutation", "active")

    def test_the_wired_section_survives_a_lost_answer_and_a_restart(self):
        driver = self.start_desktop()
        try:
            self.assertEqual(self.click_and_read(driver, "wired-list-ports", "wired-ports-outcome")[0], "ok")
            options = [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "wired-port")).options]
            self.assertIn(self.controller.port, options)
            Select(driver.find_element(By.ID, "wired-port")).select_by_value(self.controller.port)
            self.fill_target(driver)
            outcome, text = self.click_and_read(driver, "wired-connect", "wired-identity")
            self.assertEqual(outcome, "ok", text)
            identity = json.loads(text)
            self.assertEqual((identity["device_id"], identity["serial"], identity["dev_eui"]),
                             (DEVICE_ID, SERIAL_TEXT, "0011223344ABCDEF"))
            self.use_functions(driver)
            driver.find_element(By.ID, "access-token").send_keys("user-token")
            self.controller.command(cmd="next", action="swallow", op=0x10)
            started = time.monotonic()
            outcome, text = self.send(driver, "output_on", '{"ch": 1}')
            self.assertEqual((outcome, text), ("error", "invalid packet: USB-RS485 session invalid: reply ended "
                                                        "before its frame delimiter: timed out"))
            self.assertLess(time.monotonic() - started, 12)
            entry = json.loads(self.journal())
            token = entry["command_token"]
            self.assertEqual((entry["kind"], entry["device_id"], entry["command"]),
                             ("execution", DEVICE_ID, {"type": "output_on", "payload": {"ch": 1}}))
            self.assertEqual(self.controller.tokens(), [token, token])
            print("kept", screenshot("wired-after-lost-answer.png"), file=sys.stderr)
        finally:
            driver.quit()

        # A new application on the same keyring.
        driver = self.start_desktop()
        try:
            self.use_functions(driver)
            self.assertEqual(self.click_and_read(driver, "wired-list-ports", "wired-ports-outcome")[0], "ok")
            Select(driver.find_element(By.ID, "wired-port")).select_by_value(self.controller.port)
            self.fill_target(driver)
            driver.find_element(By.ID, "access-token").send_keys("user-token")
            self.assertEqual(self.send(driver, "output_off", '{"ch": 1}'), ("error", REFUSAL))
            outcome, text = self.send(driver, "output_on", '{"ch": 1}')
            self.assertEqual(outcome, "ok", text)
            self.assertEqual(json.loads(text)["commandToken"], token)
            self.assertEqual(self.controller.tokens(), [token, token, token])
            self.assertIsNone(self.journal())
            self.assertEqual({path for path, _ in self.functions.seen}, {"/functions/v1/kyz-native-authorize"})

            # Steady zeros instead of an answer end the read within the port's time-out, twice.
            self.controller.command(cmd="next", action="zeros", zeros_ms=4500, op=3)
            started = time.monotonic()
            outcome, text = self.click_and_read(driver, "wired-read-status", "wired-status")
            took = time.monotonic() - started
            self.assertEqual((outcome, text), ("error", "invalid packet: USB-RS485 session invalid: reply ended "
                                                        "before its frame delimiter: timed out"))
            self.assertLess(took, 6.5)
            outcome, text = self.click_and_read(driver, "wired-read-status", "wired-status")
            self.assertEqual(outcome, "ok", text)
            self.assertEqual(len(json.loads(text)["channels"]), 4)
            self.assertEqual(self.click_and_read(driver, "wired-disconnect", "wired-identity"), ("ok", "null"))
            print("kept", screenshot("wired-after-restart.png"), file=sys.stderr)
        finally:
            driver.quit()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
