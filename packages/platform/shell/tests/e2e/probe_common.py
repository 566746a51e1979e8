"""What the end-to-end tests of the window shell share: the probe's record and bounded waits.
SHELL_E2E_SHOTS names a folder for a screenshot of each wait that timed out."""
import json
import os
import subprocess
import time

WORK = os.environ["SHELL_E2E_WORK"]
RECORD = os.path.join(WORK, "record")


def probe_env(**extra):
    env = dict(os.environ, SHELL_PROBE_RECORD=RECORD)
    env.update(extra)
    return env


def records():
    """Every line the probe wrote so far, parsed."""
    try:
        with open(RECORD, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for(what, predicate, timeout=20.0, step=None):
    """Polls predicate until it returns something true; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            shots = os.environ.get("SHELL_E2E_SHOTS")
            if shots:
                # What the screen showed, native dialogs included.
                subprocess.run(["import", "-window", "root", os.path.join(shots, f"{what}.png")], timeout=30)
            raise AssertionError(f"timed out waiting for {what}")
        if step is not None:
            step()
        time.sleep(0.02)


def wait_for_record(what, match, timeout=20.0, step=None):
    """The first record for which match(record) holds."""
    return wait_for(what, lambda: next((r for r in records() if match(r)), None), timeout, step)


def start_webdriver(program, browser_name):
    """A WebDriver session on a program built with the shell's automation hook; browser_name is
    the program's application name."""
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    options = Options()
    options.binary_location = program
    options.add_argument("--automation")
    options.set_capability("browserName", browser_name)
    return webdriver.WebKitGTK(executable_path="WebKitWebDriver", options=options)
