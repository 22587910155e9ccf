#!/usr/bin/python3
"""Stand-ins for the session screensaver and for logind on a private bus, for
the power tests.

usage: power_fake_services.py ADDRESS RECORD_FILE [--screensaver] [--refuse]
                              [--login1]

--screensaver owns org.freedesktop.ScreenSaver: Inhibit hands out cookies
(1001, 1002, ...), UnInhibit takes them back; --refuse makes Inhibit answer
with an error instead. --login1 owns org.freedesktop.login1 and emits the
Manager's PrepareForSleep(true) on SIGUSR1 and PrepareForSleep(false) on
SIGUSR2. Every call and every emitted signal is written as a line to
RECORD_FILE (a call before its reply, a signal once it is on the bus):
"Inhibit APP|REASON COOKIE", "Inhibit refused", "UnInhibit COOKIE",
"UnInhibit unknown COOKIE", "PrepareForSleep true|false"; "ready" once the
names are owned.
"""
import argparse
import signal
import sys

from gi.repository import Gio, GLib

SCREENSAVER_XML = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg name="application_name" type="s" direction="in"/>
      <arg name="reason_for_inhibit" type="s" direction="in"/>
      <arg name="cookie" type="u" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg name="cookie" type="u" direction="in"/>
    </method>
  </interface>
</node>
"""

LOGIN1_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <signal name="PrepareForSleep">
      <arg name="start" type="b"/>
    </signal>
  </interface>
</node>
"""

parser = argparse.ArgumentParser()
parser.add_argument("address")
parser.add_argument("record")
parser.add_argument("--screensaver", action="store_true")
parser.add_argument("--refuse", action="store_true")
parser.add_argument("--login1", action="store_true")
options = parser.parse_args()

record_file = open(options.record, "a", buffering=1)


def record(line):
    record_file.write(line + "\n")
    record_file.flush()


connection = Gio.DBusConnection.new_for_address_sync(
    options.address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)


def own(name):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (name, 4)),  # DO_NOT_QUEUE
                                 GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != 1:  # PRIMARY_OWNER
        sys.exit(f"could not own {name}")


cookies = set()
next_cookie = [1001]


def on_screensaver_call(conn, sender, path, interface, method, parameters, invocation):
    if method == "Inhibit":
        if options.refuse:
            record("Inhibit refused")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "inhibiting is not allowed")
            return
        application, reason = parameters.unpack()
        cookie = next_cookie[0]
        next_cookie[0] += 1
        cookies.add(cookie)
        record(f"Inhibit {application}|{reason} {cookie}")
        invocation.return_value(GLib.Variant("(u)", (cookie,)))
    elif method == "UnInhibit":
        (cookie,) = parameters.unpack()
        if cookie not in cookies:
            record(f"UnInhibit unknown {cookie}")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "unknown cookie")
            return
        cookies.discard(cookie)
        record(f"UnInhibit {cookie}")
        invocation.return_value(None)


def emit_prepare_for_sleep(starting):
    connection.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                           GLib.Variant("(b)", (starting,)))
    connection.flush_sync(None)
    record("PrepareForSleep " + ("true" if starting else "false"))
    return GLib.SOURCE_CONTINUE


if options.screensaver:
    info = Gio.DBusNodeInfo.new_for_xml(SCREENSAVER_XML)
    connection.register_object("/org/freedesktop/ScreenSaver", info.interfaces[0], on_screensaver_call, None, None)
    own("org.freedesktop.ScreenSaver")

if options.login1:
    info = Gio.DBusNodeInfo.new_for_xml(LOGIN1_XML)
    connection.register_object("/org/freedesktop/login1", info.interfaces[0], None, None, None)
    own("org.freedesktop.login1")
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, emit_prepare_for_sleep, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, emit_prepare_for_sleep, False)

# The bus going away ends the fake.
loop = GLib.MainLoop()
connection.connect("closed", lambda *args: loop.quit())
record("ready")
loop.run()
