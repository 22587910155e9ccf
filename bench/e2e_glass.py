#!/usr/bin/python3
"""The two ends of the glass-to-glass measurement, on the X server in DISPLAY.

usage:
  e2e_glass.py draw X Y LOG      a strip at X,Y: a magenta marker block, then
                                 24 black or white blocks holding a frame
                                 code (16 bits and an 8-bit check); a new code
                                 59.8 times a second; writes
                                 "CODE MONOTONIC_NS" for each code once drawn
  e2e_glass.py read SECONDS LOG  finds the marker on the screen, then reads a
                                 row through the strip with MIT-SHM as fast as
                                 the X server answers for SECONDS; writes
                                 "CODE MONOTONIC_NS" when a code is first seen
  e2e_glass.py prepare MODE W H DIR
                                 makes the clip MODE plays at W x H in DIR
  e2e_glass.py content MODE W H DIR
                                 shows MODE on a W x H screen until ended:
                                   still   nothing (the strip alone changes)
                                   blocks  random grey blocks over the lower
                                           half, new every frame
                                   video   a zooming fractal with grain over
                                           the whole screen: every macroblock
                                           changes every frame
                                   scroll  a page of text scrolling 6 px a frame
                                   drag    a window dragged 12 px a frame over
                                           a page of text
                                 blocks and video are clips made beforehand
                                 (one second of BGRA frames, looped) put into
                                 a window through MIT-SHM at 60 frames a
                                 second (ffplay drew them through a software
                                 OpenGL on about every core and showed half
                                 the frames); scroll and drag are drawn by
                                 Tk, so the X server copies what moved
Both ends use the machine's monotonic clock, so their lines compare directly.
"""
import ctypes
import ctypes.util
import os
import random
import re
import subprocess
import sys
import time

BLOCK = 24
BITS = 24
# Codes a second. A screen changing throughout is grabbed on a schedule of
# 60 a second (ours: the capture's allowance; the baseline: x11grab's clock),
# and a code drawn at exactly 60 a second keeps one place in that schedule for
# a whole run: each run's latency carried a wait of its own, anywhere from
# nothing to a frame. Slightly slower, the code passes every place in the
# schedule every 5 seconds, so a run measures the average wait.
STRIP_RATE = 59.8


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
        if code % 30 == 0:
            root.lift()  # above a content window that came up later
        root.update_idletasks()
        root.tk.call("update")
        log.write("%d %d\n" % (code, time.monotonic_ns()))
        state["code"] = (code + 1) & 0xFFFF
        state["next"] += 1.0 / STRIP_RATE
        delay = max(1, int((state["next"] - time.monotonic()) * 1000))
        root.after(delay, tick)

    root.after(200, tick)
    root.mainloop()


