"""Reading an X server's screen from outside a program, as a person's eyes
would: XGetImage of the root window through ctypes, and the window of a
program found by its class with xdotool."""

import ctypes
import ctypes.util
import re
import struct
import subprocess
import zlib


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


_x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.POINTER(XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
    [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class Picture:
    """RGB pixels of a rectangle of the screen."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def at(self, x, y):
        x, y = int(x), int(y)
        if not (0 <= x < self.width and 0 <= y < self.height):
            return None
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def save_png(self, path):
        raw = b"".join(b"\x00" + bytes(self.rgb[y * self.width * 3:(y + 1) * self.width * 3])
                       for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0,
                                                                         0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


class Screen:
    def __init__(self, display):
        self.name = display
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = _x11.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            _x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def size(self):
        """The root window's size now (xrandr may have changed it)."""
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        _x11.XGetGeometry(self.dpy, self.root, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y), ctypes.byref(w),
                          ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth))
        return w.value, h.value

    def grab(self, x, y, width, height):
        """The screen's pixels in the rectangle, read from the X server; what
        of it lies off the screen (a window that a window manager is still
        placing, say) is black. (The server refuses a rectangle that leaves
        the screen, and Xlib ends the process that asked.)"""
        x, y, width, height = int(x), int(y), int(width), int(height)
        _x11.XSync(self.dpy, 0)
        rgb = bytearray(width * height * 3)
        screen_w, screen_h = self.size()
        x0, y0 = max(x, 0), max(y, 0)
        x1, y1 = min(x + width, screen_w), min(y + height, screen_h)
        if x1 <= x0 or y1 <= y0:
            return Picture(width, height, rgb)
        w, h = x1 - x0, y1 - y0
        image = _x11.XGetImage(self.dpy, self.root, x0, y0, w, h, ALL_PLANES, ZPIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        img = image.contents
        if img.bits_per_pixel != 32:
            raise RuntimeError(f"{img.bits_per_pixel} bits per pixel")
        line = img.bytes_per_line
        data = ctypes.string_at(img.data, line * img.height)
        for row in range(h):
            src = data[row * line:row * line + w * 4]
            at = ((y0 - y + row) * width + (x0 - x)) * 3
            # Little-endian 24-bit TrueColor: B, G, R, pad.
            rgb[at:at + w * 3:3] = src[2::4]
            rgb[at + 1:at + w * 3:3] = src[1::4]
            rgb[at + 2:at + w * 3:3] = src[0::4]
        # What XDestroyImage (a macro) does for an image of XGetImage.
        _x11.XFree(img.data)
        _x11.XFree(image)
        return Picture(width, height, rgb)


def xrandr(display, *args):
    """Runs xrandr on the display as a person at it does; its output. A
    failing run is an error."""
    r = subprocess.run(["xrandr", *args], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"}, capture_output=True,
                       text=True, timeout=10)
    if r.returncode != 0:
        raise RuntimeError(f"xrandr {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def add_screen_mode(display, width, height, output="screen"):
    """Gives the output a mode of that size, so that `xrandr -s WxH` can set
    it (Xvfb has only the size it started with; it must run with -noreset,
    or the mode goes with the last client)."""
    name = f"{width}x{height}"
    h = [width, width + 48, width + 80, width + 160]
    v = [height, height + 3, height + 8, height + 30]
    clock = f"{h[3] * v[3] * 60 / 1e6:.2f}"
    xrandr(display, "--newmode", name, clock, *map(str, h), *map(str, v))
    xrandr(display, "--addmode", output, name)


def pointer_position(display):
    """(x, y) of the pointer on the screen, or None."""
    out = xdotool(display, "getmouselocation", "--shell")
    if not out:
        return None
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["X"]), int(values["Y"])


def xdotool(display, *args, timeout=10):
    r = subprocess.run(["xdotool", *args], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                       capture_output=True, timeout=timeout)
    return r.stdout.decode().strip() if r.returncode == 0 else None


def find_window(display, window_class):
    """The id of the first visible window of that class, or None."""
    found = xdotool(display, "search", "--onlyvisible", "--class", window_class)
    return found.split()[0] if found else None


def window_geometry(display, window):
    """(x, y, width, height) of the window on the screen."""
    out = xdotool(display, "getwindowgeometry", "--shell", window)
    if not out:
        return None
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def frame_geometry(display, window):
    """(x, y, width, height) of the window with the window manager's frame
    around it, as xwininfo finds the frame; the window's own without one."""
    r = subprocess.run(["xwininfo", "-frame", "-id", str(window)], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                       capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        return None
    values = {}
    for key, name in (("Absolute upper-left X", "x"), ("Absolute upper-left Y", "y"), ("Width", "w"),
                      ("Height", "h")):
        m = re.search(rf"^\s*{key}:\s*(-?\d+)", r.stdout, re.M)
        if not m:
            return None
        values[name] = int(m.group(1))
    return values["x"], values["y"], values["w"], values["h"]


def window_state(display, window):
    """The atoms of the window's _NET_WM_STATE, as the window manager keeps it."""
    r = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                       capture_output=True, text=True, timeout=10)
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", r.stdout)) if r.returncode == 0 else set()


def window_title(display, window):
    return xdotool(display, "getwindowname", window)


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
        ("pad", ctypes.c_long * 12),
    ]


