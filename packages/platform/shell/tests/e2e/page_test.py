"""The page bridge, driven through WebKitWebDriver: commands, channels, events, the foreign frame,
navigation, the content-security policy and the single-instance guard."""
import http.server
import os
import subprocess
import sys
import threading
import time
import unittest

from probe_common import WORK, probe_env, records, start_webdriver, wait_for, wait_for_record

PROBE = sys.argv[1]

# A page of another origin that tries to reach the commands from inside a frame.
FOREIGN = b"""<!doctype html><html><body><script>
top.postMessage({__vellmor: 'invoke', id: 1, name: 'record', args: JSON.stringify({forged: 'posted'})}, '*');
let direct = 'absent';
try {
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellmor) {
    direct = 'present';
    window.webkit.messageHandlers.vellmor.postMessage(JSON.stringify({name: 'record', args: JSON.stringify({forged: 'direct'})}));
  }
} catch (e) { direct = 'error: ' + e; }
top.postMessage({probe: 'frame-done', direct, vellmor: typeof window.vellmor}, '*');
</script></body></html>"""


class Foreign(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(FOREIGN)))
        self.end_headers()
        self.wfile.write(FOREIGN)

    def log_message(self, *args):
        pass


def install_opener_recorder():
    """A desktop entry of ours as the default https and mailto handler: it appends each address
    it is given to a file."""
    data = os.path.join(WORK, "data")
    config = os.path.join(WORK, "config")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(config)
    script = os.path.join(WORK, "record-uri")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$(dirname "$0")/opened"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(data, "applications", "shell-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Opener recorder\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=shell-test-opener.desktop\n"
                "x-scheme-handler/mailto=shell-test-opener.desktop\n")
    os.environ.update(XDG_DATA_HOME=data, XDG_CONFIG_HOME=config, XDG_DATA_DIRS="/usr/share")
    return os.path.join(WORK, "opened")