class ShmScreen:
    """Grabs rectangles of the root window through MIT-SHM (XShmGetImage)
    into a shared segment, or puts a shared image on it (XShmPutImage): one
    request, no pixels on the socket. python3-xlib has no MIT-SHM, so this
    speaks to libX11 and libXext through ctypes."""

    class XImage(ctypes.Structure):
        # The leading fields of Xlib's XImage, as far as this reads.
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int)]

    class WindowAttributes(ctypes.Structure):
        # Xlib's XSetWindowAttributes.
        _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                    ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                    ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                    ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                    ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]

    class SegmentInfo(ctypes.Structure):
        _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int), ("shmaddr", ctypes.c_void_p),
                    ("readOnly", ctypes.c_int)]

    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        xext = ctypes.CDLL(ctypes.util.find_library("Xext"))
        self.libc = ctypes.CDLL(None, use_errno=True)
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultScreen", "XDisplayWidth", "XDisplayHeight", "XDefaultDepth"):
            getattr(x11, name).argtypes = [ctypes.c_void_p] + ([ctypes.c_int] if name != "XDefaultScreen" else [])
        x11.XRootWindow.restype = ctypes.c_ulong
        x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDefaultVisual.restype = ctypes.c_void_p
        x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xext.XShmQueryExtension.argtypes = [ctypes.c_void_p]
        xext.XShmCreateImage.restype = ctypes.POINTER(self.XImage)
        xext.XShmCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                         ctypes.c_void_p, ctypes.POINTER(self.SegmentInfo), ctypes.c_uint,
                                         ctypes.c_uint]
        xext.XShmAttach.argtypes = [ctypes.c_void_p, ctypes.POINTER(self.SegmentInfo)]
        xext.XShmGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.XImage), ctypes.c_int,
                                      ctypes.c_int, ctypes.c_ulong]
        xext.XShmPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.POINTER(self.XImage),
                                      ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_int]
        x11.XDefaultGC.restype = ctypes.c_void_p
        x11.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCreateWindow.restype = ctypes.c_ulong
        x11.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                      ctypes.c_ulong, ctypes.POINTER(self.WindowAttributes)]
        x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.x11, self.xext = x11, xext
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display")
        if not xext.XShmQueryExtension(self.display):
            sys.exit("the X server has no MIT-SHM")
        screen = x11.XDefaultScreen(self.display)
        self.root = x11.XRootWindow(self.display, screen)
        self.visual = x11.XDefaultVisual(self.display, screen)
        self.depth = x11.XDefaultDepth(self.display, screen)
        self.width = x11.XDisplayWidth(self.display, screen)
        self.height = x11.XDisplayHeight(self.display, screen)
        self.gc = x11.XDefaultGC(self.display, screen)
        self.images = []

    def image(self, width, height):
        """A shared image of width x height, BGRX rows of bytes_per_line."""
        info = self.SegmentInfo()
        image = self.xext.XShmCreateImage(self.display, self.visual, self.depth, 2, None, ctypes.byref(info),
                                          width, height)  # 2: ZPixmap
        if not image or image.contents.bits_per_pixel != 32:
            sys.exit("no 32-bit shared image")
        size = image.contents.bytes_per_line * height
        info.shmid = self.libc.shmget(0, size, 0o1000 | 0o600)  # IPC_PRIVATE, IPC_CREAT
        if info.shmid < 0:
            sys.exit("shmget failed")
        info.shmaddr = self.libc.shmat(info.shmid, None, 0)
        image.contents.data = info.shmaddr
        info.readOnly = 0
        attached = self.xext.XShmAttach(self.display, ctypes.byref(info))
        self.x11.XSync(self.display, 0)
        self.libc.shmctl(info.shmid, 0, None)  # IPC_RMID: gone once both sides detach
        if not attached:
            sys.exit("XShmAttach failed")
        self.images.append(info)  # kept alive with the image
        return image

    def grab(self, image, x, y):
        """The rectangle at x, y into `image`; its pixels as a memoryview."""
        if not self.xext.XShmGetImage(self.display, self.root, image, x, y, 0xFFFFFFFF):
            return None
        return self.pixels(image)

    def pixels(self, image):
        """The image's pixels as a writable buffer."""
        contents = image.contents
        return (ctypes.c_char * (contents.bytes_per_line * contents.height)).from_address(contents.data)

    def window(self, x, y, width, height):
        """A borderless window at x, y above the others, placed by no window
        manager."""
        attributes = self.WindowAttributes()
        attributes.override_redirect = 1
        window = self.x11.XCreateWindow(self.display, self.root, x, y, width, height, 0, 0, 1, None, 1 << 9,
                                        ctypes.byref(attributes))  # InputOutput, CWOverrideRedirect
        self.x11.XMapRaised(self.display, window)
        self.x11.XSync(self.display, 0)
        return window

    def put(self, image, window):
        """`image` into `window`; returns once the server has read it."""
        contents = image.contents
        self.xext.XShmPutImage(self.display, window, self.gc, image, 0, 0, 0, 0, contents.width, contents.height, 0)
        self.x11.XSync(self.display, 0)