_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33


def close_window(screen, window):
    """Asks the window to close as a window manager's close button does
    (WM_DELETE_WINDOW)."""
    event = _ClientMessage()
    event.type = CLIENT_MESSAGE
    event.window = int(window)
    event.message_type = _x11.XInternAtom(screen.dpy, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = _x11.XInternAtom(screen.dpy, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    _x11.XSendEvent(screen.dpy, int(window), 0, 0, ctypes.byref(event))
    _x11.XFlush(screen.dpy)


_x11.XCreateGC.restype = ctypes.c_void_p
_x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
_x11.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
_x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint]
_x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_ulong]
_x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

GRAB_SUCCESS, ALREADY_GRABBED = 0, 1
_GRAB_MODE_ASYNC = 1


def fill(screen, x, y, width, height, rgb):
    """Paints a rectangle of the root window in one colour (0xRRGGBB)."""
    gc = _x11.XCreateGC(screen.dpy, screen.root, 0, None)
    _x11.XSetForeground(screen.dpy, gc, rgb)
    _x11.XFillRectangle(screen.dpy, screen.root, gc, x, y, width, height)
    _x11.XFreeGC(screen.dpy, gc)
    _x11.XSync(screen.dpy, 0)


def grab_keyboard(screen):
    """Takes the keyboard for this connection as a screen locker does
    (an active grab on the root window); GRAB_SUCCESS, ALREADY_GRABBED
    while another client holds it, or another X status."""
    return _x11.XGrabKeyboard(screen.dpy, screen.root, 0, _GRAB_MODE_ASYNC, _GRAB_MODE_ASYNC, 0)


def ungrab_keyboard(screen):
    _x11.XUngrabKeyboard(screen.dpy, 0)
    _x11.XSync(screen.dpy, 0)


class _ButtonEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("root", ctypes.c_ulong),
        ("subwindow", ctypes.c_ulong),
        ("time", ctypes.c_ulong),
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("x_root", ctypes.c_int),
        ("y_root", ctypes.c_int),
        ("state", ctypes.c_uint),
        ("button", ctypes.c_uint),
        ("same_screen", ctypes.c_int),
        ("pad", ctypes.c_long * 12),
    ]


BUTTON_PRESS, BUTTON_RELEASE = 4, 5
_BUTTON_PRESS_MASK, _BUTTON_RELEASE_MASK = 1 << 2, 1 << 3


def click_button(screen, window, button, x, y):
    """A press and release of a mouse button at (x, y) in the window, sent
    to it as the X server sends them: for the buttons past the ten of the
    X server's own pointer, which xdotool cannot press there."""
    for kind, mask in ((BUTTON_PRESS, _BUTTON_PRESS_MASK), (BUTTON_RELEASE, _BUTTON_RELEASE_MASK)):
        event = _ButtonEvent()
        event.type = kind
        event.window = int(window)
        event.root = screen.root
        event.x, event.y, event.x_root, event.y_root = int(x), int(y), int(x), int(y)
        event.button = button
        event.same_screen = 1
        _x11.XSendEvent(screen.dpy, int(window), 1, mask, ctypes.byref(event))
    _x11.XSync(screen.dpy, 0)
