#!/usr/bin/python3
"""A panel's side of the tray, for the status item tests.

usage:
  tray_panel.py watcher RECORD      owns org.kde.StatusNotifierWatcher on the
                                    session bus; each registration is written
                                    to RECORD as "SENDER OBJECT" ("ready" first)
  tray_panel.py layout SERVICE PATH OUT
                                    reads the item's Menu property and the
                                    menu's GetLayout; writes one line per item
                                    to OUT: depth, enabled (1/0), label
  tray_panel.py click SERVICE PATH LABEL OUT
                                    sends Event "clicked" to the first item
                                    whose label is LABEL; writes "clicked ID"
  tray_panel.py grab OUT            counts the screen's pixels of each colour
                                    of the status icon; writes "R,G,B COUNT"
"""
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


def write(path, text):
    with open(path + ".tmp", "w") as out:
        out.write(text)
    import os
    os.rename(path + ".tmp", path)


def watcher(record):
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    log = open(record, "a", buffering=1)

    def call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            items.append(service)
            log.write("%s %s\n" % (sender, service))
        invocation.return_value(None)

    def get(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def acquired(connection, name):
        connection.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)

    def owned(connection, name):
        log.write("ready\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     acquired, owned, lambda *a: sys.exit(1))
    GLib.MainLoop().run()


def menu_of(bus, service, path):
    reply = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                          Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def layout(bus, service, path):
    menu = menu_of(bus, service, path)
    reply = bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 10000, None)
    return menu, reply.unpack()[1]


def shown_text(label):
    """The text a panel shows: "__" is one underscore, a lone "_" marks the
    next character as a mnemonic (shown as "<mnemonic>X" so a test sees it)."""
    out = []
    i = 0
    while i < len(label):
        if label[i] == "_" and i + 1 < len(label):
            out.append("_" if label[i + 1] == "_" else "<mnemonic>" + label[i + 1])
            i += 2
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def walk(node, depth, lines):
    ident, props, children = node
    if depth > 0:
        if props.get("type") == "separator":
            label = "---"
        else:
            label = shown_text(props.get("label", ""))
        enabled = 1 if props.get("enabled", True) else 0
        lines.append((depth, enabled, label, ident))
    for child in children:
        walk(child, depth + 1, lines)


def main():
    mode = sys.argv[1]
    if mode == "watcher":
        watcher(sys.argv[2])
        return
    if mode == "grab":
        from gi.repository import Gdk
        Gdk.init([])
        root = Gdk.get_default_root_window()
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        data = pixbuf.get_pixels()
        step = pixbuf.get_n_channels()
        stride = pixbuf.get_rowstride()
        counts = {}
        for y in range(pixbuf.get_height()):
            row = data[y * stride:(y * stride) + pixbuf.get_width() * step]
            for x in range(0, len(row), step):
                key = "%d,%d,%d" % (row[x], row[x + 1], row[x + 2])
                counts[key] = counts.get(key, 0) + 1
        write(sys.argv[2], "".join("%s %d\n" % item for item in counts.items()))
        return
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    service, path = sys.argv[2], sys.argv[3]
    menu, root = layout(bus, service, path)
    lines = []
    walk(root, 0, lines)
    if mode == "layout":
        write(sys.argv[4], "".join("%d %d %s\n" % (d, e, label) for d, e, label, _ in lines))
    elif mode == "click":
        target = [ident for _, _, label, ident in lines if label == sys.argv[4]][0]
        bus.call_sync(service, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)), None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        write(sys.argv[5], "clicked %d\n" % target)


main()
