"""vellmor-desktop without WebDriver, as the desktop starts it: "--background" maps no window but
registers the tray, a second start exits 0 and raises the window, and closing the window ends the
program with status 0. Without its icon in the icon theme the tray has no image and says so."""
import ctypes
import os
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbus.mainloop.glib

from desktop_common import DATA_HOME
from probe_common import wait_for
from tray_dialog_test import Watcher, layout_items, pump, visible_windows

DESKTOP = sys.argv[1]


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(window):
    """WM_DELETE_WINDOW to the window, as a window manager's close button sends it (Xvfb has none)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


MISSING_ICON_WARNING = "tray: default window icon is missing; tray may be blank on Windows"


def data_dirs_without_icons():
    """A data folder holding what /usr/share holds but its icons."""
    folder = tempfile.mkdtemp(prefix="no-icons-", dir=os.environ.get("SHELL_E2E_WORK"))
    for name in os.listdir("/usr/share"):
        if name not in ("icons", "pixmaps"):
            os.symlink(os.path.join("/usr/share", name), os.path.join(folder, name))
    return folder


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        cls.bus = dbus.SessionBus()
        cls.watcher = Watcher(cls.bus)

    def test_background_start_second_start_and_close(self):
        bus, watcher = self.bus, self.watcher
        watcher.items.clear()
        env = dict(os.environ, XDG_DATA_HOME=DATA_HOME)
        started = time.monotonic()
        desktop = subprocess.Popen([DESKTOP, "--background"], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            wait_for("the tray's registration", lambda: watcher.items, timeout=30, step=pump)
            sender, path = watcher.items[0]
            item = bus.get_object(sender, path)
            props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
            self.assertEqual(props["Id"], "app.vellmor.desktop")
            self.assertEqual(props["IconName"], "network-wireless")
            menu = bus.get_object(sender, props["Menu"])
            wait_for("the tray's idle status", lambda: "Status: Idle" in layout_items(menu), timeout=10, step=pump)
            self.assertEqual(sorted(layout_items(menu)), sorted(
                ["Status: Idle", "Scan Now", "Install Edge Daemon", "Manage Edge Server...", "Show Window",
                 "Quit Vellmor"]))
            self.assertEqual(layout_items(menu)["Install Edge Daemon"][1], False)
            self.assertEqual(visible_windows("Vellmor"), [])

            # A later start with "--background" leaves the window hidden; one without raises it.
            for args, shown in (([DESKTOP, "--background"], False), ([DESKTOP], True)):
                began = time.monotonic()
                second = subprocess.run(args, env=env, timeout=30, capture_output=True)
                print(f"second start {args[1:]} exited after {time.monotonic() - began:.2f} s", file=sys.stderr)
                self.assertEqual(second.returncode, 0, second.stderr)
                if shown:
                    windows = wait_for("the main window", lambda: visible_windows("Vellmor"), timeout=10, step=pump)
                else:
                    time.sleep(0.5)
                    pump()
                    self.assertEqual(visible_windows("Vellmor"), [])
            self.assertIsNone(desktop.poll())

            ask_to_close(int(windows[0]))
            self.assertEqual(desktop.wait(timeout=30), 0)
        finally:
            if desktop.poll() is None:
                desktop.kill()
            output = desktop.communicate(timeout=30)[0].decode(errors="replace")
            print(output, file=sys.stderr)
        self.assertNotIn(MISSING_ICON_WARNING, output)
        print(f"tray test took {time.monotonic() - started:.2f} s", file=sys.stderr)

    def test_an_icon_the_theme_lacks_leaves_the_tray_without_an_image(self):
        bus, watcher = self.bus, self.watcher
        watcher.items.clear()
        env = dict(os.environ, XDG_DATA_HOME=DATA_HOME, XDG_DATA_DIRS=data_dirs_without_icons())
        desktop = subprocess.Popen([DESKTOP, "--background"], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            wait_for("the tray's registration", lambda: watcher.items, timeout=30, step=pump)
            sender, path = watcher.items[0]
            props = bus.get_object(sender, path).GetAll("org.kde.StatusNotifierItem",
                                                        dbus_interface=dbus.PROPERTIES_IFACE)
            self.assertEqual(props["IconName"], "")
            # The icon's primary click shows the hidden window; its other events leave it hidden.
            item = bus.get_object(sender, path)
            for method in ("SecondaryActivate", "ContextMenu"):
                getattr(item, method)(dbus.Int32(0), dbus.Int32(0), dbus_interface="org.kde.StatusNotifierItem")
            time.sleep(0.5)
            pump()
            self.assertEqual(visible_windows("Vellmor"), [])
            item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface="org.kde.StatusNotifierItem")
            wait_for("the main window", lambda: visible_windows("Vellmor"), timeout=10, step=pump)
            menu = bus.get_object(sender, props["Menu"])
            items = wait_for("the tray's menu", lambda: layout_items(menu).get("Quit Vellmor") and layout_items(menu),
                             timeout=10, step=pump)
            menu.Event(dbus.Int32(items["Quit Vellmor"][0]), "clicked", dbus.String("", variant_level=1),
                       dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")
            self.assertEqual(desktop.wait(timeout=30), 0)
        finally:
            if desktop.poll() is None:
                desktop.kill()
            output = desktop.communicate(timeout=30)[0].decode(errors="replace")
            print(output, file=sys.stderr)
        self.assertEqual(output.count(MISSING_ICON_WARNING), 1, output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
