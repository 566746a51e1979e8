"""WebKit's remote inspector, asked for through the environment (WEBKIT_INSPECTOR_HTTP_SERVER and
WEBKIT_INSPECTOR_SERVER), is served only by builds with the automation hook. INSPECTOR_EXPECTED
says which this program is: "served" (a test build) or "absent" (any other). curl looks for the
HTTP inspector, a plain connection for the other, once WebKit's web process runs."""
import os
import socket
import subprocess
import sys
import time
import unittest

from desktop_common import DATA_HOME
from probe_common import wait_for
from tray_test import ask_to_close
from tray_dialog_test import pump, visible_windows

DESKTOP = sys.argv[1]
EXPECTED = os.environ["INSPECTOR_EXPECTED"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_processes(parent):
    """The WebKit web processes among the program's children."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().split(b"\0")[0]
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == parent and command.endswith(b"WebKitWebProcess"):
            found.append(int(entry))
    return found


def http_inspector(port):
    """curl's exit status and, when it got an answer, the status and body."""
    got = subprocess.run(["curl", "-s", "--max-time", "5", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=30)
    return got.returncode, got.stdout


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except ConnectionRefusedError:
        return False


class InspectorTest(unittest.TestCase):
    def test_the_environment_opens_an_inspector_only_in_test_builds(self):
        self.assertIn(EXPECTED, ("served", "absent"))
        # WebKit serves one or the other: the HTTP one when both are set.
        for variable in ("WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"):
            with self.subTest(variable):
                self.check_inspector(variable)

    def check_inspector(self, variable):
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=DATA_HOME)
        env[variable] = f"127.0.0.1:{port}"
        desktop = subprocess.Popen([DESKTOP], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            windows = wait_for("the main window", lambda: visible_windows("Vellmor"), timeout=60, step=pump)
            # The inspector's server starts with WebKit, before its web process.
            wait_for("WebKit's web process", lambda: web_processes(desktop.pid), timeout=60)
            if variable == "WEBKIT_INSPECTOR_HTTP_SERVER" and EXPECTED == "served":
                _, answer = wait_for("the HTTP inspector", lambda: (lambda got: got[0] == 0 and got)(
                    http_inspector(port)), timeout=30)
                self.assertTrue(answer.endswith("\n200"), answer[-200:])
                self.assertIn("<html", answer.lower())
            elif EXPECTED == "served":
                wait_for("the inspector's port", lambda: accepts(port), timeout=30)
            else:
                # Given time over what the served build takes.
                time.sleep(3)
                status, answer = http_inspector(port)
                self.assertEqual(status, 7, f"curl reached something: {answer[-200:]!r}")
                self.assertFalse(accepts(port))
            self.assertIsNone(desktop.poll())
            ask_to_close(int(windows[0]))
            self.assertEqual(desktop.wait(timeout=30), 0)
            wait_for("the window's end", lambda: not visible_windows("Vellmor"), timeout=10, step=pump)
        finally:
            if desktop.poll() is None:
                desktop.kill()
            print(desktop.communicate(timeout=30)[0].decode(errors="replace"), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
