"""The page's "Edge Server on this computer" section in vellmor-desktop's window: the status of a
local stack, then Start and Stop, which run docker compose in the compose folder, and the Cloud
enrollment's removal after its native confirmation. docker is the package's stand-in, first on
PATH, which records its calls; the stack's health route on port 3001 answers from what the stand-in's compose start and stop left. Then an install confirmed in its
dialog shows its steps as they come until compose up fails, and the administrator's initial
password comes from this session's keyring for a gateway stand-in that says it is unchanged.
The program runs from a folder of its own that also holds the release's templates and images:
it tells the installer its own folder, whatever VELLMOR_EDGE_RESOURCES said before it started.
Last, the remote install's first box, and backing out there."""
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
from wired_window_test import Keyring

DESKTOP = sys.argv[1]
STANDIN = os.environ["DOCKER_STANDIN"]
BIN = os.path.join(WORK, "bin")
DOCKER_DIR = os.path.join(WORK, "docker")
COMPOSE = os.path.join(DATA_DIR, "compose")
# The program's folder is its resource folder; a decoy stands where the environment points.
APP = os.path.join(WORK, "app")
DECOY = os.path.join(WORK, "decoy-resources")
TEMPLATE = "services: {}\n# the release's\n"
ADMIN = "admin@vellmor-edge.local"
SECRETS = ["JWT_SECRET", "DB_PASSWORD", "ANON_KEY", "SERVICE_ROLE_KEY", "REPORTING_API_KEY", "COMPOSE_PROFILES",
           "BACNET_VENDOR_ID", "REALTIME_DB_ENC_KEY", "CHIRPSTACK_ADMIN_PASSWORD", "EDGE_BIND",
           "MQTT_CHIRPSTACK_PASSWORD", "MQTT_GATEWAY_BRIDGE_PASSWORD", "MQTT_LORA_PASSWORD", "MQTT_MODBUS_PASSWORD",
           "MQTT_BACNET_PASSWORD"]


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


class Gateway(http.server.BaseHTTPRequestHandler):
    """The stack's auth route: one administrator who has not changed the initial password."""
    def do_GET(self):
        known = self.path.startswith("/auth/v1/admin/users") and self.headers.get("apikey") == "service-key"
        body = json.dumps({"users": [{"id": "00000000-0000-4000-8000-000000000001", "email": ADMIN,
                                      "user_metadata": {"must_change_password": True}}]}).encode()
        self.send_response(200 if known else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) if known else 0))
        self.end_headers()
        if known:
            self.wfile.write(body)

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
        cls.gateway = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
        threading.Thread(target=cls.gateway.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.gateway.server_close)
        cls.addClassCleanup(cls.gateway.shutdown)
        # The release's templates and images archive beside the program, as a release ships them.
        for folder, template in ((APP, TEMPLATE), (DECOY, "services: {}\n# the decoy's\n")):
            os.makedirs(os.path.join(folder, "compose"))
            os.makedirs(os.path.join(folder, "images"))
            for name, text in (("compose/docker-compose.yml", template),
                               ("compose/.env.template", "".join(f"{k}={{{{{k}}}}}\n" for k in SECRETS)),
                               ("images/edge-images.tar.gz", "images")):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(text)
        # The program finds its folder through /proc/self/exe, which a symbolic link would not move.
        cls.program = os.path.join(APP, os.path.basename(DESKTOP))
        try:
            os.link(DESKTOP, cls.program)
        except OSError:
            shutil.copy2(DESKTOP, cls.program)
        cls.keyring = Keyring()
        cls.addClassCleanup(cls.keyring.close)
        os.environ.update(XDG_DATA_HOME=DATA_HOME, DOCKER_STANDIN_DIR=DOCKER_DIR, VELLMOR_EDGE_RESOURCES=DECOY,
                          VELLMOR_EDGE_DIR=os.path.join(WORK, "no-packaged-edge"),
                          PATH=BIN + ":" + os.environ["PATH"])
        cls.driver = start_webdriver(cls.program, "Vellmor")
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

    def test_the_install_shows_its_steps_and_the_administrators_password(self):
        d = self.driver
        with open(os.path.join(DOCKER_DIR, "scenario.json"), "w", encoding="utf-8") as f:
            json.dump({"compose up": {"exit": 1, "stderr": "no space left on device"}}, f)
        d.find_element(By.ID, "edge-install-run").click()
        alert = wait_for("the install's confirmation", lambda: find_window(
            lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                a, lambda n: n is not None and (n.name or "").startswith("Vellmor will install")) is not None),
            timeout=60)
        press(alert, "Upgrade Edge Server")
        outcome = d.find_element(By.ID, "edge-install-outcome")
        wait_for("the install's answer", lambda: outcome.get_attribute("data-outcome") != "pending", timeout=90)
        self.assertEqual(outcome.text, "docker compose up failed: no space left on device")
        steps = [li.text for li in d.find_elements(By.CSS_SELECTOR, "#edge-install-steps li")]
        self.assertEqual(steps, ["1/9: Checking Docker and Compose...", "2/9: Starting Docker runtime...",
                                 "3/9: Preparing security keys...", "4/9: Preparing services...",
                                 "5/9: Loading Edge Server images...", "6/9: Starting services..."])
        self.assertTrue(d.find_element(By.ID, "edge-install-run").is_enabled())
        # The templates and the images came from the program's own folder.
        with open(os.path.join(DATA_HOME, "vellmor-edge", "compose", "docker-compose.yml"), encoding="utf-8") as f:
            self.assertEqual(f.read(), TEMPLATE)
        self.assertIn(["load", "-i", os.path.join(APP, "images", "edge-images.tar.gz")],
                      [c["argv"][1:] for c in calls()])

        port = self.gateway.server_address[1]
        with open(os.path.join(COMPOSE, ".env"), "w", encoding="utf-8") as f:
            f.write(f"ANON_KEY=key\nSERVICE_ROLE_KEY=service-key\nKONG_HTTP_PORT={port}\n")
        self.keyring.store("app.vellmor.desktop.edge-admin-password", COMPOSE, b"initial-Pw-2345")
        d.find_element(By.ID, "edge-admin-show").click()
        wait_for("the password", lambda: self.text("edge-admin-password") == "initial-Pw-2345", timeout=30)
        self.assertEqual(self.text("edge-admin-email"), ADMIN)
        self.assertEqual(self.text("edge-admin-outcome"), "Change it at the first sign-in")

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
