"""End to end: the main window's controls worked from outside as a person
would, on a private Xvfb, with xdotool, X screen grabs and the pointer's
image read back through XFixes.

Scenarios, each on the Connect screen of an app signed in to an account
with one online computer and two offline ones whose names are as long as
the server allows (but strip):
  connect-clicks
            every enabled control acts on one click right after typing in
            "Their code", also when Enter and the click come at once, in
            the frames in which the field takes the keyboard back (a table)
  connect-look
            under i3: each computer row keeps its name, its "Windows ·
            offline" and its button in columns of their own; the pointer is
            the pointing hand over the enabled controls and only there; with
            the server gone, Connect opens the viewer window above the
            main window (which i3 floats), its ended card in sight
  strip     the banner strip of a share: its red 130 x 36 "Stop sharing"
            with the pointing hand; a press on it that moves away before the
            release neither stops the share nor moves the strip; a click on
            it stops the share (check_strip_button serves remote_tray.py's
            banner too)

Usage: window_controls.py TOLVEXAN SERVER SCENARIO"""

import ctypes
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import (EMAIL, I3_NO_BORDERS, Failure, Process, Stack, Viewer, Window, clipboard_get,  # noqa: E402
                         start_window_manager, start_xvfb, wait_for)
from viewer_window import close_button  # noqa: E402
from main_window import BANNER, CONNECT_CARD, COPY, ROW_RIGHT, SCREEN, SHARE, check, start_window  # noqa: E402
from remote_pin import COMPUTER, enable_remote_access  # noqa: E402
from Xlib import display as xdisplay  # noqa: E402

# 64 characters each, the longest name the server takes, in two scripts.
LONG_NAMES = ["W" * 60 + "-end",
              "\u041a\u0430\u0431\u0438\u043d\u0435\u0442 \u6771\u4eac " * 5 + "\u043e\u0444\u0438\u0441 \u0645\u0643\u062a\u0628"]


# Where the Connect screen's controls are in the 440 x 460 window, with
# three computers in the list (the online one first).
SIGN_OUT = (378, 88)
ROW_CONNECT = (366, 128)  # the online computer's
ROW_TOPS = (113, 150, 187)
ONLINE_DOT = (46, 128)
THEIR_CODE = (170, 303)
CODE_CONNECT = (366, 306)
BACK = (220, 416)
BACKGROUND = (220, 360)


class Session:
    """The window's log read in order, with the screen it last named."""

    def __init__(self, proc):
        self.proc = proc
        self.screen = None

    def until(self, text, timeout=20):
        def match(line):
            if "window: screen screen=" in line:
                self.screen = line.split("window: screen screen=", 1)[1].split()[0]
            return line if text in line else None
        return self.proc.expect(match, repr(text), timeout, stream="err", working=self.proc)

    def shows(self, name, timeout=20):
        """Waits for the window to log that it shows the screen `name`."""
        def match(line):
            if "window: screen screen=" not in line:
                return None
            self.screen = line.split("window: screen screen=", 1)[1].split()[0]
            return self.screen == name
        return self.proc.expect(match, f"the screen {name}", timeout, stream="err", working=self.proc)


class SetWindowAttributes(ctypes.Structure):
    """Xlib's XSetWindowAttributes."""
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