def read(seconds, log_path):
    grabber = ShmScreen()
    log = open(log_path, "w", buffering=1)
    screen = grabber.image(grabber.width, grabber.height)
    stride = screen.contents.bytes_per_line
    # B, G, R, X bytes: a run of at least 8 magenta pixels.
    marker = re.compile(rb"(?:[\xc9-\xff][\x00-\x4f][\xc9-\xff].){8,}", re.DOTALL)

    # Find the marker: its top-left corner and its width (the picture's scale).
    found = None
    deadline = time.monotonic() + seconds
    while found is None and time.monotonic() < deadline:
        pixels = grabber.grab(screen, 0, 0)
        data = bytes(pixels) if pixels is not None else b""
        for y in range(0, grabber.height if data else 0):
            row = data[y * stride:y * stride + grabber.width * 4]
            for match in marker.finditer(row):
                if match.start() % 4 == 0:
                    found = (match.start() // 4, y, (match.end() - match.start()) // 4)
                    break
            if found:
                break
        if found is None:
            time.sleep(0.1)
    if found is None:
        sys.exit("no marker on the screen")
    mx, my, size = found
    scale = size / BLOCK
    strip_width = min(int(BLOCK * (BITS + 1) * scale) + 2, grabber.width - mx)
    centre_y = my + int(BLOCK * scale / 2)
    centres = [int((BLOCK * (i + 1) + BLOCK / 2) * scale) * 4 + 1 for i in range(BITS)]  # green bytes
    # One row through the middle of the strip, as fast as the server answers.
    line = grabber.image(strip_width, 1)
    last = None
    while time.monotonic() < deadline:
        pixels = grabber.grab(line, mx, centre_y)
        now = time.monotonic_ns()
        if pixels is None:
            continue
        row = bytes(pixels)
        code = decode([1 if row[c] > 128 else 0 for c in centres])
        if code is not None and code != last:
            log.write("%d %d\n" % (code, now))
            last = code


CLIP_FRAMES = 60


def clip_geometry(mode, width, height):
    """Where a clip is shown: (x, y, w, h)."""
    if mode == "blocks":
        return 0, height // 2, width, height - height // 2
    return 0, 0, width, height


def clip_path(mode, width, height, folder):
    return os.path.join(folder, "%s-%dx%d.bgra" % (mode, width, height))


def prepare(mode, width, height, folder):
    """One second of the clip as raw BGRA frames, made once per size."""
    if mode not in ("blocks", "video"):
        return
    path = clip_path(mode, width, height, folder)
    if os.path.exists(path):
        return
    _, _, w, h = clip_geometry(mode, width, height)
    if mode == "blocks":
        # 16-pixel grey blocks, each a new random shade every frame.
        source = ("nullsrc=s=%dx%d:rate=60,geq=lum='256*random(1)':cb=128:cr=128,"
                  "scale=%dx%d:flags=neighbor" % ((w + 15) // 16, (h + 15) // 16, (w + 15) // 16 * 16,
                                                   (h + 15) // 16 * 16) + ",crop=%d:%d:0:0" % (w, h))
    else:
        # Zooming into the set over the second, with grain on every pixel.
        source = ("mandelbrot=s=%dx%d:rate=60:maxiter=96:start_scale=1.5:end_scale=0.3:end_pts=60,"
                  "scale=%dx%d:flags=bicubic,"
                  "format=yuv420p,noise=alls=12:allf=t+u" % (w // 2, h // 2, w, h))
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v",
                    str(CLIP_FRAMES), "-pix_fmt", "bgra", "-f", "rawvideo", path + ".part"], check=True)
    os.rename(path + ".part", path)


def page_text(lines):
    words = ("the of screen display window frame encoder latency pixel share mirror extend network "
             "packet decoder capture refresh colour picture stream layer video motion text page").split()
    rng = random.Random(7)
    return "\n".join("%5d  " % i + " ".join(rng.choice(words) for _ in range(rng.randint(8, 22)))
                     for i in range(lines))


def text_page(width, height, lines):
    import tkinter
    root = tkinter.Tk()
    root.overrideredirect(True)
    root.geometry("%dx%d+0+0" % (width, height))
    text = tkinter.Text(root, font=("DejaVu Sans Mono", 11), bg="#ffffff", fg="#202020", bd=0,
                        highlightthickness=0, wrap="none", padx=8)
    text.insert("1.0", page_text(lines))
    text.configure(state="disabled")
    text.pack(fill="both", expand=True)
    return root, text


def every_frame(root, step):
    """Calls step() about 60 times a second on the program's own clock."""
    state = {"next": time.monotonic()}

    def tick():
        step()
        root.update_idletasks()
        state["next"] += 1.0 / 60
        root.after(max(1, int((state["next"] - time.monotonic()) * 1000)), tick)

    root.after(200, tick)


def play(path, x, y, w, h):
    """The clip at `path` (raw BGRA, w x h) in a window at x, y, 60 frames a
    second, looped until ended; a frame that comes late is shown at once,
    none is skipped."""
    screen = ShmScreen()
    window = screen.window(x, y, w, h)
    image = screen.image(w, h)
    if image.contents.bytes_per_line != w * 4:
        sys.exit("padded shared image rows")
    frame = memoryview(screen.pixels(image)).cast("B")
    clip = os.open(path, os.O_RDONLY)
    frames = os.fstat(clip).st_size // len(frame)
    if frames == 0:
        sys.exit("an empty clip")
    index = 0
    next_frame = time.monotonic()
    while True:
        offset, filled = index * len(frame), 0
        while filled < len(frame):
            count = os.preadv(clip, [frame[filled:]], offset + filled)
            if count <= 0:
                sys.exit("the clip ended early")
            filled += count
        index = (index + 1) % frames
        next_frame += 1.0 / 60
        delay = next_frame - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_frame = time.monotonic()
        screen.put(image, window)


def content(mode, width, height, folder):
    if mode == "still":
        while True:
            time.sleep(3600)
    if mode in ("blocks", "video"):
        play(clip_path(mode, width, height, folder), *clip_geometry(mode, width, height))
    if mode == "scroll":
        # Far more lines than a run scrolls through.
        root, text = text_page(width, height, 8000)
        every_frame(root, lambda: text.yview_scroll(6, "pixels"))
        root.mainloop()
    if mode == "drag":
        import tkinter
        root, _ = text_page(width, height, 200)
        root.update()  # the page first, the window above it
        window = tkinter.Toplevel(root)
        window.overrideredirect(True)
        w, h = width // 3, height // 3
        frame = tkinter.Frame(window, bg="#3060a0", width=w, height=h)
        frame.pack(fill="both", expand=True)
        tkinter.Label(frame, text="a window being dragged", bg="#e8e8e8", font=("DejaVu Sans", 14)).place(
            x=8, y=8, width=w - 16, height=h - 16)
        state = {"x": 0, "y": height // 3, "dx": 12}

        def step():
            if not 0 <= state["x"] + state["dx"] <= width - w:
                state["dx"] = -state["dx"]
                state["y"] = (state["y"] + height // 7) % (height - h)
            state["x"] += state["dx"]
            window.geometry("%dx%d+%d+%d" % (w, h, state["x"], state["y"]))

        step()
        window.update()
        window.lift()
        every_frame(root, step)
        root.mainloop()
    sys.exit("unknown content")


def main():
    if sys.argv[1] == "draw":
        draw(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "read":
        read(float(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] in ("prepare", "content"):
        action = prepare if sys.argv[1] == "prepare" else content
        action(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit("unknown mode")


main()
