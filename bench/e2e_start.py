#!/usr/bin/python3
"""The start benchmark's eye on the receiver's screen (the X server in DISPLAY).

usage:
  e2e_start.py watch R G B TOLERANCE SHARE SECONDS OUT
                      writes "ready" to OUT.ready once it looks, then looks at
                      the screen until at least SHARE of it (a grid of every
                      16th pixel each way) is within TOLERANCE of the colour;
                      writes the monotonic time it first saw that (seconds,
                      the clock of CLOCK_MONOTONIC) to OUT, or "none" after
                      SECONDS
"""
import os
import sys
import time


def write(path, text):
    with open(path + ".tmp", "w") as out:
        out.write(text)
    os.rename(path + ".tmp", path)


def watch(r, g, b, tolerance, share, seconds, out):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    root = Gdk.get_default_root_window()
    write(out + ".ready", "ready\n")
    deadline = time.monotonic() + seconds
    every = 16
    while time.monotonic() < deadline:
        width, height = root.get_width(), root.get_height()
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
        if pixbuf is not None:
            seen = time.monotonic()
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
            if total and near / total >= share:
                write(out, "%.6f\n" % seen)
                return
        time.sleep(0.01)
    write(out, "none\n")


def main():
    if sys.argv[1] == "watch":
        watch(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]),
              float(sys.argv[7]), sys.argv[8])


if __name__ == "__main__":
    main()