class Pointer:
    """The pointer's image as the X server shows it (XFixes)."""

    def __init__(self, name):
        self.name = name
        self.d = xdisplay.Display(name)
        self.d.xfixes_query_version()

    def image(self):
        c = self.d.xfixes_get_cursor_image(self.d.screen().root)
        return c.width, c.height, c.xhot, c.yhot, tuple(c.cursor_image)

    def reference(self, shape):
        """The image of a cursor of the X cursor font, shown over a window of
        this test's own (made through Xlib, as a toolkit makes its cursors)."""
        x11 = x11_screen._x11
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x11.XCreateFontCursor.restype = ctypes.c_ulong
        x11.XCreateFontCursor.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        for f in (x11.XDefineCursor,):
            f.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        for f in (x11.XMapRaised, x11.XDestroyWindow):
            f.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                                ctypes.POINTER(SetWindowAttributes)]
        screen = x11_screen.Screen(self.name)
        try:
            w = x11.XCreateSimpleWindow(screen.dpy, screen.root, 1100, 600, 100, 100, 0, 0, 0)
            # Out of the window manager's hands: where it is, above the rest.
            x11.XChangeWindowAttributes(screen.dpy, w, 1 << 9, ctypes.byref(SetWindowAttributes(override_redirect=1)))
            x11.XDefineCursor(screen.dpy, w, x11.XCreateFontCursor(screen.dpy, shape))
            x11.XMapRaised(screen.dpy, w)
            x11.XSync(screen.dpy, 0)
            # --sync: back once the pointer is over the window, whose cursor
            # the server then shows.
            check(x11_screen.xdotool(self.name, "mousemove", "--sync", "1150", "650") is not None, "moving failed")
            image = self.image()
            x11.XDestroyWindow(screen.dpy, w)
            x11.XSync(screen.dpy, 0)
            return image
        finally:
            screen.close()

    def shows_over(self, window_id, at, wanted, timeout=5):
        """Moves the pointer to `at` in the window; whether the image there
        comes to be one that `wanted` accepts."""
        x11_screen.xdotool(self.name, "mousemove", "--window", str(window_id), str(at[0]), str(at[1]))
        try:
            wait_for(lambda: wanted(self.image()), f"the pointer's image at {at}", timeout)
            return True
        except Failure:
            return False


def listed(window):
    """The list shows its rows: the online computer's dot is lit."""
    x, y, _, _ = window.geometry()
    r, g, b = window.screen.grab(x + ONLINE_DOT[0], y + ONLINE_DOT[1], 1, 1).at(0, 0)
    return r < 90 and g > 190 and b > 190


def back_on_connect(stack, window, session, cfg):
    """From wherever the last case left the window, back to the Connect
    screen with its list (signed in again after a sign-out)."""
    if session.screen == "connect":
        return
    if session.screen == "connect-signed-out":
        code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(cfg), EMAIL, "Helper")
        check(code == 0, f"signin failed: {out}{err}")
        window.click(BACK)
        session.shows("start")
    check(session.screen == "start", f"the window shows {session.screen}")
    window.click(CONNECT_CARD)
    session.shows("connect")
    wait_for(lambda: listed(window), "the list of computers", working=session.proc)


BUTTON_LEFT = 330  # of the rows' Connect
CARD_FILL = (13, 20, 26)


def text_runs(window, top):
    """The row's text left of its button as runs of inked columns with
    fewer than 6 clear columns inside (a word space is narrower): a list of
    (first column, end column, the run's ink as bytes)."""
    x, y, _, _ = window.geometry()
    band = window.screen.grab(x, y + top + 3, BUTTON_LEFT, 24)
    runs, start, clear, ink = [], None, 0, []
    for col in range(56, BUTTON_LEFT):
        column = bytes(1 if max(abs(a - b) for a, b in zip(band.at(col, r), CARD_FILL)) > 24 else 0
                       for r in range(band.height))
        if any(column):
            if start is None:
                start, ink = col, []
            elif clear:
                ink.append(bytes(band.height) * clear)
            ink.append(column)
            clear = 0
        elif start is not None:
            clear += 1
            if clear >= 6:
                runs.append((start, col - clear + 1, b"".join(ink)))
                start, clear = None, 0
    if start is not None:
        runs.append((start, BUTTON_LEFT - clear, b"".join(ink)))
    return runs


NOTE = (28, 326, 384, 22)  # the note under the code row: x, y, width, height


