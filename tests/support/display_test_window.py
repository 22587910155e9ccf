#!/usr/bin/env python3
"""A plain X window for the display tests: solid colour at a given place, and
every button press, release and double click written as a line to a file.

usage: display_test_window.py X Y WIDTH HEIGHT COLOUR EVENTS_FILE
"""
import sys
import tkinter

x, y, width, height = (int(v) for v in sys.argv[1:5])
colour, events_path = sys.argv[5], sys.argv[6]
events = open(events_path, "a", buffering=1)

root = tkinter.Tk()
root.overrideredirect(True)
root.geometry(f"{width}x{height}+{x}+{y}")
root.configure(background=colour, cursor="crosshair")


def record(kind):
    def handler(event):
        events.write(f"{kind} {event.num} {event.x_root} {event.y_root}\n")
    return handler


root.bind("<ButtonPress>", record("press"))
root.bind("<ButtonRelease>", record("release"))
root.bind("<Double-Button-1>", record("double"))
root.bind("<Map>", lambda e: events.write("mapped\n"))
root.mainloop()
