#!/usr/bin/python3
"""A viewer's side of the control connection, for the consent tests: asks an
instance to mirror its screen (Request Start Server) and writes the command
it answers with.

usage: e2e_viewer.py ADDRESS%INTERFACE PORT OUT
  OUT gets one line: the answering command's number (7 accepted, 8 rejected,
  9 failed), or "closed" / "timeout". Once accepted, the viewer moves the
  pointer to a quarter of the width and half the height of the shared
  display and clicks there, as a viewer's user does.
"""
import os
import socket
import struct
import sys
import time

CONTROL = struct.unpack(">I", b"SCRC")[0]
POINTER = struct.unpack(">I", b"SCRI")[0]
POINTER_MAGIC = struct.unpack(">I", b"ZMPI")[0]
MOUSE_MOVED, LEFT_DOWN, LEFT_UP = 4, 1, 3
MAGIC = struct.unpack(">I", b"VXSC")[0]
REQUEST_START_SERVER = 3
FLAG_TCP_MEDIA = 0x8


def write(path, text):
    with open(path + ".tmp", "w") as out:
        out.write(text + "\n")
    os.rename(path + ".tmp", path)


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    address, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    host, _, interface = address.partition("%")
    conn = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    conn.connect((host, port, 0, socket.if_nametoindex(interface)))
    # Version 2: magic, version, command, width, height, flags, bitrate cap, request id.
    command = struct.pack("<8I", MAGIC, 2, REQUEST_START_SERVER, 1280, 720, FLAG_TCP_MEDIA, 0, 4242)
    conn.sendall(struct.pack(">II", 8 + len(command), CONTROL) + command)
    conn.settimeout(120)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            header = read_exact(conn, 8)
        except socket.timeout:
            break
        if header is None:
            write(out, "closed")
            return
        length, kind = struct.unpack(">II", header)
        payload = read_exact(conn, length - 8)
        if payload is None:
            write(out, "closed")
            return
        if kind == CONTROL and len(payload) >= 32:
            fields = struct.unpack("<8I", payload[:32])
            if fields[0] == MAGIC and fields[2] in (7, 8, 9):
                if fields[2] == 7:
                    time.sleep(1.5)  # the sender starts
                    for sequence, event in enumerate((MOUSE_MOVED, LEFT_DOWN, LEFT_UP), start=1):
                        body = struct.pack(">7I", POINTER_MAGIC, 1, sequence, event, 250000, 500000, 1)
                        conn.sendall(struct.pack(">II", 8 + len(body), POINTER) + body)
                        time.sleep(0.1)
                write(out, str(fields[2]))
                time.sleep(2)
                return
    write(out, "timeout")


main()