def note_area(window):
    x, y, _, _ = window.geometry()
    return window.screen.grab(x + NOTE[0], y + NOTE[1], NOTE[2], NOTE[3]).rgb


def viewer_opened(target, session):
    line = session.until("window: viewer opened", timeout=10)
    check(f"target=[{target}" in line, line)
    os.kill(int(re.search(r"pid=(\d+)", line).group(1)), signal.SIGTERM)


def row_connect(case):
    viewer_opened("--, ", case.session)


def code_connect(case):
    # A whole code: the click opens the viewer. When Enter came first, Enter
    # opened it and emptied the field; the click then finds no code, and
    # the note says so.
    viewer_opened("--code, 123456789012", case.session)
    if "Return" in case.lead:
        wait_for(lambda: note_area(case.window) == case.short_code_note, "the note on the empty code", 10)


def screen_shown(name):
    return lambda case: case.session.shows(name, timeout=10)


class Case:
    def __init__(self, session, window, lead, short_code_note):
        self.session, self.window, self.lead, self.short_code_note = session, window, lead, short_code_note


# The enabled controls of the Connect screen: (name, where, what is typed
# first, what the click does).
CONTROLS = [
    ("the online computer's Connect", ROW_CONNECT, "1234 56", row_connect),
    ("Connect beside the field", CODE_CONNECT, "1234 5678 9012", code_connect),
    ("Back", BACK, "1234 56", screen_shown("start")),
    ("Sign out", SIGN_OUT, "1234 56", screen_shown("connect-signed-out")),
]
# What comes in one burst with the click, right after the typing. Enter
# with a short code leaves the screen with "The code has 12 digits." and the
# field gives up the keyboard and takes it back; the window handles one key
# press or button change a frame, so the press lands in the frame after
# Enter, or (with a Shift between) in the one after that.
LEADS = [[], ["Return"], ["Return", "shift"]]
def connect_screen(stack, display):
    """The window on the Connect screen of an app signed in to an account
    with one online computer and two that are only linked."""
    host_cfg = stack.folder("host")
    enable_remote_access(stack, host_cfg)
    host = stack.start(Process, "host", ["remote", "run", "--no-banner", "--test-pattern"],
                       TOLVEXAN_CONFIG_DIR=host_cfg, TOLVEXAN_LOG="warn,tolvexan=info")
    host.expect(lambda l: l if l.startswith(f'Online: "{COMPUTER}"') else None, "the host online", 30)
    for name in LONG_NAMES:
        tolvexan_e2e.link_device(stack.url, name, EMAIL)
    cfg = stack.folder("window-config")
    code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(cfg), EMAIL, "Helper")
    check(code == 0, f"signin failed: {out}{err}")
    proc, window, cfg = start_window(stack, display)
    session = Session(proc)
    session.shows("start")
    back_on_connect(stack, window, session, cfg)
    return window, session, cfg


def scenario_connect_clicks(stack, display):
    window, session, cfg = connect_screen(stack, display)
    # What the note looks like when it says "The code has 12 digits.".
    empty = note_area(window)
    window.type(THEIR_CODE, "1", focused=True)
    check(x11_screen.xdotool(display, "key", "Return") is not None, "pressing Enter failed")
    short_code_note = wait_for(lambda: (lambda n: n if n != empty else None)(note_area(window)), "the note")

    lost = []
    for name, at, typed, acts in CONTROLS:
        for lead in LEADS:
            back_on_connect(stack, window, session, cfg)
            window.type(THEIR_CODE, typed, focused=True)  # the field has the keyboard on its own
            steps = ["key", "--delay", "0", *lead] if lead else []
            steps += ["mousemove", "--window", window.id, str(at[0]), str(at[1]), "mousedown", "1", "mouseup", "1"]
            check(x11_screen.xdotool(display, *steps) is not None, f"clicking {name} failed")
            try:
                acts(Case(session, window, lead, short_code_note))
            except Failure as e:
                lost.append(f"{name} after typing {typed!r}{''.join(' ' + k for k in lead)}: {e}")
    check(not lost, "clicks that did nothing: " + "; ".join(lost))


