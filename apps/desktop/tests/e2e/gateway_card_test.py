"""vellmor-desktop preparing a gateway SD card from its page: the pinned image served over HTTPS
by Python's server under a test CA (bind-mounted over the system's bundle in the program's own
mount namespace), verified and cached; the card, a 64 MiB file on a loop device, listed through
the lsblk stand-in; written with reset pin 17 after the native confirmation, its progress on
"gateway-sd-progress", its settings on the boot partition and ejected; then, repartitioned, refused
by its fingerprint."""
import gzip
import hashlib
import json
import os
import subprocess
import sys
import unittest

import pyatspi
from selenium.webdriver.common.by import By

from probe_common import WORK, start_webdriver, wait_for
from tray_dialog_test import find_window, press

DESKTOP = sys.argv[1]
CARD_TOOLS = os.environ["CARD_TOOLS"]
IMAGE_SERVER = os.environ["IMAGE_SERVER"]
HOST = os.path.join(WORK, "host")
FILE_NAME = "vellmor-gateway-os-5.3.11-raspberrypi4.wic.gz"
BOOT = (2048 * 512, (2048 + 32768) * 512)


def sh(command):
    return subprocess.run(command, shell=True, check=True, capture_output=True, text=True, timeout=120).stdout.strip()


class GatewayCardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(HOST)
        sh(f"cd {HOST} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
           "-subj /CN=test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
           "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=release -keyout key.pem "
           "-out req.pem 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1' > ext.cnf && "
           "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
           "-out cert.pem 2>/dev/null")
        # The image: an MBR with a FAT-typed boot partition holding ext4 (no VFAT in this kernel), noise after it.
        raw = os.path.join(WORK, "image.raw")
        sh(f"truncate -s 40M {raw} && printf 'label: dos\\nstart=2048, size=32768, type=c\\nstart=34816, type=83\\n' "
           f"| sfdisk -q {raw} && mkfs.ext4 -q -F -E offset=1048576 {raw} 16M && "
           f"head -c 5M /dev/urandom | dd of={raw} bs=512 seek=34816 conv=notrunc status=none && "
           f"truncate -s $((40 * 1024 * 1024 - 100)) {raw}")
        with open(raw, "rb") as f:
            cls.raw = f.read()
        with open(os.path.join(HOST, "image"), "wb") as f:
            f.write(gzip.compress(cls.raw[:20 << 20], 1) + gzip.compress(cls.raw[20 << 20:], 1))
        with open(os.path.join(HOST, "image"), "rb") as f:
            served = f.read()
        cls.server = subprocess.Popen(["/usr/bin/python3", IMAGE_SERVER, HOST, os.path.join(HOST, "cert.pem"),
                                       os.path.join(HOST, "key.pem")])
        cls.addClassCleanup(cls.server.wait, 10)
        cls.addClassCleanup(cls.server.terminate)
        port = wait_for("the release host", lambda: os.path.exists(os.path.join(HOST, "port")) and
                        open(os.path.join(HOST, "port")).read())

        card_file = os.path.join(WORK, "card")
        sh(f"truncate -s 64M {card_file}")
        cls.card = sh(f"losetup -f --show {card_file}")
        cls.addClassCleanup(lambda: subprocess.run(
            f"grep -o '^{cls.card}[^ ]*' /proc/mounts | xargs -r -n1 umount -l; partx -d {cls.card}; "
            f"losetup -d {cls.card}", shell=True, timeout=60))
        os.makedirs(os.path.join(WORK, "media"))
        bundle = os.path.join(HOST, "bundle.pem")
        sh(f"cat /etc/ssl/certs/ca-certificates.crt {HOST}/ca.pem > {bundle}")
        # The program in a mount namespace of its own whose system bundle also trusts the test CA.
        program = os.path.join(WORK, "vellmor-desktop-with-test-ca")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                    f"'mount --bind {bundle} /etc/ssl/certs/ca-certificates.crt && exec \"$0\" \"$@\"' "
                    f"'{DESKTOP}' \"$@\"\n")
        os.chmod(program, 0o755)
        os.environ.update(
            PATH=f"{CARD_TOOLS}:{os.environ['PATH']}", VELLMOR_TEST_CARD=cls.card,
            VELLMOR_TEST_MEDIA=os.path.join(WORK, "media"), VELLMOR_TEST_TOOL_LOG=os.path.join(WORK, "tools.log"),
            XDG_CACHE_HOME=os.path.join(WORK, "cache"), XDG_DATA_HOME=os.path.join(WORK, "data"),
            VELLMOR_TEST_GATEWAY_IMAGE_URL=f"https://127.0.0.1:{port}/image",
            VELLMOR_TEST_GATEWAY_IMAGE_SHA256=hashlib.sha256(served).hexdigest(),
            VELLMOR_TEST_GATEWAY_IMAGE_SIZE=str(len(served)))
        cls.driver = start_webdriver(program, "Vellmor")
        cls.driver.set_script_timeout(120)
        cls.addClassCleanup(cls.driver.quit)

    def outcome(self, line_id, outcomes, timeout=120):
        line = self.driver.find_element(By.ID, line_id)
        wait_for(f"the outcome in {line_id}", lambda: line.get_attribute("data-outcome") in outcomes, timeout=timeout)
        return line.get_attribute("data-outcome"), line.text

    def test_a_card_from_the_page(self):
        d = self.driver
        d.execute_script("window.sdEvents = []; window.vellmor.listen('gateway-sd-progress', e => sdEvents.push(e));")
        d.find_element(By.ID, "gateway-image-ensure").click()
        self.assertEqual(self.outcome("gateway-image-outcome", ("ok", "error")),
                         ("ok", "Vellmor Gateway OS 5.3.11 is ready."))
        cached = os.path.join(WORK, "cache", "app.vellmor.desktop", "gateway-os", FILE_NAME)
        self.assertEqual(d.find_element(By.ID, "gateway-image-path").get_attribute("value"), cached)

        d.find_element(By.ID, "gateway-disks-refresh").click()
        option = f'#gateway-disks option[value="{self.card}"]'
        wait_for("the card in the disk list", lambda: d.find_elements(By.CSS_SELECTOR, option))
        d.find_element(By.ID, "gateway-eui").send_keys("0016c001ff1a2b3c")
        d.find_element(By.ID, "gateway-reset-pin").send_keys("17")
        d.find_element(By.ID, "gateway-flash").click()
        text = f"Erase Test Card Reader, 0.1 GB at {self.card} and write Vellmor Gateway OS to it?"
        alert = wait_for("the erasure's confirmation", lambda: find_window(
            lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                a, lambda n: n is not None and (n.name or "").startswith(text)) is not None), timeout=60)
        press(alert, "Erase and Write")
        padded = (len(self.raw) + 511) // 512 * 512
        self.assertEqual(self.outcome("gateway-sd-outcome", ("ok", "error")),
                         ("ok", f"Written {padded} bytes to {self.card} for gateway 0016c001ff1a2b3c; "
                                "the card can be removed."))
        phases = []
        for event in d.execute_script("return window.sdEvents"):
            if not phases or phases[-1] != event["phase"]:
                phases.append(event["phase"])
        self.assertEqual(phases, ["unmounting", "writing", "syncing", "mounting", "config", "ejecting", "done"])

        with open(self.card, "rb") as f:
            written = f.read(padded)
        self.assertEqual(written[:BOOT[0]], self.raw[:BOOT[0]])
        self.assertEqual(written[BOOT[1]:len(self.raw)], self.raw[BOOT[1]:])
        self.assertEqual(written[len(self.raw):], bytes(padded - len(self.raw)))
        check = os.path.join(WORK, "check")
        os.makedirs(check)
        sh(f"mount {self.card}p1 {check}")
        try:
            with open(os.path.join(check, "vellmor-gateway.json")) as f:
                self.assertEqual(f.read(), json.dumps({"concentrator": {"resetPin": 17}, "gatewayEui": "0016c001ff1a2b3c",
                                                       "target": {"kind": "edge"}, "version": 1},
                                                      separators=(",", ":"), sort_keys=True))
        finally:
            sh(f"umount {check}")
        self.assertIn(f"udisksctl power-off -b {self.card} --no-user-interaction", open(os.environ["VELLMOR_TEST_TOOL_LOG"]).read())

        # Another card in the reader, listed before the swap: refused before any dialog.
        d.find_element(By.ID, "gateway-disks-refresh").click()
        wait_for("the card in the disk list", lambda: d.find_elements(By.CSS_SELECTOR, option))
        sh(f"printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q {self.card} && partx -d {self.card}; "
           f"partx -a {self.card}")
        d.find_element(By.ID, "gateway-flash").click()
        self.assertEqual(self.outcome("gateway-sd-outcome", ("ok", "error")),
                         ("error", f"{self.card} changed after you confirmed it. Nothing was written. "
                                   "Refresh the list, then try again."))
        with open(os.path.join(HOST, "requests.log")) as f:
            self.assertEqual(f.read().splitlines(), ["/image"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
