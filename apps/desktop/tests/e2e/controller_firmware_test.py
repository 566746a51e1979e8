"""vellmor-desktop's controller firmware update section driven through the real window: the image is
picked in GTK's own file chooser (answered with xdotool, as an installer types a path), sent over
USB-RS485 to the controller simulator on a pseudo-terminal after the native confirmation, and the
page shows the progress and the outcome while the simulator stages the image."""
import json
import os
import subprocess
import sys
import time
import unittest
import zlib

import pyatspi
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from desktop_common import screenshot
from probe_common import WORK, wait_for
from tray_dialog_test import find_window, press
import wired_window_test as wired
from wired_window_test import DEVICE_ID, SERIAL_TEXT

GBL_MAGIC = (0x03A617EB).to_bytes(4, "little")
PICKER_TITLE = "Select controller firmware image"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True, timeout=30).stdout


def picker_open():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{PICKER_TITLE}$"],
                          capture_output=True, timeout=30).returncode == 0


class ControllerFirmwareTest(unittest.TestCase):
    # The wired section's keyring, simulator, functions stand-in and fake BlueZ, its start of the
    # program and its storage target (imported as a module, so that its own test does not run here).
    setUpClass = classmethod(wired.WiredWindowTest.setUpClass.__func__)
    start_desktop = wired.WiredWindowTest.start_desktop
    use_functions = wired.WiredWindowTest.use_functions

    def pick_in_file_chooser(self, driver, path):
        # Clicked from script, the button keeps no focus: a Return that reaches the page after the
        # chooser closed cannot open it again.
        driver.execute_script("document.getElementById('ota-pick').click()")
        dialog = wait_for("the file chooser", lambda: find_window(
            lambda a: a.name == PICKER_TITLE and a.getState().contains(pyatspi.STATE_SHOWING)), timeout=30)
        window = xdotool("search", "--sync", "--onlyvisible", "--name", f"^{PICKER_TITLE}$").split()[0]
        # Keys go through XTEST to the focused window: GTK ignores events sent to a window, and
        # drops keys that come before the chooser's location entry is shown.
        xdotool("windowfocus", "--sync", window)

        def location():
            xdotool("key", "ctrl+l")
            time.sleep(0.2)
            return pyatspi.findDescendant(dialog, lambda a: a is not None and a.getRole() == pyatspi.ROLE_TEXT and
                                          a.getState().contains(pyatspi.STATE_SHOWING))
        entry = wait_for("the chooser's location entry", location, timeout=30)
        # The path is put in whole: typed key by key on a loaded machine, the entry's completion can
        # take keys while it lists a folder.
        entry.queryEditableText().setTextContents(path)
        wait_for("the path in the entry", lambda: entry.queryText().getText(0, -1) == path, timeout=30)
        # The chooser ignores Return until it has read the typed folder: again while it is open.
        for _ in range(15):
            xdotool("key", "Return")
            deadline = time.monotonic() + 2
            while picker_open() and time.monotonic() < deadline:
                time.sleep(0.1)
            if not picker_open():
                break
        field = driver.find_element(By.ID, "ota-image-path")
        wait_for("the picked image in the page", lambda: field.get_attribute("value") == path, timeout=30)

    def confirm(self, text_start, button):
        def dialog():
            return find_window(lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                a, lambda d: d is not None and (d.name or "").startswith(text_start)) is not None)
        press(wait_for("the update's confirmation", dialog, timeout=30), button)

    def test_an_image_picked_in_the_page_reaches_the_controller_byte_for_byte(self):
        folder = os.path.join(WORK, "firmware folder")
        os.makedirs(folder, exist_ok=True)
        image = GBL_MAGIC + os.urandom(5000 - len(GBL_MAGIC))
        image_path = os.path.join(folder, "kyz controller.gbl")
        signature = os.urandom(64)
        with open(image_path, "wb") as out:
            out.write(image)
        with open(image_path + ".sig", "wb") as out:
            out.write(signature)
        staged_path = os.path.join(WORK, "staged.gbl")
        self.controller.command(cmd="set", ota_image_path=staged_path)

        driver = self.start_desktop()
        try:
            self.use_functions(driver)
            driver.find_element(By.ID, "access-token").send_keys("user-token")
            # Every firmware event the page receives, in order, beside what the section shows.
            driver.execute_script("""
                window.otaEvents = [];
                for (const name of ['kyz-ota-progress', 'kyz-ota-complete', 'kyz-ota-failed'])
                  window.vellmor.listen(name, (payload) => window.otaEvents.push([name, payload]));""")
            self.assertTrue(driver.find_element(By.ID, "ota-start").get_attribute("disabled"))
            self.pick_in_file_chooser(driver, image_path)
            self.assertIsNone(driver.find_element(By.ID, "ota-start").get_attribute("disabled"))

            driver.find_element(By.ID, "ota-list-ports").click()
            wait_for("the ports", lambda: self.controller.port in [
                o.get_attribute("value") for o in Select(driver.find_element(By.ID, "ota-port")).options], timeout=30)
            Select(driver.find_element(By.ID, "ota-port")).select_by_value(self.controller.port)
            for field, value in (("ota-device-id", DEVICE_ID), ("ota-serial", SERIAL_TEXT), ("ota-image-id", "7")):
                element = driver.find_element(By.ID, field)
                element.clear()
                element.send_keys(value)
            self.assertTrue(driver.find_element(By.ID, "ota-usb-fields").is_displayed())

            driver.find_element(By.ID, "ota-start").click()
            self.confirm(f"Desktop will stream a 4 KiB firmware image to controller {SERIAL_TEXT} over the USB-RS485",
                         "Update firmware")
            outcome = driver.find_element(By.ID, "ota-outcome")
            wait_for("the update's outcome",
                     lambda: outcome.get_attribute("data-outcome") in ("complete", "failed", "error"), timeout=60)
            self.assertEqual((outcome.get_attribute("data-outcome"), outcome.text),
                             ("complete", "5000 bytes staged over USB-RS485; the controller restarts into the new "
                                          "firmware."))
            answer = driver.find_element(By.ID, "ota-answer")
            wait_for("the command's answer", lambda: answer.get_attribute("data-outcome") == "ok", timeout=30)
            self.assertEqual(json.loads(answer.text), {"serialNumber": int(SERIAL_TEXT, 16), "imageBytes": 5000,
                                                       "imageId": 7, "success": True, "transport": "usb_rs485"})
            self.assertEqual(driver.find_element(By.ID, "ota-progress").get_attribute("value"), "100")
            self.assertEqual(driver.find_element(By.ID, "ota-progress-label").text, "100 % (5000 / 5000 bytes)")

            events = driver.execute_script("return window.otaEvents")
            names = [name for name, _ in events]
            self.assertEqual(names[-1], "kyz-ota-complete")
            self.assertNotIn("kyz-ota-failed", names)
            progress = [payload for name, payload in events if name == "kyz-ota-progress"]
            self.assertGreater(len(progress), 1)
            self.assertEqual([p["transport"] for p in progress], ["usb_rs485"] * len(progress))
            self.assertEqual([p["percent"] for p in progress], sorted({p["percent"] for p in progress}))
            self.assertEqual(progress[-1], {"serialNumber": int(SERIAL_TEXT, 16), "sent": 5000, "total": 5000,
                                            "percent": 100, "transport": "usb_rs485"})
            self.assertEqual(events[-1][1]["transport"], "usb_rs485")
            print("kept", screenshot("controller-firmware-complete.png"), file=sys.stderr)

            # Over Bluetooth the same fields go to ble_kyz_ota: a signature that is not there is
            # refused before the radio with no event, and that answer is the outcome.
            driver.find_element(By.CSS_SELECTOR, 'input[name="ota-transport"][value="ble"]').click()
            self.assertFalse(driver.find_element(By.ID, "ota-usb-fields").is_displayed())
            missing = os.path.join(folder, "missing.sig")
            driver.find_element(By.ID, "ota-sig-path").send_keys(missing)
            driver.find_element(By.ID, "ota-start").click()
            wait_for("the Bluetooth refusal", lambda: outcome.get_attribute("data-outcome") == "error", timeout=30)
            self.assertEqual(outcome.text, f"Detached signature not found: {missing} (expected next to the GBL)")
            self.assertEqual((answer.get_attribute("data-outcome"), answer.text), ("error", outcome.text))
            self.assertEqual(len(driver.execute_script("return window.otaEvents")), len(events))
        finally:
            driver.quit()

        held = self.controller.command(cmd="ota")["ota"]
        self.assertEqual((held["image_id"], held["size"], held["received"], held["crc32"], held["staged"],
                          held["signature"]), (7, 5000, 5000, zlib.crc32(image), True, signature.hex()))
        with open(staged_path, "rb") as staged:
            self.assertEqual(staged.read(), image)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
