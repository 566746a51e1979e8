"""The page's "Edge Server on this computer" section in vellmor-desktop's window: the status of a
local stack, then Start and Stop, which run docker compose in the compose folder, and the Cloud
enrollment's removal after its native confirmation, and the remote install's first box. docker is the
package's stand-in, first on PATH, which records its calls; the stack's health route on port 3001
answers from what the stand-in's compose start and stop left."""
import http.server
import json
import os
import shutil
import sys
import threading
import unittest

import pyatspi
from selenium.webdriver.common.by import By

from desktop_common import DATA_DIR, DATA_HOME, GATEWAY_PORT
from probe_common import WORK, start_webdriver, wait_for
from tray_dialog_test import find_window, press

DESKTOP = sys.argv[1]
STANDIN = os.environ["DOCKER_STANDIN"]
BIN = os.path.join(WORK, "bin")
DOCKER_DIR = os.path.join(WORK, "docker")
COMPOSE = os.path.join(DATA_DIR, "compose")


def stack_state():
    try:
        with open(os.path.join(DOCKER_DIR, "state"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_if_there(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def calls():
    with open(os.path.join(DOCKER_DIR, "calls.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/health" and stack_state() == "running" else 503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class EdgeStackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(BIN)
        os.makedirs(DOCKER_DIR)
        shutil.copy(STANDIN, os.path.join(BIN, "docker"))
        os.chmod(os.path.join(BIN, "docker"), 0o755)
        os.makedirs(COMPOSE, mode=0o700)
        for name, text in (("docker-compose.yml", "services: {}\n"), (".env", "ANON_KEY=key\n")):
            with open(os.path.join(COMPOSE, name), "w", encoding="utf-8") as f:
                f.write(text)
        cls.health = http.server.ThreadingHTTPServer(("127.0.0.1", GATEWAY_PORT), Health)
        threading.Thread(target=cls.health.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.health.server_close)
        cls.addClassCleanup(cls.health.shutdown)
        os.environ.update(XDG_DATA_HOME=DATA_HOME, DOCKER_STANDIN_DIR=DOCKER_DIR,
                          VELLMOR_EDGE_DIR=os.path.join(WORK, "no-packaged-edge"),
                          PATH=BIN + ":" + os.environ["PATH"])
        cls.driver = start_webdriver(DESKTOP, "Vellmor")
        cls.addClassCleanup(cls.driver.quit)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def wait_detail(self, detail):
        wait_for(f"detail {detail!r}", lambda: self.text("edge-stack-detail") == detail, timeout=30)

    def test_status_start_and_stop(self):
        self.wait_detail("Local Edge services are installed but stopped")
        self.assertEqual(self.text("edge-stack-installed"), "yes")
        self.assertEqual(self.text("edge-stack-compose-dir"), COMPOSE)
        stop = self.driver.find_element(By.ID, "edge-stack-stop")
        self.assertFalse(stop.is_enabled())

        self.driver.find_element(By.ID, "edge-stack-start").click()
        self.wait_detail("Local database, API, Modbus, and LoRa services are running")
        self.assertEqual(self.text("edge-stack-running"), "yes")
        last = calls()[-1]
        self.assertEqual(last["argv"][1:], ["compose", "-p", "vellmor-edge", "start"])
        self.assertEqual(last["cwd"], COMPOSE)
        self.assertTrue(last["env"]["PATH"].startswith("/usr/local/bin:/usr/bin:/snap/bin:" + BIN))

        wait_for("the stop button", stop.is_enabled)
        stop.click()
        self.wait_detail("Local Edge services are installed but stopped")
        self.assertEqual(calls()[-1]["argv"][1:], ["compose", "-p", "vellmor-edge", "stop"])

        # A failed start shows the child's error beside the status it leaves.
        with open(os.path.join(DOCKER_DIR, "scenario.json"), "w", encoding="utf-8") as f:
            json.dump({"compose start": {"exit": 1, "stderr": "no such service: api"}}, f)
        self.driver.find_element(By.ID, "edge-stack-start").click()
        wait_for("the start failure",
                 lambda: self.text("edge-stack-outcome") == "docker compose start failed: no such service: api")
        self.assertEqual(self.text("edge-stack-detail"), "Local Edge services are installed but stopped")

    def test_the_cloud_enrollment_goes_only_once_confirmed(self):
        # Cloud on and no credential: a confirmed removal turns it off and sends nothing.
        config = os.path.join(DATA_DIR, "config.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("# forwarding on\n[cloud]\nenabled = true\n")
        outcome = self.driver.find_element(By.ID, "edge-cloud-remove-outcome")
        question = "Revoke this computer's Cloud installation credential?"
        for choice, expected in (("Cancel", ("error", "Cloud enrollment removal was cancelled")),
                                 ("Revoke Enrollment", ("ok", "Cloud installation credential was revoked"))):
            self.driver.find_element(By.ID, "edge-cloud-remove").click()
            alert = wait_for("the removal's confirmation", lambda: find_window(
                lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                    a, lambda n: n is not None and (n.name or "").startswith(question)) is not None), timeout=60)
            press(alert, choice)
            wait_for(f"the outcome {expected!r}", lambda: (outcome.get_attribute("data-outcome"), outcome.text) == expected,
                     timeout=30)
            if choice == "Cancel":
                with open(config, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "# forwarding on\n[cloud]\nenabled = true\n")
        with open(config, encoding="utf-8") as f:
            self.assertEqual(f.read(), "[cloud]\nenabled = false\n")
        self.assertEqual(self.text("edge-stack-detail"), "Cloud installation credential was revoked")

    def test_the_remote_install_asks_for_the_host_first_and_backing_out_changes_nothing(self):
        config = os.path.join(DATA_DIR, "config.toml")
        before = read_if_there(config)
        self.driver.find_element(By.ID, "edge-remote-install-run").click()
        box = wait_for("the host box", lambda: find_window(
            lambda a: pyatspi.findDescendant(a, lambda n: n is not None and n.name == "Linux SSH Host:") is not None),
            timeout=60)
        press(box, "Cancel")
        outcome = self.driver.find_element(By.ID, "edge-remote-install-outcome")
        wait_for("the cancelled outcome", lambda: (outcome.get_attribute("data-outcome"), outcome.text) ==
                 ("error", "Remote Edge installation was cancelled"), timeout=30)
        self.assertTrue(self.driver.find_element(By.ID, "edge-remote-install-run").is_enabled())
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#edge-remote-install-steps li"), [])
        self.assertFalse(os.path.exists(os.path.join(DATA_DIR, "ssh")))
        self.assertEqual(read_if_there(config), before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