def opened_uris(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.opened = install_opener_recorder()
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Foreign)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        os.environ.update(probe_env())
        started = time.monotonic()
        cls.driver = start_webdriver(PROBE, "ShellProbe")
        cls.quit = False
        cls.addClassCleanup(lambda: cls.quit or cls.driver.quit())
        cls.driver.set_script_timeout(20)
        print("session starts at", cls.driver.current_url, file=sys.stderr)
        wait_for("the probe page", lambda: cls.driver.execute_script("return !!(window.probe && window.vellmor)"))
        print(f"page ready after {time.monotonic() - started:.2f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        # WebDriver closes the view at the end of its session: a close request, which the probe
        # answers by exiting.
        cls.quit = True
        cls.driver.quit()
        wait_for_record("the close request", lambda r: "close_requested" in r)

    def invoke(self, name, args):
        """Runs the command from the page: ["ok", value] or ["error", text]."""
        return self.driver.execute_async_script(
            "const done = arguments[2];"
            "window.vellmor.invoke(arguments[0], arguments[1]).then(v => done(['ok', v]), e => done(['error', e]));",
            name, args)

    def test_commands_resolve_and_reject_with_their_values(self):
        cases = [
            ("echo", {"a": [1, 2.5, "é"], "b": None}, ["ok", {"a": [1, 2.5, "é"], "b": None}]),
            ("later", {"ms": 200, "value": "from a thread"}, ["ok", {"later": "from a thread", "thread": "worker"}]),
            ("fail", {"reason": "as asked"}, ["error", "probe refused: as asked"]),
            ("fail_value", {"reason": [1, "é"]}, ["error", {"kind": "probe", "reason": [1, "é"]}]),
            ("no_such_command", {}, ["error", "unknown command: no_such_command"]),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.invoke(name, args), expected)

    def test_arguments_are_read_strictly_and_deep_ones_refused_at_once(self):
        # Texts JSON.stringify never writes, posted to the bridge as the page's own script could.
        post = """
            const [texts, done] = [arguments[0], arguments[1]];
            const base = 1e9 + Math.floor(Math.random() * 1e6);
            const answers = new Map();
            const started = performance.now();
            window.addEventListener('message', (event) => {
              const m = event.data;
              if (!m || m.__vellmor !== 'answer' || m.id < base || m.id >= base + texts.length) return;
              answers.set(m.id - base, JSON.parse(m.answer));
              if (answers.size === texts.length) {
                done({ms: performance.now() - started, answers: texts.map((t, i) => answers.get(i))});
              }
            });
            texts.forEach((args, i) => window.postMessage({__vellmor: 'invoke', id: base + i, name: 'echo', args}, '*'));"""
        refused = {"ok": False,
                   "error": "invalid args for command `echo`: nesting deeper than 64 levels at line 1, column 65"}
        deepest = []
        for _ in range(63):
            deepest = [deepest]
        cases = [
            ('{"a": 1, "a": 2}',
             {"ok": False, "error": "invalid args for command `echo`: duplicate key 'a' at line 1, column 10"}),
            ("[" * 64 + "]" * 64, {"ok": True, "value": deepest}),
            ("[" * 65 + "]" * 65, refused),
        ]
        got = self.driver.execute_async_script(post, [text for text, _ in cases])
        self.assertEqual(got["answers"], [answer for _, answer in cases])
        # Twenty of them froze the window for half a minute when they were read whole first.
        got = self.driver.execute_async_script(post, ["[" * 100_000 + "]" * 100_000] * 20)
        self.assertEqual(got["answers"], [refused] * 20)
        print(f"20 deep argument texts answered after {got['ms']:.0f} ms", file=sys.stderr)
        self.assertLess(got["ms"], 10_000)
        self.assertEqual(self.invoke("echo", {"after": "deep"}), ["ok", {"after": "deep"}])

    def test_channel_messages_reach_the_page_in_order(self):
        got = self.driver.execute_async_script("""
            const done = arguments[0];
            const messages = [];
            const channel = window.vellmor.channel((m) => messages.push(m.n));
            window.vellmor.invoke('count', {upTo: 5, onEvent: channel}).then((n) => {
              const check = () => messages.length >= n ? done({n, messages}) : setTimeout(check, 10);
              check();
            }, (e) => done({error: e}));""")
        self.assertEqual(got, {"n": 5, "messages": [1, 2, 3, 4, 5]})

    def test_native_event_reaches_a_page_listener(self):
        got = self.driver.execute_async_script("""
            const done = arguments[0];
            const stop = window.vellmor.listen('probe-tick', (payload, name) => { stop(); done({name, payload}); });
            window.vellmor.invoke('emit', {name: 'probe-tick', payload: {n: 7, text: 'ü'}});""")
        self.assertEqual(got, {"name": "probe-tick", "payload": {"n": 7, "text": "ü"}})

    def test_foreign_frame_cannot_call_commands(self):
        url = f"http://127.0.0.1:{self.server.server_address[1]}/foreign.html"
        self.driver.execute_script("window.probe.addFrame(arguments[0])", url)
        done = wait_for("the frame's report", lambda: self.driver.execute_script(
            "return window.probe.frameMessages.find(m => m.probe === 'frame-done')"))
        self.assertEqual(done["direct"], "absent")
        self.assertEqual(done["vellmor"], "undefined")
        # A command sent after the forgery arrives after it would have.
        self.assertEqual(self.invoke("record", {"after_frame": True})[0], "ok")
        seen = [r["args"] for r in records() if r.get("command") == "record"]
        self.assertIn({"after_frame": True}, seen)
        self.assertFalse([a for a in seen if "forged" in a], seen)

    def test_navigation_refused_or_sent_outside_leaves_the_view(self):
        mark = self.driver.execute_script("return window.probe.mark")
        cases = [("ftp://files.example/x", "refuse", False),
                 ("https://outside.example/path?q=1", "external", True),
                 ("mailto:someone@example.com", "external", True)]
        for uri, verdict, opened in cases:
            with self.subTest(uri):
                self.driver.execute_script("location.href = arguments[0]", uri)
                decision = wait_for_record(uri, lambda r: r.get("navigation") == uri)
                self.assertEqual(decision["verdict"], verdict)
                if opened:
                    wait_for(f"the opener to get {uri}", lambda: uri in opened_uris(self.opened))
                self.assertEqual(self.driver.execute_script("return location.href"), "vellmor://localhost/index.html")
                self.assertEqual(self.driver.execute_script("return window.probe.mark"), mark)
        self.assertEqual(opened_uris(self.opened), [c[0] for c in cases if c[2]])

    def test_assets_carry_the_policy_and_their_types(self):
        got = self.driver.execute_async_script("""
            const done = arguments[0];
            const head = (r) => [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];
            Promise.all(['/index.html', '/probe.js', '/probe.css', '/missing.js'].map((p) => fetch(p).then(head)))
              .then(done, (e) => done(String(e)));""")
        policy = ("default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                  "frame-src http://127.0.0.1:*; object-src 'none'; base-uri 'self'")
        self.assertEqual(got, [[200, "text/html", policy], [200, "text/javascript", policy],
                               [200, "text/css", policy], [404, "text/plain", policy]])
        # Enforced: the page's own script ran, its inline one did not.
        self.assertEqual(self.driver.execute_script("return [typeof window.probe, typeof window.inlineRan, origin, isSecureContext]"),
                         ["object", "undefined", "vellmor://localhost", True])

    def test_second_start_hands_over_its_arguments_and_exits(self):
        cwd = os.path.join(WORK, "elsewhere")
        os.makedirs(cwd, exist_ok=True)
        started = time.monotonic()
        second = subprocess.run([PROBE, "--from-second", "x y"], cwd=cwd, env=probe_env(), timeout=30,
                                capture_output=True)
        took = time.monotonic() - started
        print(f"second start exited after {took:.2f} s", file=sys.stderr)
        self.assertEqual(second.returncode, 0, second.stderr)
        notice = wait_for_record("the second-start notice", lambda r: "second_instance" in r)
        self.assertEqual(notice["second_instance"], [PROBE, "--from-second", "x y"])
        self.assertEqual(notice["cwd"], cwd)
        events = wait_for("the page's event", lambda: self.driver.execute_script(
            "return window.probe.events.filter(e => e.name === 'second-instance')"))
        self.assertEqual(events[0]["payload"]["args"], [PROBE, "--from-second", "x y"])
        self.assertEqual(len([r for r in records() if "ready" in r]), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