# Window managers of a scenario, ended with the X server.
window_managers = []


def scenario_connect_look(stack, display):
    window_managers.append(start_window_manager(display, "i3", stack.folder("i3"), I3_NO_BORDERS)[0])
    window, session, _ = connect_screen(stack, display)
    # The rows of the long names: the name shortened in its own column,
    # then the whole "Windows · offline", both clear of the button.
    offline_rows = [text_runs(window, top) for top in ROW_TOPS[1:]]
    for runs in offline_rows:
        check(len(runs) >= 2, f"a long name's row runs together: ink at columns {[r[:2] for r in runs]}")
    states = [runs[-1] for runs in offline_rows]
    check(states[0][2] == states[1][2] and states[0][1] - states[0][0] > 60,
          f"the two rows' \u201cWindows \u00b7 offline\u201d differ or are cut: {[s[:2] for s in states]}")

    # The pointing hand over each enabled control, and nowhere else: not
    # over a disabled button, the text field or the background.
    pointer = Pointer(display)
    hand = pointer.reference(60)  # XC_hand2, what the toolkit's hand cursor is on X
    wrong = []
    for name, at in [("Sign out", SIGN_OUT), ("the online computer's Connect", ROW_CONNECT),
                     ("Connect beside the field", CODE_CONNECT), ("Back", BACK)]:
        for other, where in [("a disabled Connect", (366, ROW_TOPS[1] + 15)), ("the code field", THEIR_CODE),
                             ("the background", BACKGROUND)]:
            if not pointer.shows_over(window.id, at, lambda image: image == hand):
                wrong.append(f"no pointing hand over {name}")
            if not pointer.shows_over(window.id, where, lambda image: image != hand):
                wrong.append(f"the pointing hand over {other}")
    check(not wrong, "; ".join(sorted(set(wrong))))

    # The server gone after the list was shown: Connect on the online
    # computer opens the viewer window all the same, which says why, and
    # shows it in front: the shot is the screen's, where the main window
    # (floated by i3, in the middle) would hide the card.
    stack.server.stop()
    window.click(ROW_CONNECT)
    opened = session.until("window: viewer opened", timeout=10)
    viewer = Window(display, int(re.search(r"pid=(\d+)", opened).group(1)))
    at = viewer.wait(lambda: close_button(viewer.shot()), "the viewer's ended card", 30)
    viewer.save("connect-unreachable.png")
    viewer.xdotool("mousemove", "--window", viewer.id, str(at[0]), str(at[1]), "click", "1")
    wait_for(lambda: not x11_screen.find_window(display, "tolvexan-viewer"), "the viewer's window closed by Close")


DANGER_BUTTON = (130, 36)


def red_button(picture, x, y):
    """(width, height) of the salmon-red button through (x, y) of the
    picture: the runs of its fill along that row and that column."""
    def red(p):
        return p is not None and p[0] > 225 and 90 <= p[1] <= 200 and 80 <= p[2] <= 195 and p[0] - p[1] > 50
    if not red(picture.at(x, y)):
        return None
    left = right = x
    while red(picture.at(left - 1, y)):
        left -= 1
    while red(picture.at(right + 1, y)):
        right += 1
    top = bottom = y
    while red(picture.at(x, top - 1)):
        top -= 1
    while red(picture.at(x, bottom + 1)):
        bottom += 1
    return right - left + 1, bottom - top + 1


