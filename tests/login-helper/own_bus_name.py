#!/usr/bin/python3
"""Owns a name on a bus, as the running application does, for the login
helper tests.

usage: own_bus_name.py ADDRESS NAME READY_FILE

Writes READY_FILE once the name is owned and keeps it until killed.
"""
import sys

from gi.repository import Gio, GLib


def main():
    address, name, ready = sys.argv[1:4]
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        with open(ready, "w") as f:
            f.write("owned\n")

    def lost(*_):
        loop.quit()

    Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
