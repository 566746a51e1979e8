"""vellmor-desktop in its window, driven through WebKitWebDriver as the page's user would: the
page pulls its state once loaded, and its console reaches the command table."""
import os
import sys
import time
import unittest

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

from probe_common import WORK, wait_for

DESKTOP = sys.argv[1]


def start_session(*args):
    """The program under WebDriver, its window shown; the session and the seconds from start to
    the page's first answered command (its own pull of the BLE status)."""
    options = Options()
    options.binary_location = DESKTOP
    options.add_argument("--automation")
    for arg in args:
        options.add_argument(arg)
    options.set_capability("browserName", "Vellmor")
    started = time.monotonic()
    driver = webdriver.WebKitGTK(executable_path="WebKitWebDriver", options=options)
    driver.set_script_timeout(30)
    wait_for("the page's state", lambda: driver.execute_script("return document.body.dataset.ready === 'true'"),
             timeout=30)
    return driver, time.monotonic() - started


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
    wait_for(f"the console's answer to {command}",
             lambda: output.get_attribute("data-outcome") in ("ok", "error"))
    return output.get_attribute("data-outcome"), output.text


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ.update(XDG_DATA_HOME=os.path.join(WORK, "data"))
        cls.driver, took = start_session()
        cls.addClassCleanup(cls.driver.quit)
        print(f"start to first answer: {took:.2f} s", file=sys.stderr)

    def test_the_page_pulls_the_idle_status_when_loaded(self):
        self.assertEqual(self.driver.find_element(By.ID, "ble-status").text, "idle")
        self.assertEqual(invoke(self.driver, "get_ble_status", {}), ["ok", {"status": "idle", "syncing_serial": None}])
        self.assertEqual(self.driver.execute_script("return [origin, document.title]"),
                         ["vellmor://localhost", "Vellmor"])

    def test_the_console_shows_answers_and_error_sentences_as_they_stand(self):
        cases = [
            ("get_ble_status", "{}", "ok", '{\n  "status": "idle",\n  "syncing_serial": null\n}'),
            ("get_discovered_devices", "{}", "ok", "[]"),
            # Not in the table, or in it without a handler in this build: the shell's own refusal.
            ("Get_Ble_Status", "{}", "error", "unknown command: Get_Ble_Status"),
            ("ble_verify_device", '{"serialNumber": 1}', "error", "unknown command: ble_verify_device"),
            ("ble_sync_device", '{"serialNumber": "12"}', "error",
             "invalid args `serialNumber` for command `ble_sync_device`: invalid type: string \"12\", expected u32"),
            ("read_edge_config", "{}", "error",
             "Failed to read edge config at "
             f"{os.path.join(WORK, 'data', 'app.vellmor.desktop', 'compose', '.env')}: No such file or directory"),
        ]
        for command, args, outcome, text in cases:
            with self.subTest(command):
                self.assertEqual(run_in_console(self.driver, command, args), (outcome, text))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
