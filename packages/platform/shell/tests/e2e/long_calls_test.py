"""Commands whose large answers come after WebKit dropped the script context of the messages it
received (10 s after the last one), driven through WebKitWebDriver. A reply that had kept that
context ended the process when it let go last; each round gives one chance of it."""
import os
import sys
import time
import unittest

from probe_common import probe_env, start_webdriver, wait_for, wait_for_record

PROBE = sys.argv[1]


class LongCallsTest(unittest.TestCase):
    def setUp(self):
        os.environ.update(probe_env())
        self.driver = start_webdriver(PROBE, "ShellProbe")
        self.driver.set_script_timeout(60)
        wait_for("the probe page", lambda: self.driver.execute_script("return !!(window.probe && window.vellmor)"))

    def tearDown(self):
        # The end of the session closes the view, which the probe answers by exiting.
        self.driver.quit()
        wait_for_record("the close request", lambda r: "close_requested" in r)

    def test_large_answers_of_calls_in_flight_past_ten_seconds(self):
        value = "é" + "x" * (4 * 1024 * 1024)
        for round in range(3):
            with self.subTest(round=round):
                started = time.monotonic()
                got = self.driver.execute_async_script("""
                    const [value, done] = [arguments[0], arguments[1]];
                    Promise.all([window.vellmor.invoke('later', {ms: 11000, value}),
                                 window.vellmor.invoke('later', {ms: 12000, value: value + 'y'})])
                      .then((answers) => done(answers.map((a) => [a.thread, a.later.length, a.later.slice(0, 3),
                                                                  a.later.slice(-1)])),
                            (e) => done(String(e)));""", value)
                self.assertEqual(got, [["worker", len(value), "éxx", "x"], ["worker", len(value) + 1, "éxx", "y"]])
                print(f"round {round} answered after {time.monotonic() - started:.1f} s", file=sys.stderr)
        self.assertEqual(self.driver.execute_async_script(
            "window.vellmor.invoke('echo', {after: 'idle'}).then(arguments[0], (e) => arguments[0](String(e)));"),
            {"after": "idle"})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
