"""The tray through a StatusNotifierWatcher stand-in (late registration, the dbusmenu layout, a
click, a text change), a notification through a notification-server stand-in, a confirmation
dialog, a text prompt, a file chooser and the page's confirm box answered through AT-SPI, the
hidden main window shown on a later start, and the orderly exit from the tray."""
import os
import subprocess
import sys
import time
import unittest

import dbus
import dbus.mainloop.glib
import dbus.service
import pyatspi
from gi.repository import GLib

from probe_common import WORK, probe_env, records, wait_for, wait_for_record

PROBE = sys.argv[1]
WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
MENU = "com.canonical.dbusmenu"


def pump():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


class Watcher(dbus.service.Object):
    """Records what registers; says a host is present so that the indicator stays on the bus."""

    def __init__(self, bus):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An object path is registered under the sender's bus name.
        self.items.append((sender, service))
        self.StatusNotifierItemRegistered(f"{sender}{service}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([f"{s}{p}" for s, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.received = []
        self.name = dbus.service.BusName(NOTIFICATIONS, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.received.append((str(summary), str(body)))
        return dbus.UInt32(len(self.received))

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "vellmor", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, id):
        pass


def layout_items(menu):
    """The menu's entries as {label: (dbusmenu id, enabled)}; separators left out."""
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    items = {}
    for child in children:
        item_id, props, _ = child
        if props.get("type") == "separator":
            continue
        items[str(props.get("label", ""))] = (int(item_id), bool(props.get("enabled", True)))
    return items


def visible_windows(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
                           text=True, timeout=10)
    return found.stdout.split()


def find_accessible(match):
    """The first accessible object of any application on the desktop for which match holds."""
    pump()
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        found = pyatspi.findDescendant(app, lambda a: a is not None and match(a))
        if found is not None:
            return found
    return None


def find_window(match):
    """The first top-level window of any application for which match holds: dialogs are found
    without walking into a web page, which cannot answer while its confirm box is open."""
    pump()
    for app in pyatspi.Registry.getDesktop(0):
        for window in app or []:
            if window is not None and match(window):
                return window
    return None


def press(parent, name):
    """Clicks the button of that name under parent, through its AT-SPI action."""
    button = pyatspi.findDescendant(parent, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == name)
    if button is None:
        raise AssertionError(f"no button {name}")
    action = button.queryAction()
    action.doAction([action.getName(i) for i in range(action.nActions)].index("click"))


class TrayDialogTest(unittest.TestCase):
    def test_tray_notification_dialog_and_exit(self):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        bus = dbus.SessionBus()
        notifications = Notifications(bus)
        started = time.monotonic()
        folder = os.path.join(WORK, "files")
        os.makedirs(folder)
        # The chooser's filter lists only *.txt: the other file is not offered.
        for name in ("pick me.txt", "another.bin"):
            with open(os.path.join(folder, name), "w") as f:
                f.write(name)
        probe = subprocess.Popen([PROBE, "--background"], env=probe_env(SHELL_PROBE_FOLDER=folder),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.run_probe(bus, notifications, probe)
        finally:
            if probe.poll() is None:
                probe.kill()
            output = probe.communicate(timeout=30)[0].decode(errors="replace")
            print(output, file=sys.stderr)
        self.assertEqual(probe.returncode, 0, output)
        # A set-up that fails ends the application with status 1.
        failed = subprocess.run([PROBE, "--fail-set-up"], env=probe_env(), timeout=60, capture_output=True)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertIn(b"set-up failed", failed.stderr)
        print(f"tray test took {time.monotonic() - started:.2f} s", file=sys.stderr)

    def run_probe(self, bus, notifications, probe):
        # No watcher yet: the tray is still created, and registers once a watcher appears.
        ready = wait_for_record("the probe's set-up", lambda r: "ready" in r, step=pump)
        self.assertEqual(ready["tray"], "created")
        self.assertEqual(ready["resource_dir"], os.path.dirname(PROBE))
        # Created hidden, and a start in the background leaves it so.
        self.assertEqual(visible_windows("Shell Probe"), [])
        watcher = Watcher(bus)
        wait_for("the tray's registration", lambda: watcher.items, step=pump)
        sender, path = watcher.items[0]
        self.assertTrue(path.startswith("/"), path)

        item = bus.get_object(sender, path)
        props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        self.assertEqual(props["Id"], "app.vellmor.ShellProbe")
        self.assertEqual(props["Title"], "Shell Probe")
        menu = bus.get_object(sender, props["Menu"])
        items = wait_for("the menu layout", lambda: layout_items(menu), step=pump)
        self.assertEqual(items, {
            "Status: Starting...": (items["Status: Starting..."][0], False),
            "Say Hello": (items["Say Hello"][0], True),
            "Ask a Question": (items["Ask a Question"][0], True),
            "Name the Probe": (items["Name the Probe"][0], True),
            "Choose a File": (items["Choose a File"][0], True),
            "Quit Probe": (items["Quit Probe"][0], True),
        })

        def click(label, layout=None):
            ident = (layout or items)[label][0]
            menu.Event(dbus.Int32(ident), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)

        # The icon's own events reach the icon's callback, each as what the host asked for.
        for method, event in (("Activate", "activate"), ("SecondaryActivate", "secondary-activate"),
                              ("ContextMenu", "context-menu")):
            getattr(item, method)(dbus.Int32(5), dbus.Int32(7), dbus_interface="org.kde.StatusNotifierItem")
            wait_for_record(f"the icon's {event}", lambda r, e=event: r.get("tray_icon") == e, step=pump)
        item.Scroll(dbus.Int32(1), "vertical", dbus_interface="org.kde.StatusNotifierItem")
        wait_for_record("the icon's scroll", lambda r: r.get("tray_icon") == "scroll", step=pump)
        self.assertEqual(visible_windows("Shell Probe"), [])

        # A click reaches the item's callback, which renames items on the GUI thread, emits an
        # application event to a native listener and sends a notification.
        click("Say Hello")
        wait_for_record("the native listener", lambda r: r.get("app_event") == "tray-hello", step=pump)
        renamed = wait_for("the renamed items", lambda: (lambda i: i if "Said Hello 1" in i else None)(layout_items(menu)),
                           step=pump)
        self.assertIn("Status: Idle", renamed)
        self.assertNotIn("Say Hello", renamed)
        self.assertEqual(renamed["Said Hello 1"][0], items["Say Hello"][0])
        wait_for("the notification", lambda: notifications.received, step=pump)
        self.assertEqual(notifications.received, [("Hello from the probe", "said 1 times")])

        self.answer_confirmation(lambda: click("Ask a Question"))
        self.answer_prompt(lambda: click("Name the Probe"))
        self.choose_file(lambda: click("Choose a File"))
        wait_for("the prompt's answer in the menu", lambda: "Named Fern" in layout_items(menu), step=pump)

        # A later start hands over and ends; the first shows its window from the notice's handler.
        second = subprocess.run([PROBE], env=probe_env(), timeout=30, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for("the main window", lambda: visible_windows("Shell Probe"), step=pump)

        # The page's own confirm box is a native dialog too.
        button = wait_for("the page's button", lambda: find_accessible(
            lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == "Confirm in page"))
        action = button.queryAction()
        action.doAction([action.getName(i) for i in range(action.nActions)].index("press"))
        alert = wait_for("the page's confirm box", lambda: find_window(
            lambda a: a.getRole() == pyatspi.ROLE_ALERT and pyatspi.findDescendant(
                a, lambda d: d is not None and d.name == "Page asks: go on?") is not None))
        press(alert, "OK")
        answer = wait_for_record("the page's answer", lambda r: r.get("command") == "record", step=pump)
        self.assertEqual(answer["args"], {"page_confirm": True})

        click("Quit Probe")
        probe.wait(timeout=30)

    def answer_prompt(self, open_dialog):
        open_dialog()
        dialog = wait_for("the text prompt", lambda: find_window(
            lambda a: a.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG) and a.name == "Probe name"))
        entry = pyatspi.findDescendant(dialog, lambda a: a.getRole() == pyatspi.ROLE_TEXT)
        self.assertIsNotNone(entry)
        text = entry.queryText()
        self.assertEqual(text.getText(0, text.characterCount), "probe")
        entry.queryEditableText().setTextContents("Fern")
        press(dialog, "OK")
        answer = wait_for_record("the prompt's answer", lambda r: "prompt" in r, step=pump)
        self.assertEqual(answer["prompt"], "Fern")

    def choose_file(self, open_dialog):
        # The chooser starts in a folder of the test's; the file's row in its list is activated
        # (typing a path would race the chooser's own completion). AT-SPI activates the list's
        # current row, so the filter must have left that file alone in the list.
        chosen = os.path.join(WORK, "files", "pick me.txt")
        open_dialog()
        chooser = wait_for("the file chooser", lambda: find_window(
            lambda a: a.name == "Probe: pick a file"))
        cell = wait_for("the file in the list", lambda: pyatspi.findDescendant(
            chooser, lambda a: a is not None and a.getRole() == pyatspi.ROLE_TABLE_CELL and a.name == "pick me.txt"))
        action = cell.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("activate"))
        answer = wait_for_record("the chosen file", lambda r: "chosen" in r, step=pump)
        self.assertEqual(answer["chosen"], chosen)

    def answer_confirmation(self, open_dialog):
        open_dialog()
        alert = wait_for("the confirmation dialog", lambda: find_window(lambda a: a.getRole() == pyatspi.ROLE_ALERT))
        texts = []
        pyatspi.findAllDescendants(alert, lambda a: texts.append(a.name) or False)
        self.assertIn("Shall the probe go on?", texts)
        press(alert, "Yes")
        answer = wait_for_record("the answer", lambda r: "confirm" in r, step=pump)
        self.assertIs(answer["confirm"], True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
