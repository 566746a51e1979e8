"""vellmor-desktop with crash reporting on, in its window: VELLMOR_SENTRY_DSN names the crash-report
service's stand-in (packages/platform/crash-report/testing/recorder.py) while the service's own
variables say otherwise; a sync from the page of a sensor that refuses every connection reaches it
as the warning "BLE connection failed: ..." with our release and environment."""
import json
import os
import stat
import subprocess
import sys
import threading
import unittest

from selenium.webdriver.common.by import By

from desktop_common import DATA_DIR, GATEWAY_PORT, Gateway, Stack
from page_test import install_opener_recorder
from probe_common import start_webdriver, wait_for
from tray_dialog_test import press
import window_test

DESKTOP = sys.argv[1]
PLAIN_SENSOR = "AA:00:00:00:00:52"


class Recorder:
    """recorder.py on a loopback port, each request it got one JSON line on its output."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", os.environ["CRASH_RECORDER"]], stdout=subprocess.PIPE,
                                        text=True)
        ready = self.process.stdout.readline()
        if not ready.startswith("READY "):
            raise AssertionError(f"the recorder did not start: {ready!r}")
        self.port = int(ready.split()[1])
        self.requests = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.requests.append(json.loads(line))

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)
        self.process.stdout.close()


def envelope_event(body):
    """The event, the third line of an envelope."""
    return json.loads(body.split("\n")[2])


class CrashReportTest(unittest.TestCase):
    # The window test's steps, borrowed: approving the Edge Server and a confirmed sync from the page.
    events = window_test.WindowTest.events
    start_invoke = window_test.WindowTest.start_invoke
    edge_dialog = window_test.WindowTest.edge_dialog
    sync_from_the_page = window_test.WindowTest.sync_from_the_page

    @classmethod
    def setUpClass(cls):
        install_opener_recorder()
        cls.stack = Stack()
        cls.addClassCleanup(cls.stack.close)
        cls.gateway = Gateway(cls.stack.info["api_url"], cls.stack.info["api_key"])
        cls.addClassCleanup(cls.gateway.close)
        cls.recorder = Recorder()
        cls.addClassCleanup(cls.recorder.close)
        os.environ.update(DBUS_SYSTEM_BUS_ADDRESS=cls.stack.info["system_bus"],
                          VELLMOR_SENTRY_DSN=f"http://e2e-public-key@127.0.0.1:{cls.recorder.port}/3",
                          SENTRY_DSN="http://other-key@127.0.0.1:1/9", SENTRY_ENVIRONMENT="staging",
                          SENTRY_RELEASE="0.0.1")
        cls.driver = start_webdriver(DESKTOP, "Vellmor")
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_script_timeout(60)
        wait_for("the page's state", lambda: cls.driver.execute_script("return document.body.dataset.ready === 'true'"),
                 timeout=30)
        cls.driver.execute_script("""
            window.testEvents = [];
            for (const name of arguments[0]) window.vellmor.listen(name, (payload) => window.testEvents.push({name, payload}));
        """, window_test.EVENTS)

    def test_a_failed_connection_reaches_the_service_as_a_warning_with_our_release_and_environment(self):
        origin = f"http://localhost:{GATEWAY_PORT}"
        answered = self.start_invoke("set_storage_target", {"timescaleApiUrl": origin, "supabaseUrl": origin + "/",
                                                            "supabaseAnonKey": "e2e-anon-key"})
        press(wait_for("the Edge Server's confirmation", lambda: self.edge_dialog(origin), timeout=30),
                          "Connect")
        self.assertEqual(wait_for("the storage target's answer", answered), ["ok", None])
        self.stack.request({"fake": {"op": "set", "address": PLAIN_SENSOR, "key": "connect", "value": "refuse"}})

        serial = self.stack.info["sensors"][1]
        self.driver.find_element(By.ID, "refresh").click()
        wait_for("the sensor on the page", lambda: self.driver.find_elements(
            By.CSS_SELECTOR, f'#sensors li[data-serial="{serial}"] button.sync'), timeout=30)
        got = self.sync_from_the_page(serial)
        self.assertEqual(got[-1]["name"], "sync-failed")
        error = got[-1]["payload"]["error"]
        self.assertTrue(error.startswith("connection failed: "), error)

        wait_for("the crash report", lambda: self.recorder.requests, timeout=30)
        requests = self.recorder.requests
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["path"], "/api/3/envelope/")
        self.assertIn("sentry_key=e2e-public-key", requests[0]["headers"]["x-sentry-auth"])
        event = envelope_event(requests[0]["body"])
        self.assertEqual(event["level"], "warning")
        self.assertEqual(event["message"]["formatted"], "BLE " + error)
        self.assertEqual((event["release"], event["environment"]), ("5.5.2", "production"))
        # Where a fatal signal would leave its record for the next start.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(DATA_DIR, "crash-reports")).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
