#!/usr/bin/python3
"""Screen helpers for the end-to-end tests, run against the X server in DISPLAY.

usage:
  e2e_screen.py pattern X Y WIDTH HEIGHT COLOUR_FILE
                      a borderless window at a place on the screen, filled with
                      the colour named in COLOUR_FILE ("#rrggbb"), re-read
                      every 50 ms so the test can change what the screen shows
  e2e_screen.py share R G B TOLERANCE OUT
                      the fraction of the screen's pixels within TOLERANCE (per
                      channel) of the colour, sampled on a grid; writes it to OUT
  e2e_screen.py watch R G B TOLERANCE SHARE SECONDS OUT
                      writes "ready" to OUT.ready once it looks, then looks at
                      the screen until at least SHARE of it (every 16th pixel
                      each way) is within TOLERANCE of the colour; writes the
                      monotonic time it first saw that (seconds, the clock of
                      CLOCK_MONOTONIC) to OUT, or "none" after SECONDS
  e2e_screen.py answer TITLE allow|deny OUT
                      answers the question window titled TITLE as a user does:
                      a click on its last button (allow), or Escape over it
                      (deny); writes "answered X Y WIDTH HEIGHT" or "none"
  e2e_screen.py click X Y OUT
                      moves the pointer to X,Y and clicks button 1 there, as
                      a user's hand does (XTest); writes "clicked"
  e2e_screen.py pointer OUT
                      writes where the pointer is: "X Y"
"""
import os
import sys
import time


def write(path, text):
    with open(path + ".tmp", "w") as out:
        out.write(text)
    os.rename(path + ".tmp", path)


def pattern(x, y, width, height, colour_file):
    import tkinter
    root = tkinter.Tk()
    root.overrideredirect(True)
    root.geometry(f"{width}x{height}+{x}+{y}")
    shown = [""]

    def refresh():
        try:
            with open(colour_file) as source:
                colour = source.read().strip()
        except OSError:
            colour = ""
        if colour and colour != shown[0]:
            root.configure(background=colour)
            shown[0] = colour
        root.after(50, refresh)

    refresh()
    root.mainloop()


def root_window():
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    return Gdk, Gdk.get_default_root_window()


def near_fraction(gdk, root, r, g, b, tolerance, left, top, width, height, every):
    """The fraction of the area's pixels (every `every`th each way) within
    tolerance of the colour; None when the screen cannot be read."""
    pixbuf = gdk.pixbuf_get_from_window(root, left, top, width, height)
    if pixbuf is None:
        return None
    data = pixbuf.get_pixels()
    step = pixbuf.get_n_channels()
    stride = pixbuf.get_rowstride()
    near = total = 0
    for y in range(0, height, every):
        row = y * stride
        for x in range(0, width, every):
            at = row + x * step
            total += 1
            if abs(data[at] - r) <= tolerance and abs(data[at + 1] - g) <= tolerance and \
                    abs(data[at + 2] - b) <= tolerance:
                near += 1
    return near / total if total else 0.0


def share(r, g, b, tolerance, out, area=None):
    """The fraction of the screen (every fourth pixel each way) or of an area
    (every pixel) within tolerance of the colour."""
    gdk, root = root_window()
    left, top, width, height, every = 0, 0, root.get_width(), root.get_height(), 4
    if area:
        left, top, width, height, every = area[0], area[1], area[2], area[3], 1
    fraction = near_fraction(gdk, root, r, g, b, tolerance, left, top, width, height, every)
    write(out, "%.6f\n" % (fraction or 0.0))


def watch(r, g, b, tolerance, wanted, seconds, out):
    gdk, root = root_window()
    write(out + ".ready", "ready\n")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        fraction = near_fraction(gdk, root, r, g, b, tolerance, 0, 0, root.get_width(), root.get_height(), 16)
        seen = time.monotonic()
        if fraction is not None and fraction >= wanted:
            write(out, "%.6f\n" % seen)
            return
        time.sleep(0.01)
    write(out, "none\n")


def find_window(title):
    import re
    import subprocess
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    best = None
    for line in tree.splitlines():
        if '"%s"' % title not in line:
            continue
        match = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
        if match:
            width, height, x, y = (int(v) for v in match.groups())
            if best is None or width * height > best[2] * best[3]:
                best = (x, y, width, height)
    return best


def answer(title, choice, out):
    import ctypes
    found = None
    for _ in range(100):
        found = find_window(title)
        if found and found[2] > 50:
            break
        time.sleep(0.2)
    if not found:
        write(out, "none\n")
        return
    x, y, width, height = found
    xlib = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    display = ctypes.c_void_p(xlib.XOpenDisplay(None))
    time.sleep(0.5)  # the window has drawn its buttons
    if choice == "allow":
        # The buttons sit right-aligned at the bottom, the answer that shares last.
        xtst.XTestFakeMotionEvent(display, -1, x + width - 30, y + height - 22, 0)
        xlib.XSync(display, 0)
        time.sleep(0.2)
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    else:
        xtst.XTestFakeMotionEvent(display, -1, x + width // 2, y + height // 3, 0)
        xlib.XSync(display, 0)
        time.sleep(0.2)
        code = xlib.XKeysymToKeycode(display, 0xFF1B)  # Escape
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    xlib.XSync(display, 0)
    write(out, "answered %d %d %d %d\n" % found)


def xlib_and_display():
    import ctypes
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    return xlib, ctypes.c_void_p(xlib.XOpenDisplay(None))


def move(x, y, out):
    import ctypes
    xlib, display = xlib_and_display()
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    xlib.XSync(display, 0)
    write(out, "moved\n")


def click(x, y, out):
    import ctypes
    xlib, display = xlib_and_display()
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    xlib.XSync(display, 0)
    time.sleep(0.2)
    for dx in (5, 10, 15):  # a little movement, as a hand makes
        xtst.XTestFakeMotionEvent(display, -1, x + dx, y + dx, 0)
        xlib.XSync(display, 0)
        time.sleep(0.05)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xlib.XSync(display, 0)
    time.sleep(0.05)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    xlib.XSync(display, 0)
    write(out, "clicked\n")


def pointer(out):
    import ctypes
    xlib, display = xlib_and_display()
    root = ctypes.c_ulong(xlib.XDefaultRootWindow(display))
    r, c = ctypes.c_ulong(), ctypes.c_ulong()
    rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    mask = ctypes.c_uint()
    xlib.XQueryPointer(display, root, ctypes.byref(r), ctypes.byref(c), ctypes.byref(rx), ctypes.byref(ry),
                       ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
    write(out, "%d %d\n" % (rx.value, ry.value))


def main():
    mode = sys.argv[1]
    if mode == "pattern":
        pattern(*(int(v) for v in sys.argv[2:6]), sys.argv[6])
    elif mode == "click":
        click(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "pointer":
        pointer(sys.argv[2])
    elif mode == "answer":
        answer(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "move":
        move(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "watch":
        watch(*(int(v) for v in sys.argv[2:6]), float(sys.argv[6]), float(sys.argv[7]), sys.argv[8])
    elif mode == "share":
        numbers = [int(v) for v in sys.argv[2:-1]]
        share(*numbers[:4], sys.argv[-1], numbers[4:8] if len(numbers) >= 8 else None)
    else:
        sys.exit("unknown mode " + mode)


main()
