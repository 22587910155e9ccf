#!/usr/bin/python3
"""The two ends of the glass-to-glass measurement, on the X server in DISPLAY.

usage:
  e2e_glass.py draw X Y LOG      a strip at X,Y: a magenta marker block, then
                                 24 black or white blocks holding a frame
                                 code (16 bits and an 8-bit check); a new code
                                 every frame at about 60 per second; writes
                                 "CODE MONOTONIC_NS" for each code once drawn
  e2e_glass.py read SECONDS LOG  finds the marker on the screen, then reads the
                                 strip as fast as it can for SECONDS; writes
                                 "CODE MONOTONIC_NS" when a code is first seen
Both ends use the machine's monotonic clock, so their lines compare directly.
"""
import sys
import time

BLOCK = 24
BITS = 24


def encode(code):
    check = (code & 0xFF) ^ (code >> 8) ^ 0x5A
    return [(code >> i) & 1 for i in range(16)] + [(check >> i) & 1 for i in range(8)]


def decode(bits):
    code = sum(b << i for i, b in enumerate(bits[:16]))
    check = sum(b << i for i, b in enumerate(bits[16:]))
    return code if check == ((code & 0xFF) ^ (code >> 8) ^ 0x5A) else None


def draw(x, y, log_path):
    import tkinter
    root = tkinter.Tk()
    root.overrideredirect(True)
    width = BLOCK * (BITS + 1)
    root.geometry(f"{width}x{BLOCK}+{x}+{y}")
    canvas = tkinter.Canvas(root, width=width, height=BLOCK, highlightthickness=0, bd=0)
    canvas.pack()
    canvas.create_rectangle(0, 0, BLOCK, BLOCK, fill="#ff00ff", width=0)
    cells = [canvas.create_rectangle(BLOCK * (i + 1), 0, BLOCK * (i + 2), BLOCK, fill="#000000", width=0)
             for i in range(BITS)]
    log = open(log_path, "w", buffering=1)
    state = {"code": 0, "next": time.monotonic()}

    def tick():
        code = state["code"]
        for cell, bit in zip(cells, encode(code)):
            canvas.itemconfigure(cell, fill="#ffffff" if bit else "#000000")
        root.update_idletasks()
        root.tk.call("update")
        log.write("%d %d\n" % (code, time.monotonic_ns()))
        state["code"] = (code + 1) & 0xFFFF
        state["next"] += 1.0 / 60
        delay = max(1, int((state["next"] - time.monotonic()) * 1000))
        root.after(delay, tick)

    root.after(200, tick)
    root.mainloop()


def read(seconds, log_path):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    root = Gdk.get_default_root_window()
    log = open(log_path, "w", buffering=1)

    def magenta(data, at):
        return data[at] > 200 and data[at + 1] < 80 and data[at + 2] > 200

    # Find the marker: its top-left corner and its width (the picture's scale).
    found = None
    deadline = time.monotonic() + seconds
    while found is None and time.monotonic() < deadline:
        width, height = root.get_width(), root.get_height()
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
        data, step, stride = pixbuf.get_pixels(), pixbuf.get_n_channels(), pixbuf.get_rowstride()
        for y in range(0, height, 2):
            row = y * stride
            for x in range(0, width, 2):
                if magenta(data, row + x * step):
                    run = 0
                    while x + run < width and magenta(data, row + (x + run) * step):
                        run += 1
                    if run >= 8:
                        found = (x, y, run)
                        break
            if found:
                break
        if found is None:
            time.sleep(0.1)
    if found is None:
        sys.exit("no marker on the screen")
    mx, my, size = found
    scale = size / BLOCK
    strip_width = int(BLOCK * (BITS + 1) * scale) + 2
    centre_y = int(BLOCK * scale / 2)
    centres = [int((BLOCK * (i + 1) + BLOCK / 2) * scale) for i in range(BITS)]
    last = None
    while time.monotonic() < deadline:
        pixbuf = Gdk.pixbuf_get_from_window(root, mx, my, strip_width, int(BLOCK * scale))
        now = time.monotonic_ns()
        if pixbuf is None:
            continue
        data, step, stride = pixbuf.get_pixels(), pixbuf.get_n_channels(), pixbuf.get_rowstride()
        row = centre_y * stride
        bits = [1 if data[row + c * step + 1] > 128 else 0 for c in centres]
        code = decode(bits)
        if code is not None and code != last:
            log.write("%d %d\n" % (code, now))
            last = code


def main():
    if sys.argv[1] == "draw":
        draw(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "read":
        read(float(sys.argv[2]), sys.argv[3])
    else:
        sys.exit("unknown mode")


main()