def check_strip_button(desk_screen, geometry, pointer, window_id, what):
    """The strip's button: red, 130 x 36 at its right end, and the pointing
    hand over it but not beside it. Returns the button's centre in the strip."""
    x, y, w, h = geometry
    centre = (w - 16 - DANGER_BUTTON[0] // 2, h // 2)
    # Measured along a line below the label's letters, once the strip has
    # drawn itself at its new size (the window manager's resize comes first).
    seen = []

    def measured():
        size = red_button(desk_screen.grab(x, y, w, h), centre[0] - 50, centre[1] + 12)
        seen.append(size)
        return size is not None and abs(size[0] - DANGER_BUTTON[0]) <= 2 and abs(size[1] - DANGER_BUTTON[1]) <= 2

    try:
        wait_for(measured, f"{what}'s button", 10)
    except Failure:
        raise Failure(f"{what}: the button is not the red {DANGER_BUTTON[0]} x {DANGER_BUTTON[1]} one ({seen[-1]})")
    hand = pointer.reference(60)
    check(pointer.shows_over(window_id, centre, lambda image: image == hand),
          f"{what}: no pointing hand over the button")
    check(pointer.shows_over(window_id, (200, h // 2), lambda image: image != hand),
          f"{what}: the pointing hand beside the button")
    return centre


def scenario_strip(stack, display):
    proc, window, _ = start_window(stack, display)
    session = Session(proc)
    session.shows("start")
    window.click(SHARE)
    session.shows("code")
    window.click(COPY)
    code = wait_for(lambda: (lambda t: t if t and re.fullmatch(r"\d{12}", t) else None)(clipboard_get(display)),
                    "the code on the clipboard")
    helper_cfg = stack.folder("helper")
    tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(helper_cfg), "helper@example.org", "Helper")
    viewer = stack.start(Viewer, "viewer", ["connect", "--code", code, "--headless"], TOLVEXAN_CONFIG_DIR=helper_cfg)
    session.shows("asking")
    window.click(ROW_RIGHT)  # Allow
    viewer.event("live", timeout=60)
    # The window takes the strip's size first and its place after: the strip
    # is measured where it stays, centred at the top.
    banner = ((SCREEN[0] - BANNER[0]) // 2, 44) + BANNER
    wait_for(lambda: window.geometry() == banner, f"the banner strip (now {window.geometry()})")
    strip = window.geometry()
    pointer = Pointer(display)
    button = check_strip_button(window.screen, strip, pointer, window.id, "the share's strip")

    # A press on "Stop sharing", a move away, the release: the press is
    # called off. The strip stays where it is and the share goes on.
    x, y = strip[0] + button[0], strip[1] + button[1]
    steps = ["mousemove", str(x), str(y), "mousedown", "1"]
    for i in range(1, 6):
        steps += ["sleep", "0.05", "mousemove", str(x - 60 * i), str(y + 30 * i)]
    steps += ["sleep", "0.1", "mouseup", "1"]
    check(x11_screen.xdotool(display, *steps) is not None, "pressing and moving away failed")
    # The pointer back over the button lights it up once the window has
    # handled all of that (it takes input in order).
    lit = (x - 58, y + 12)

    def settled():
        ended = any("window: session over" in line for line in proc.transcript)
        return ended or window.geometry() != strip or (window.screen.grab(*lit, 1, 1).at(0, 0) or (0, 0))[1] > 145
    x11_screen.xdotool(display, "mousemove", str(x), str(y))
    wait_for(settled, "the button lit under the pointer")
    check(not any("window: session over" in line for line in proc.transcript), "the press moved away stopped the share")
    check(window.geometry() == strip, f"the strip moved from {strip} to {window.geometry()}")

    # A click on it stops the share.
    x11_screen.xdotool(display, "click", "1")
    session.until("window: session over")
    viewer.event("ended", timeout=20)


def main():
    program, server_bin, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    stack = Stack(program, server_bin)
    xvfb, display = start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}")
    failed = True
    try:
        scenarios = {"connect-clicks": scenario_connect_clicks, "connect-look": scenario_connect_look,
                     "strip": scenario_strip}
        scenarios[scenario](stack, display)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        for server in [*window_managers, xvfb]:
            server.terminate()
            server.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
