"""vellmor-desktop updating itself from a loopback release host (Python's http.server) with
packages signed by minisign. The program runs from a copy in the test's folder: the page's check
shows the newer version; a package whose signature does not verify, or whose signature names an
older version than the document does, leaves the copy as it was; the signed package replaces the
copy with exactly its bytes; the restart then runs the installed file in the same process, after
the old instance has given up its single-instance name."""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import unittest

from selenium.webdriver.common.by import By

from desktop_common import screenshot
from probe_common import WORK, start_webdriver, wait_for

DESKTOP = sys.argv[1]
APP_DIR = os.path.join(WORK, "app")
COPY = os.path.join(APP_DIR, "vellmor-desktop")
KEYS = os.path.join(WORK, "keys")
WWW = os.path.join(WORK, "www")
PACKAGE = os.path.join(WWW, "pkg", "vellmor-desktop-5.6.0")
MARK = os.path.join(WORK, "relaunched")
PLATFORM = "linux-x86_64"

# The new release: it records how it was started and whether the old instance's name was still
# taken on the session bus when it began.
NEW_PROGRAM = f"""#!/bin/sh
owner=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \\
  org.freedesktop.DBus.NameHasOwner string:app.vellmor.desktop)
printf '%s\\n' "$owner" "$0" "$@" > {MARK}
""".encode()


def minisign(*args):
    subprocess.run(["/usr/bin/minisign", *args], check=True, capture_output=True, timeout=30)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


class UpdaterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(APP_DIR, mode=0o700)
        shutil.copy2(DESKTOP, COPY)
        os.makedirs(KEYS)
        for name in ("release", "stranger"):
            minisign("-G", "-W", "-p", os.path.join(KEYS, f"{name}.pub"), "-s", os.path.join(KEYS, f"{name}.key"))
        os.makedirs(os.path.dirname(PACKAGE))
        os.makedirs(os.path.join(WWW, "download", "desktop"))
        with open(PACKAGE, "wb") as f:
            f.write(NEW_PROGRAM)

        port = free_port()
        cls.requests = open(os.path.join(WORK, "release-host.log"), "w+")
        cls.host = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                     "--directory", WWW], stdout=cls.requests, stderr=subprocess.STDOUT)
        cls.addClassCleanup(cls.requests.close)
        cls.addClassCleanup(cls.host.wait, 10)
        cls.addClassCleanup(cls.host.terminate)
        cls.origin = f"http://127.0.0.1:{port}"
        wait_for("the release host", lambda: accepts(port))

        data = os.path.join(WORK, "data")
        os.makedirs(data)
        os.environ.update(XDG_DATA_HOME=data, VELLMOR_TEST_RELEASE_HOST=cls.origin,
                          VELLMOR_TEST_UPDATER_PUBKEY=base64.b64encode(read(os.path.join(KEYS, "release.pub"))).decode())
        cls.driver = start_webdriver(COPY, "Vellmor")
        cls.driver.set_script_timeout(60)
        cls.restarted = False
        # After the restart no session is left to end, only the driver.
        cls.addClassCleanup(lambda: cls.driver.service.stop() if cls.restarted else cls.driver.quit())

    def publish(self, signer, version="5.6.0", signed_as="5.6.0"):
        """latest.json for `version` with the package's signature by `signer`, which names the
        package's version as `signed_as`."""
        signature = os.path.join(KEYS, f"package.{signer}.minisig")
        minisign("-S", "-s", os.path.join(KEYS, f"{signer}.key"), "-m", PACKAGE, "-x", signature,
                 "-t", f"vellmor-desktop {signed_as}")
        document = {"version": version, "notes": "Faster sync.", "pub_date": "2026-12-01T10:00:00Z",
                    "platforms": {PLATFORM: {"signature": base64.b64encode(read(signature)).decode(),
                                             "url": f"{self.origin}/pkg/vellmor-desktop-5.6.0"}}}
        with open(os.path.join(WWW, "download", "desktop", "latest.json"), "w") as f:
            json.dump(document, f)

    def click_and_wait(self, button, outcomes):
        self.driver.find_element(By.ID, button).click()
        line = self.driver.find_element(By.ID, "update-outcome")
        wait_for(f"the outcome of {button}", lambda: line.get_attribute("data-outcome") in outcomes, timeout=60)
        return line.get_attribute("data-outcome"), line.text

    def invoke(self, name):
        return self.driver.execute_async_script(
            "const done = arguments[1];"
            "window.vellmor.invoke(arguments[0], {}).then(v => done(['ok', v]), e => done(['error', e]));", name)

    def test_check_install_and_restart_from_the_page(self):
        original = os.stat(COPY)
        self.assertEqual(self.invoke("updater:restart"), ["error", "no update has been installed"])

        # Signed, but not by the configured key: refused, the copy as it was.
        self.publish("stranger")
        self.assertEqual(self.click_and_wait("update-check", ("available", "current", "error")),
                         ("available", "Version 5.6.0 is available (this is 5.5.2)."))
        self.assertEqual(self.driver.find_element(By.ID, "update-notes").text, "Faster sync.")
        outcome, text = self.click_and_wait("update-install", ("installed", "error"))
        self.assertEqual(outcome, "error")
        self.assertTrue(text.startswith("the update package's signature is not valid: the signature was made with key "),
                        text)
        after = os.stat(COPY)
        self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns), (original.st_ino, original.st_size,
                                                                            original.st_mtime_ns))

        # An old release of ours, genuinely signed, relabelled newer in the unsigned document:
        # refused on its signed version before it is downloaded.
        self.publish("release", version="9.9.9", signed_as="5.4.0")
        self.assertEqual(self.click_and_wait("update-check", ("available", "current", "error")),
                         ("available", "Version 9.9.9 is available (this is 5.5.2)."))
        self.assertEqual(self.click_and_wait("update-install", ("installed", "error")),
                         ("error", "the update package is signed as version 5.4.0, not newer than the running "
                                   "version 5.5.2, and is refused"))
        after = os.stat(COPY)
        self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns), (original.st_ino, original.st_size,
                                                                            original.st_mtime_ns))

        self.publish("release")
        self.assertEqual(self.click_and_wait("update-check", ("available", "current", "error"))[0], "available")
        self.assertEqual(self.click_and_wait("update-install", ("installed", "error")),
                         ("installed", "Version 5.6.0 was installed. Restart Vellmor to use it."))
        screenshot("updater-installed.png")
        self.assertEqual(read(COPY), NEW_PROGRAM)
        self.assertEqual(os.stat(COPY).st_mode & 0o7777, original.st_mode & 0o7777)
        self.assertEqual(os.listdir(APP_DIR), ["vellmor-desktop"])
        self.requests.seek(0)
        log = self.requests.read()
        # Only the package that is installed was downloaded: the stranger's signature and the old
        # release's signed version were refused from the document's signature alone.
        self.assertEqual(log.count("GET /pkg/vellmor-desktop-5.6.0 "), 1, log)

        restart = self.driver.find_element(By.ID, "update-restart")
        self.assertTrue(restart.is_displayed())
        # Clicked from a timer of the page's: the program goes away under the click, and WebDriver
        # would report that as the click's failure.
        type(self).restarted = True
        self.driver.execute_script("setTimeout(() => document.getElementById('update-restart').click(), 0)")
        lines = wait_for("the installed program's start", lambda: os.path.exists(MARK) and
                         (lambda t: t.splitlines() if t.endswith("\n") else None)(open(MARK).read()), timeout=60)
        self.assertEqual(lines[0].split(), ["boolean", "false"])
        self.assertEqual(lines[1], COPY)
        self.assertIn("--automation", lines[2:])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
