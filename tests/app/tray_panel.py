#!/usr/bin/python3
"""A panel's side of the tray, for the status item tests.

usage:
  tray_panel.py watcher RECORD [ignore-first]
                                    owns org.kde.StatusNotifierWatcher on the
                                    session bus; each registration is written
                                    to RECORD as "SENDER OBJECT" ("ready" first);
                                    with ignore-first the first registration is
                                    neither answered nor kept (an item that
                                    never got through)
  tray_panel.py layout SERVICE PATH OUT
                                    reads the item's Menu property and the
                                    menu's GetLayout; writes one line per item
                                    to OUT: depth, enabled (1/0), label
  tray_panel.py layout-ids SERVICE PATH OUT
                                    the same with each item's D-Bus menu id
                                    first: id, depth, enabled, label
  tray_panel.py click SERVICE PATH LABEL OUT
                                    sends Event "clicked" to the first item
                                    whose label is LABEL; writes "clicked ID"
  tray_panel.py grab OUT            counts the pixels of each colour in the
                                    screen's top left corner (where the test
                                    puts the tray); writes "R,G,B COUNT"
  tray_panel.py click-colour R,G,B [WIDTH] OUT
                                    clicks (button 1, through XTest, as a hand
                                    does) the middle of the pixels of that
                                    colour in the top left corner (600 pixels
                                    wide, or WIDTH): the icon in the tray;
                                    writes "clicked X Y" or "none"
  tray_panel.py poll SERVICE PATH SECONDS OUT
                                    reads the menu's layout as a panel does,
                                    ten times a second for SECONDS; one line per
                                    read: seconds since start, milliseconds the
                                    call took, 1 or 0 (answered), the header
  tray_panel.py keys KEY... OUT     presses and releases each key (X keysym
                                    names: Down, Return) through XTest
  tray_panel.py click-selected OUT  clicks the middle of the screen's selected
                                    menu item (the theme's selection colour);
                                    writes "clicked X Y" or "none"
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


def watcher(record, ignore_first=False):
    items = []
    unanswered = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    log = open(record, "a", buffering=1)

    def call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            if ignore_first and not unanswered:
                unanswered.append(invocation)
                log.write("ignored\n")
                return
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


def screen_pixels(width, height):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    root = Gdk.get_default_root_window()
    width, height = min(width, root.get_width()), min(height, root.get_height())
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    return pixbuf.get_pixels(), pixbuf.get_n_channels(), pixbuf.get_rowstride(), width, height


def middle_of(match, width, height):
    """The middle of the bounding box of the pixels for which match(r, g, b)
    holds, or None."""
    data, step, stride, width, height = screen_pixels(width, height)
    box = None
    for y in range(height):
        for x in range(width):
            i = y * stride + x * step
            if match(data[i], data[i + 1], data[i + 2]):
                box = (x, y, x, y) if box is None else (min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    if box is None:
        return None
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def xtest():
    import ctypes
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    return xlib, ctypes.CDLL("libXtst.so.6"), ctypes.c_void_p(xlib.XOpenDisplay(None))


def click_at(x, y):
    import time
    xlib, xtst, display = xtest()
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    xlib.XSync(display, 0)
    time.sleep(0.3)
    xtst.XTestFakeMotionEvent(display, -1, x + 1, y, 0)  # a hand is never quite still
    xlib.XSync(display, 0)
    time.sleep(0.3)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xlib.XSync(display, 0)
    time.sleep(0.1)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    xlib.XSync(display, 0)


def click_where(match, width, height, out):
    found = middle_of(match, width, height)
    if found is None:
        write(out, "none\n")
        return
    click_at(*found)
    write(out, "clicked %d %d\n" % found)


def keys(names, out):
    import time
    xlib, xtst, display = xtest()
    for name in names:
        code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(name.encode()))
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        xlib.XSync(display, 0)
        time.sleep(0.2)
    write(out, "pressed %s\n" % " ".join(names))


def poll(bus, service, path, seconds, out):
    import time
    menu = menu_of(bus, service, path)
    start = time.monotonic()
    with open(out, "w", buffering=1) as lines:
        while time.monotonic() - start < seconds:
            before = time.monotonic()
            header = ""
            try:
                reply = bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                                      GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 30000, None)
                took = time.monotonic() - before
                answered = 1
                children = reply.get_child_value(1).get_child_value(2)
                if children.n_children() > 2:
                    label = children.get_child_value(2).get_variant().get_child_value(1).lookup_value("label", None)
                    header = label.get_string() if label is not None else ""
            except GLib.Error:
                took = time.monotonic() - before
                answered = 0
            lines.write("%.3f %.1f %d %s\n" % (before - start, took * 1000.0, answered, header))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - before)))


def main():
    mode = sys.argv[1]
    if mode == "click-colour":
        r, g, b = (int(v) for v in sys.argv[2].split(","))
        width = int(sys.argv[3]) if len(sys.argv) > 4 else 600
        click_where(lambda pr, pg, pb: abs(pr - r) <= 3 and abs(pg - g) <= 3 and abs(pb - b) <= 3, width, 120,
                    sys.argv[-1])
        return
    if mode == "click-selected":
        # The selection colour of the default theme's menus: a clear blue.
        click_where(lambda r, g, b: b >= 180 and r <= 110 and 100 <= g <= 170 and b - r >= 100, 4096, 4096,
                    sys.argv[2])
        return
    if mode == "keys":
        keys(sys.argv[2:-1], sys.argv[-1])
        return
    if mode == "watcher":
        watcher(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "ignore-first")
        return
    if mode == "grab":
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        Gdk.init([])
        root = Gdk.get_default_root_window()
        # The tray sits in the top left corner.
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, min(600, root.get_width()), min(120, root.get_height()))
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
    if mode == "poll":
        poll(bus, service, path, float(sys.argv[4]), sys.argv[5])
        return
    menu, root = layout(bus, service, path)
    lines = []
    walk(root, 0, lines)
    if mode == "layout":
        write(sys.argv[4], "".join("%d %d %s\n" % (d, e, label) for d, e, label, _ in lines))
    elif mode == "layout-ids":
        write(sys.argv[4], "".join("%d %d %d %s\n" % (i, d, e, label) for d, e, label, i in lines))
    elif mode == "click":
        target = [ident for _, _, label, ident in lines if label == sys.argv[4]][0]
        bus.call_sync(service, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)), None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        write(sys.argv[5], "clicked %d\n" % target)


main()
