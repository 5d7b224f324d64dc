"""End to end: the main window, worked from outside as a person would.
`tolvexan` with no command opens it on a private Xvfb (Mesa's software
OpenGL) against the stand-in server; the test clicks and types with
xdotool, reads the window back from the X server, opens the approval pages
that the window hands to the browser (a stand-in xdg-open records them) and
checks the UI shots that TOLVEXAN_UI_SHOTS has the window write.

Scenarios:
  screens   remote access turned on and the app signed in from the window,
            every screen on the way shot and checked
  share     a share from the window answered by `connect --headless`, the
            consent given by a click on Allow, the banner strip, the end
  handover  a second start hands its request to the open window
  server-gone
            the window's X server killed, or ended with no window manager,
            on each screen that waits for the person and under a share:
            the window ends with its failure, the helper is told, and the
            next start on a new X server opens a window
  renderer  without OpenGL 3.3 the window opens in a second process that
            draws with the other renderer
  scripts   names in Hebrew, Arabic and with an emoji in the Connect list,
            read back from the screen: each as it is seen
  install-update
            a loose copy installs itself from the window and opens again
            from the install folder; there it finds the newer build that
            the server offers, and "Update and restart" installs it and
            opens the window again from the new program

  climb     three shares from the window under openbox at a dpi: the
            window comes back where it stood, its frame and all
  keyboard  the window under openbox at a dpi worked with the keyboard
            alone: the focus ring moved by Tab and Shift+Tab, Return and
            Space pressing, Escape going back, a share given and stopped
  typed     Hebrew and Arabic typed into the rename field, drawn as they
            are seen while typed, the caret where the next letter goes;
            saved, and a name typed over it in the next rename

Usage: main_window.py TOLVEXAN SERVER SCENARIO [TOLVEXAN_NEXT UPDATE_KEY | DPI]"""

import glob
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import (Failure, Process, Stack, Viewer, at_rest, clipboard_get, clipboard_set,  # noqa: E402
                         load_dpi, start_window_manager, start_xvfb, wait_for)

UPDATES = tempfile.mkdtemp(prefix="tvx-window-updates-")

SCREEN = (1280, 800)
NORMAL = (440, 460)
BANNER = (600, 56)
EMAIL = "owner@example.org"

# Where the controls are in the 440 x 460 window (its fonts and layout are
# the program's own, so they do not move).
SHARE = (220, 154)
COPY = (220, 222)
REMOTE_CARD = (220, 355)
CONNECT_CARD = (220, 407)
PIN = (120, 189)
PIN_AGAIN = (318, 189)
ROW_LEFT = (120, 414)   # Back, Decline
ROW_RIGHT = (316, 414)  # Turn on, Allow, Turn off
OPEN_IN_BROWSER = (220, 221)
SIGN_IN = (220, 370)
BACK_LOW = (220, 416)   # the plain Back or Cancel at the very bottom
THEIR_CODE = (170, 229)
REACH_IT_TOO = (354, 184)  # on the remote-access screen without the service
NOTE_TOP, NOTE_BOTTOM = 264, 300  # the note under the status block there
NOTICE_BUTTON = (360, 234)  # Install, or Update and restart
RENAME = (384, 240)  # Rename in the Name row of the remote-access screen, then Save
NAME_FIELD_AT = (200, 240)
NOTE_BOX = (28, NOTE_TOP, 412, NOTE_BOTTOM)


def check(condition, what):
    if not condition:
        raise Failure(what)


def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            check((depth, colour) == (8, 6), f"{path}: not 8-bit RGBA")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def bright_pixels(rows, x0, y0, x1, y1, level=190):
    """Pixels in the box that are light text on the dark background."""
    count = 0
    for y in range(y0, min(y1, len(rows))):
        row = rows[y]
        for x in range(x0, min(x1, len(row) // 4)):
            r, g, b = row[4 * x], row[4 * x + 1], row[4 * x + 2]
            if min(r, g, b) >= level:
                count += 1
    return count


def accent_pixels(rows, x0, y0, x1, y1):
    count = 0
    for y in range(y0, min(y1, len(rows))):
        row = rows[y]
        for x in range(x0, min(x1, len(row) // 4)):
            r, g, b = row[4 * x], row[4 * x + 1], row[4 * x + 2]
            if g > 120 and b > 120 and r < g - 40:
                count += 1
    return count


def running_dot(rows):
    """The cyan status dot of "running" in the settings card."""
    count = 0
    for y in range(100, 260):
        row = rows[y]
        for x in range(28, 80):
            r, g, b = row[4 * x], row[4 * x + 1], row[4 * x + 2]
            if r < 90 and g > 190 and b > 190:
                count += 1
    return count > 10


def process_alive(pid):
    """Whether `pid` runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def check_shot(path):
    """A shot of the window: its size, not blank, and the text where the
    screen's title (or, on the busy screens, its one line) stands."""
    name = re.sub(r"^\d+-", "", os.path.basename(path))[:-len(".png")]
    width, height, rows = read_png(path)
    colours = {row[i:i + 3] for row in rows[::7] for i in range(0, len(row), 28)}
    check(len(colours) > 20, f"{path}: blank ({len(colours)} colours)")
    if name in ("live", "remote-live"):
        check((width, height) == BANNER, f"{path}: {width}x{height}, not the banner's size")
        check(bright_pixels(rows, 40, 10, 400, 46) > 40, f"{path}: no helper text in the strip")
        return name
    check((width, height) == NORMAL, f"{path}: {width}x{height}, not the window's size")
    check(accent_pixels(rows, 28, 24, 120, 42) > 20, f"{path}: no heading")
    if name in ("starting", "remote-busy", "connecting"):
        check(bright_pixels(rows, 28, 140, 412, 240, 170) > 40, f"{path}: no busy line")
    elif name == "connect":
        check(bright_pixels(rows, 28, 64, 300, 90) > 40, f"{path}: no title")
    else:
        check(bright_pixels(rows, 28, 66, 412, 96) > 60, f"{path}: no title")
    return name


class MainWindow:
    """The main window on the test's X server."""

    def __init__(self, display, shots, scale=1):
        self.display = display
        self.shots = shots
        self.scale = scale  # pixels a point
        self.screen = x11_screen.Screen(display)
        self.id = wait_for(lambda: x11_screen.find_window(display, "tolvexan"), "the main window", 30)

    def geometry(self):
        return x11_screen.window_geometry(self.display, self.id)

    def click(self, at):
        x, y = at[0] * self.scale, at[1] * self.scale
        out = x11_screen.xdotool(self.display, "mousemove", "--window", str(self.id), str(x), str(y), "click", "1")
        check(out is not None, f"clicking at {at} failed")

    def grab(self, box):
        """The pixels of a box (x0, y0, x1, y1) of the window, in points."""
        x, y, _, _ = self.geometry()
        x0, y0, x1, y1 = (v * self.scale for v in box)
        return self.screen.grab(x + x0, y + y0, x1 - x0, y1 - y0).rgb

    def area(self, at, half=30):
        x, y, _, _ = self.geometry()
        return self.screen.grab(x + at[0] - half, y + at[1] - 8, 2 * half, 16).rgb

    def type(self, at, text, focused=False):
        """Clicks into a field, waits until it shows that it has the
        keyboard (unless it had it already), empties it and types."""
        before = self.area(at, 85)
        self.click(at)
        if not focused:
            wait_for(lambda: self.area(at, 85) != before, f"the field at {at} taking the keyboard")
        out = x11_screen.xdotool(self.display, "key", "--delay", "40", "ctrl+a", "BackSpace")
        check(out is not None, "emptying the field failed")
        out = x11_screen.xdotool(self.display, "type", "--delay", "40", text)
        check(out is not None, f"typing {text!r} failed")

    def shot_of(self, name, timeout=30):
        """The newest UI shot of the screen `name`, once it is written."""
        def found():
            files = sorted(glob.glob(os.path.join(self.shots, f"*-{name}.png")))
            return files[-1] if files else None
        return wait_for(found, f"UI shot of {name}", timeout)

    def shots_taken(self):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.shots, "*.png")))

    def shots_of(self, name, count, timeout=30):
        """Waits until `count` shots of the screen `name` were written."""
        wait_for(lambda: len([n for n in self.shots_taken() if n.endswith(f"-{name}.png")]) >= count,
                 f"UI shot {count} of {name}", timeout)


def window_env(display, shots, cfg):
    env = tolvexan_e2e.program_env(cfg)
    # The emulated system (the login task's scheduler among it) and the
    # autostart entry stay inside the test's folder.
    root = os.path.dirname(cfg)
    env.pop("XDG_CONFIG_HOME", None)
    env.update({"TOLVEXAN_SYSTEM_ROOT": os.path.join(root, "system"), "HOME": os.path.join(root, "home")})
    env.update({"DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1", "TOLVEXAN_LOG": "warn,tolvexan=info",
                "TOLVEXAN_UI_SHOTS": shots, "TOLVEXAN_NAME": "Test PC",
                "TOLVEXAN_CAPTURE": "synthetic", "TOLVEXAN_INPUT": "record"})
    return env


def start_window(stack, display, args=(), name="window", umask=None):
    cfg = stack.folder("window-config")
    shots = stack.folder("shots")
    # The window's own umask, as a login session may give it.
    old_mask = os.umask(umask) if umask is not None else None
    try:
        window = stack.start(Process, name, list(args), **window_env(display, shots, cfg))
    finally:
        if old_mask is not None:
            os.umask(old_mask)
    return window, MainWindow(display, shots), cfg


def opened_url(cfg, count):
    """The `count`-th address that the window handed to the browser."""
    path = os.path.join(cfg, "opened-urls")

    def nth():
        if not os.path.exists(path):
            return None
        with open(path) as f:
            lines = [line.strip() for line in f if line.strip()]
        return lines[count - 1] if len(lines) >= count else None
    return wait_for(nth, f"address {count} opened in the browser")


def log_line(proc, text, timeout=20):
    return proc.expect(lambda l: l if text in l else None, repr(text), timeout, stream="err")


def scenario_screens(stack, display):
    # Under umask 000: what the window writes is open to no one else.
    proc, window, cfg = start_window(stack, display, umask=0)
    check(window.geometry()[2:] == NORMAL, f"window size {window.geometry()}")
    window.shot_of("start")

    # Remote access: a PIN that is too short stays on the form with its
    # error; a good pair gets a link code, approved in the "browser".
    window.click(REMOTE_CARD)
    window.shot_of("remote-off")
    window.type(PIN, "12345", focused=True)  # the first field has the keyboard already
    window.type(PIN_AGAIN, "12345")
    window.click(ROW_RIGHT)
    log_line(proc, "window: remote access error=A PIN has 6 to 12 digits, nothing else.")
    window.type(PIN, "246810")
    window.type(PIN_AGAIN, "246810")
    window.click(ROW_RIGHT)
    window.shot_of("remote-linking")
    window.click(OPEN_IN_BROWSER)
    tolvexan_e2e.approve_on_page(opened_url(cfg, 1), EMAIL, "Owner")
    # It starts at login from now on, and the login task's remote access
    # comes online before the screen says that it runs.
    on_shot = window.shot_of("remote-on")
    with open(os.path.join(cfg, "remote.json")) as f:
        saved = json.load(f)
    check(saved["name"] == "Test PC" and saved["owner"] == EMAIL, f"remote.json: {saved}")
    check("246810" not in json.dumps(saved), "the PIN itself was stored")
    check(os.path.exists(os.path.join(os.path.dirname(cfg), "home", ".config", "autostart",
                                      "tolvexan-tolvexan-remote-access.desktop")), "no autostart entry")
    with open(os.path.join(cfg, "remote.log")) as f:
        check("Online:" in f.read(), "the login task's remote access is not online")
    runner = int(open(os.path.join(cfg, "remote.pid")).read())
    _, _, rows = read_png(on_shot)
    check(running_dot(rows), f"{on_shot}: the status line does not show it running")

    # Turning off ends it and takes the computer off the account.
    window.click(ROW_RIGHT)
    wait_for(lambda: len([n for n in window.shots_taken() if n.endswith("-remote-off.png")]) == 2, "turned off")
    check(not os.path.exists(os.path.join(cfg, "remote.json")), "remote.json stays after Turn off")
    wait_for(lambda: not process_alive(runner), "the login task's remote access to end", 20)
    # Ended, it is gone: the window, which started it, keeps no zombie of it.
    wait_for(lambda: not os.path.exists(f"/proc/{runner}"), "the ended remote access to be reaped", 20)
    window.click(ROW_LEFT)
    wait_for(lambda: len([n for n in window.shots_taken() if n.endswith("-start.png")]) == 2, "home again")

    # The account: signed out, the approval, then the computers.
    window.click(CONNECT_CARD)
    window.shot_of("connect-signed-out")
    window.click(SIGN_IN)
    window.shot_of("sign-in-linking")
    window.click(OPEN_IN_BROWSER)
    tolvexan_e2e.approve_on_page(opened_url(cfg, 2), EMAIL, "Owner")
    window.shot_of("connect")
    log_line(proc, "window: computers count=0 online=0")  # this computer left the account above
    check(tolvexan_e2e.saved_account(cfg)["email"] == EMAIL, "account.json not written")

    # Someone else's code, typed in groups and sent with Enter: the viewer
    # opens as a process of its own, with the twelve digits.
    window.type(THEIR_CODE, "1234 5678-9012", focused=True)  # the field takes the keyboard on its own
    check(x11_screen.xdotool(display, "key", "Return") is not None, "pressing Enter failed")
    opened = log_line(proc, "window: viewer opened")
    viewer_pid = int(re.search(r"pid=(\d+)", opened).group(1))
    try:
        check("target=[--code, 123456789012]" in opened, opened)
        wait_for(lambda: x11_screen.find_window(display, "tolvexan-viewer"), "the viewer's window", 30)
    finally:
        os.kill(viewer_pid, signal.SIGTERM)

    names = [check_shot(p) for p in sorted(glob.glob(os.path.join(window.shots, "*.png")))]
    for wanted in ("start", "remote-off", "remote-linking", "remote-on", "connect-signed-out",
                   "sign-in-linking", "connect"):
        check(wanted in names, f"no shot of {wanted}: {names}")
    check(all(re.match(r"^\d{2,}-[a-z-]+\.png$", n) for n in window.shots_taken()), window.shots_taken())
    modes = {n: stat.S_IMODE(os.stat(os.path.join(window.shots, n)).st_mode) for n in window.shots_taken()}
    check(all(m == 0o644 for m in modes.values()), f"shots open to others: {modes}")


def seed_remote_access(stack, cfg):
    """remote.json of a computer linked to the account, as `remote enable`
    leaves it: the window opens its remote-access screen as turned on."""
    linked = tolvexan_e2e.link_device(stack.url, "Test PC", EMAIL, "Owner")
    with open(os.path.join(cfg, "remote.json"), "w") as f:
        json.dump({"server": stack.url, "device": linked["device"], "token": linked["token"],
                   "pin_key": "00" * 32, "name": "Test PC", "owner": EMAIL}, f)
    os.chmod(os.path.join(cfg, "remote.json"), 0o600)


def scenario_service(stack, display):
    """"Reach it too…" while no service manager runs, with the elevation
    prompt set to allow: the step fails, the window shows its error under
    the status, and the screen keeps saying what is true (no service, the
    button still there); nothing was asked and nothing registered. Then a
    rename with a name far too long pasted in: refused with a note, not cut."""
    cfg = stack.folder("window-config")
    seed_remote_access(stack, cfg)
    system = os.path.join(os.path.dirname(cfg), "system")
    os.makedirs(os.path.join(system, "elevation"), exist_ok=True)
    with open(os.path.join(system, "elevation", "policy"), "w") as f:
        f.write("allow\n")
    proc, window, cfg = start_window(stack, display)
    window.shot_of("start")  # drawn once: from here on it takes the clicks
    window.click(REMOTE_CARD)
    before = window.shot_of("remote-on")
    _, _, rows_before = read_png(before)
    button = REACH_IT_TOO
    window.click(button)
    log_line(proc, "window: service change failed error=the service manager is not running", timeout=60)
    after = wait_for(lambda: (lambda names: names[-1] if len(names) >= 2 else None)(
        [n for n in window.shots_taken() if n.endswith("-remote-on.png")]), "the screen shown again")
    _, _, rows_after = read_png(os.path.join(window.shots, after))
    # Another text under the status block; the row and its button as they
    # were.
    check(rows_after[NOTE_TOP:NOTE_BOTTOM] != rows_before[NOTE_TOP:NOTE_BOTTOM], f"{after}: the note did not change")
    row = slice(button[1] - 10, button[1] + 10)
    check([r[:4 * 280] for r in rows_after[row]] == [r[:4 * 280] for r in rows_before[row]],
          f"{after}: the row's text changed")
    check(bright_pixels(rows_after, button[0] - 35, button[1] - 6, button[0] + 35, button[1] + 6) > 20,
          f"{after}: no button in the row")
    check(not os.path.exists(os.path.join(system, "services", "tolvexan")), "a service was registered")
    check(not os.path.exists(os.path.join(system, "elevation", "asked")), "the prompt was shown")

    # Rename with 2,000 characters pasted: Save keeps them in the field and
    # says that the name is too long; nothing is renamed, nothing is cut.
    shown = window.area(NAME_FIELD_AT, 85)
    window.click(RENAME)
    wait_for(lambda: window.area(NAME_FIELD_AT, 85) != shown, "the name field open")
    opened = window.area(NAME_FIELD_AT, 85)
    note = window.grab(NOTE_BOX)
    paster = clipboard_set(display, "x" * 2000)
    try:
        # The field takes the keyboard on its own.
        check(x11_screen.xdotool(display, "key", "--delay", "40", "ctrl+a", "ctrl+v") is not None, "pasting failed")
        wait_for(lambda: window.area(NAME_FIELD_AT, 85) != opened, "the pasted name in the field")
        window.click(RENAME)  # Save stands where Rename stood
        said = proc.expect(lambda l: l if "window: renamed" in l or "window: rename refused" in l else None,
                           "the rename's outcome", 20, stream="err")
    finally:
        paster.terminate()
        paster.wait()
    check("window: rename refused, the name is too long characters=2000" in said, said)
    wait_for(lambda: window.grab(NOTE_BOX) != note, "the note that the name is too long")
    with open(os.path.join(cfg, "remote.json")) as f:
        check(json.load(f)["name"] == "Test PC", "remote.json was renamed")
    # Closed as a window manager's close button does: a clean end, the leak
    # check's included.
    x11_screen.close_window(window.screen, window.id)
    code = proc.wait(30)
    check(code == 0, f"the window exited with {code}")


def share_to_helper(stack, display, window):
    """A share from the window taken by `connect --headless`: the helper,
    with the window asking whether to let them in."""
    window.click(SHARE)
    window.shot_of("code")
    window.click(COPY)
    code = wait_for(lambda: (lambda t: t if t and re.fullmatch(r"\d{12}", t) else None)(clipboard_get(display)),
                    "the code on the clipboard")
    helper_cfg = stack.folder("helper")
    if not os.path.exists(os.path.join(helper_cfg, "account.json")):
        tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(helper_cfg), "helper@example.org",
                             "Helper")
    viewer = stack.start(Viewer, "viewer", ["connect", "--code", code, "--headless"], TOLVEXAN_CONFIG_DIR=helper_cfg)
    window.shot_of("asking")
    return viewer


def scenario_share(stack, display):
    proc, window, cfg = start_window(stack, display)
    x0, y0, _, _ = window.geometry()
    window.shot_of("start")
    viewer = share_to_helper(stack, display, window)
    window.click(ROW_RIGHT)  # Allow
    viewer.event("live", timeout=60)
    window.shot_of("live")

    # The banner: an undecorated strip at the top, centred.
    def banner():
        x, y, w, h = window.geometry()
        return (w, h) == BANNER and x == (SCREEN[0] - BANNER[0]) // 2 and y == 44
    wait_for(banner, f"the banner strip (now {window.geometry()})")
    window.shot_of("live")
    # Dragging the strip away from its button moves the whole window, to
    # where it is let go even when the last motion and the release come
    # together.
    bx, by, _, _ = window.geometry()
    steps = ["mousemove", str(bx + 200), str(by + 28), "mousedown", "1"]
    for i in range(1, 6):
        steps += ["sleep", "0.1", "mousemove", str(bx + 200 + 30 * i), str(by + 28 + 20 * i)]
    steps += ["mouseup", "1"]
    check(x11_screen.xdotool(display, *steps) is not None, "dragging the strip failed")

    def dragged():
        x, y, _, _ = window.geometry()
        return abs(x - (bx + 150)) <= 3 and abs(y - (by + 100)) <= 3
    wait_for(dragged, f"the strip dragged by 150, 100 (now {window.geometry()})")
    viewer.send("hangup")
    window.shot_of("ended")
    wait_for(lambda: window.geometry() == (x0, y0, *NORMAL), f"the window back (now {window.geometry()})")
    log_line(proc, "window: session over")

    names = [check_shot(p) for p in sorted(glob.glob(os.path.join(window.shots, "*.png")))]
    for wanted in ("start", "code", "asking", "live", "ended"):
        check(wanted in names, f"no shot of {wanted}: {names}")


SHARE_AGAIN = (220, 414)  # on the screen after a session


def scenario_server_gone(stack, _display):
    """The window's X server ends (killed; or told to end, with no window
    manager) while the window waits for the person on one of its screens,
    or while it shares: the window ends at once with its failure and takes
    window.pid away, a helper is told that the session ended, and the next
    start on a new X server (the next login) opens a window of its own."""
    cfg = stack.folder("window-config")

    def on(card, shot):
        """Reaches the screen `shot` by a click on `card` on the start screen."""
        def reach(proc, window, display):
            window.shot_of("start")
            if card:
                window.click(card)
                window.shot_of(shot)
        return reach

    def asking(proc, window, display):
        window.shot_of("start")
        return share_to_helper(stack, display, window)

    def live(proc, window, display):
        viewer = asking(proc, window, display)
        window.click(ROW_RIGHT)  # Allow
        viewer.event("live", timeout=60)
        window.shot_of("live")
        return viewer

    def ended(proc, window, display):
        viewer = live(proc, window, display)
        viewer.send("hangup")
        viewer.event("ended", timeout=20)
        window.shot_of("ended")

    cases = [("start", signal.SIGKILL, on(None, "start")),
             ("remote-off", signal.SIGTERM, on(REMOTE_CARD, "remote-off")),
             ("connect-signed-out", signal.SIGKILL, on(CONNECT_CARD, "connect-signed-out")),
             ("asking", signal.SIGTERM, asking), ("live", signal.SIGKILL, live), ("ended", signal.SIGTERM, ended),
             ("remote-on", signal.SIGKILL, on(REMOTE_CARD, "remote-on"))]
    xvfb = None
    try:
        for number, (name, how, reach) in enumerate(cases):
            xvfb, display = start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}")
            if name == "remote-on":
                seed_remote_access(stack, cfg)
            shots = stack.folder(f"shots-{number}")
            proc = stack.start(Process, f"window {name}", [], **window_env(display, shots, cfg))
            # A window of its own, though the window before it lost its
            # server without closing.
            window = MainWindow(display, shots)
            viewer = reach(proc, window, display)
            if not viewer:
                at_rest(proc, f"{name}: the window")
            with open(os.path.join(cfg, "window.pid")) as f:
                check(f.read() == str(proc.proc.pid), f"{name}: window.pid does not name the window")

            gone = time.monotonic()
            xvfb.send_signal(how)
            xvfb.wait()
            code = proc.wait_end(f"{name}: after its X server went away", limit=60)
            took = time.monotonic() - gone
            log_line(proc, "window system: the X server went away", timeout=5)
            # A failure's exit code, not the leak check's.
            check(code == 1, f"{name}: the window exited with {code}")
            log_line(proc, "the window failed: the connection to the X server was lost", timeout=5)
            check(not os.path.exists(os.path.join(cfg, "window.pid")), f"{name}: window.pid left behind")
            if viewer:
                said = viewer.event("ended", timeout=20)
                check(viewer.wait(15) == 0, f"{name}: the helper's end failed")
                print(f"{name}: the helper was told {said['reason']!r}")
            print(f"{name} ({signal.Signals(how).name}): the window ended {took:.2f} s after its X server")
    finally:
        if xvfb and xvfb.poll() is None:
            xvfb.kill()
            xvfb.wait()


def scenario_climb(stack, display, dpi):
    """Three shares from the window under openbox at `dpi` (Share, a helper
    connects, Allow, the helper leaves): after each the window stands where
    it stood before, its frame and all."""
    scale = dpi // 96
    load_dpi(display, dpi, stack.folder("xresources"))
    wm, _ = start_window_manager(display, "openbox", stack.folder("openbox"))
    try:
        cfg = stack.folder("window-config")
        shots = stack.folder("shots")
        stack.start(Process, "window", [], **window_env(display, shots, cfg))
        window = MainWindow(display, shots, scale)
        window.shot_of("start")

        def placed():
            """(frame top, window top, frame left, window left) once the
            window has its normal size and its frame."""
            inner, outer = window.geometry(), x11_screen.frame_geometry(display, window.id)
            if not inner or not outer or inner[2:] != (NORMAL[0] * scale, NORMAL[1] * scale) or outer[1] >= inner[1]:
                return None
            return outer[1], inner[1], outer[0], inner[0]
        before = wait_for(placed, "the window in its frame")
        print(f"{dpi} dpi: before the shares frame top {before[0]}, window top {before[1]}")
        helper_cfg = stack.folder("helper")
        tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(helper_cfg), "helper@example.org",
                             "Helper")
        code = None
        seen = []
        for n in range(1, 4):
            window.click(SHARE if n == 1 else SHARE_AGAIN)
            window.shots_of("code", n)
            window.click(COPY)
            last = code
            code = wait_for(lambda: (lambda t: t if t and re.fullmatch(r"\d{12}", t) and t != last else None)(
                clipboard_get(display)), f"the code of share {n} on the clipboard")
            viewer = stack.start(Viewer, f"viewer {n}", ["connect", "--code", code, "--headless"],
                                 TOLVEXAN_CONFIG_DIR=helper_cfg)
            window.shots_of("asking", n)
            window.click(ROW_RIGHT)  # Allow
            viewer.event("live", timeout=60)
            window.shots_of("live", n)
            viewer.send("hangup")
            window.shots_of("ended", n)
            try:
                wait_for(lambda: placed() == before, f"the window back after share {n}", 10)
            except Failure:
                pass
            seen.append(placed())
            print(f"{dpi} dpi: after share {n} frame top, window top, frame left, window left {seen[-1]}")
            check(viewer.wait(30) == 0, f"viewer {n} failed")
        check(all(p == before for p in seen), f"{dpi} dpi: the window stood at {before}, then at {seen}")
    finally:
        wm.terminate()
        wm.wait()


# The controls that the keyboard reaches, as boxes (left, top, right,
# bottom) in points of the 440 x 460 window.
SHARE_BOX = (28, 133, 412, 175)
REMOTE_CARD_BOX = (32, 334, 411, 377)
CONNECT_CARD_BOX = (32, 387, 411, 430)
COPY_BOX = (194, 209, 246, 237)
ALLOW_BOX = (224, 393, 412, 435)
STOP_SHARING_BOX = (454, 10, 584, 46)  # in the 600 x 56 strip


def accent_like(p):
    return p is not None and p[1] > 150 and p[2] > 150 and p[0] < 120


def inner_origin(window):
    """Where the window's own area starts on the screen, as xwininfo finds
    it (xdotool's geometry counts a frame's offset twice)."""
    r = subprocess.run(["xwininfo", "-id", str(window.id)], env={"DISPLAY": window.display, "PATH": "/usr/bin:/bin"},
                       capture_output=True, text=True, timeout=10)
    found = [re.search(rf"^\s*Absolute upper-left {a}:\s*(-?\d+)", r.stdout, re.M) for a in "XY"]
    check(r.returncode == 0 and all(found), f"xwininfo of the window: {r.stdout} {r.stderr}")
    return int(found[0].group(1)), int(found[1].group(1))


def ringed(window, box):
    """Whether the focus ring stands around the control in `box`: the
    accent's colour just outside it on each of its four sides."""
    s = window.scale
    x, y = inner_origin(window)
    x0, y0, x1, y1 = box
    shot = window.screen.grab(x + (x0 - 8) * s, y + (y0 - 8) * s, (x1 - x0 + 16) * s, (y1 - y0 + 16) * s)
    cx, cy = (x1 - x0 + 16) * s // 2, (y1 - y0 + 16) * s // 2
    out = range(1, 7 * s)
    return (any(accent_like(shot.at(cx, 8 * s - d)) for d in out) and
            any(accent_like(shot.at(cx, (y1 - y0 + 8) * s + d - 1)) for d in out) and
            any(accent_like(shot.at(8 * s - d, cy)) for d in out) and
            any(accent_like(shot.at((x1 - x0 + 8) * s + d - 1, cy)) for d in out))


def keys(display, *names):
    check(x11_screen.xdotool(display, "key", "--delay", "60", *names) is not None, f"keys {names} failed")


def scenario_keyboard(stack, display, dpi):
    """The window worked with the keyboard alone under openbox at `dpi`:
    Tab and Shift+Tab move a ring from control to control in reading order,
    Return and Space press the one that has it, Escape cancels or goes back,
    Return in a form's last field submits it; the banner's button the same.
    Then (at 96 dpi) Arabic typed into the rename field."""
    scale = dpi // 96
    load_dpi(display, dpi, stack.folder("xresources"))
    wm, _ = start_window_manager(display, "openbox", stack.folder("openbox"))
    try:
        cfg = stack.folder("window-config")
        shots = stack.folder("shots")
        proc = stack.start(Process, "window", [], **window_env(display, shots, cfg))
        window = MainWindow(display, shots, scale)
        window.shot_of("start")
        wait_for(lambda: window.geometry()[2:] == (NORMAL[0] * scale, NORMAL[1] * scale), "the window's size")
        # The pointer away from the window: the keyboard alone.
        x11_screen.xdotool(display, "mousemove", "0", "0")
        check(x11_screen.xdotool(display, "windowactivate", "--sync", str(window.id)) is not None, "activating")

        # Nothing is ringed until the keyboard moves the focus.
        check(not ringed(window, SHARE_BOX), "a ring before any key")
        keys(display, "Tab")
        wait_for(lambda: ringed(window, SHARE_BOX), "the ring around Share this screen after Tab")
        keys(display, "shift+Tab")  # back past the first control: the last one
        wait_for(lambda: ringed(window, CONNECT_CARD_BOX), "the ring around the Connect card after Shift+Tab")
        check(not ringed(window, SHARE_BOX), "the ring stayed on Share this screen")
        keys(display, "shift+Tab")
        wait_for(lambda: ringed(window, REMOTE_CARD_BOX), "the ring around the Remote access card")
        x, y = inner_origin(window)
        window.screen.grab(x, y, NORMAL[0] * scale, NORMAL[1] * scale).save_png(
            os.path.join(shots, f"99-focus-{dpi}.png"))
        # Alt+Tab that the window manager takes and that comes back to this
        # same window (the only one) leaves no Alt held in it: Tab moves on.
        keys(display, "alt+Tab")
        keys(display, "Tab")
        wait_for(lambda: ringed(window, CONNECT_CARD_BOX), "the ring moved by Tab after Alt+Tab")
        keys(display, "shift+Tab")
        wait_for(lambda: ringed(window, REMOTE_CARD_BOX), "the ring back on the Remote access card")

        # Return presses the card: the remote-access form, its first field
        # taking the keyboard at once. Return in the first goes on to the
        # second, in the second it submits. Each refusal leaves the keyboard
        # in the field that had it, and the correction typed there goes on
        # to the next screen.
        keys(display, "Return")
        window.shot_of("remote-off")
        x11_screen.xdotool(display, "type", "--delay", "40", "12345")
        keys(display, "Return")
        x11_screen.xdotool(display, "type", "--delay", "40", "12345")
        keys(display, "Return")
        log_line(proc, "window: remote access error=A PIN has 6 to 12 digits, nothing else.")
        keys(display, "BackSpace")
        x11_screen.xdotool(display, "type", "--delay", "40", "57")  # the second: 123457
        keys(display, "shift+Tab")  # the first, its text selected
        x11_screen.xdotool(display, "type", "--delay", "40", "123456")
        keys(display, "Return", "Return")
        log_line(proc, "window: remote access error=The two PINs differ.")
        x11_screen.xdotool(display, "type", "--delay", "40", "123456")  # over the second's selected text
        keys(display, "Return")
        window.shot_of("remote-linking")
        # Escape calls the link off, and on the form goes back.
        keys(display, "Escape")
        window.shots_of("remote-off", 2)
        keys(display, "Escape")
        window.shots_of("start", 2)

        # Space on Share this screen; on the code screen Tab reaches Copy
        # (Space copies the code), then Cancel; Escape cancels too.
        keys(display, "Tab", "space")
        window.shots_of("code", 1)
        keys(display, "Tab")
        wait_for(lambda: ringed(window, COPY_BOX), "the ring around Copy")
        keys(display, "space")
        code = wait_for(lambda: (lambda t: t if t and re.fullmatch(r"\d{12}", t) else None)(clipboard_get(display)),
                        "the code on the clipboard")
        keys(display, "Escape")
        window.shots_of("start", 3)

        # A share given with the keyboard alone: Allow, the banner's Stop
        # sharing, the end.
        helper_cfg = stack.folder("helper")
        tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(helper_cfg), "helper@example.org",
                             "Helper")
        keys(display, "Tab", "Return")
        window.shots_of("code", 2)
        keys(display, "Tab", "space")
        code = wait_for(lambda: (lambda t: t if t and re.fullmatch(r"\d{12}", t) and t != code else None)(
            clipboard_get(display)), "the second code on the clipboard")
        viewer = stack.start(Viewer, "viewer", ["connect", "--code", code, "--headless"],
                             TOLVEXAN_CONFIG_DIR=helper_cfg)
        window.shots_of("asking", 1)
        keys(display, "Tab", "Tab")  # Decline, then Allow
        wait_for(lambda: ringed(window, ALLOW_BOX), "the ring around Allow")
        keys(display, "Return")
        viewer.event("live", timeout=60)
        window.shots_of("live", 1)
        wait_for(lambda: window.geometry()[2:] == (BANNER[0] * scale, BANNER[1] * scale), "the strip's size")
        x11_screen.xdotool(display, "windowactivate", "--sync", str(window.id))
        keys(display, "Tab")
        wait_for(lambda: ringed(window, STOP_SHARING_BOX), "the ring around Stop sharing")
        keys(display, "Return")
        window.shots_of("ended", 1)
        check(viewer.wait(30) == 0, "the viewer failed")
    finally:
        wm.terminate()
        wm.wait()


def scenario_handover(stack, display):
    proc, window, cfg = start_window(stack, display)
    window.shot_of("start")
    with open(os.path.join(cfg, "window.pid")) as f:
        check(f.read() == str(proc.proc.pid), "window.pid does not name the window")
    shots = stack.folder("second-shots")

    # A second start with no command: the open window takes it, the second
    # process ends without a window of its own.
    second = stack.start(Process, "second", [], **window_env(display, shots, cfg))
    check(second.wait(timeout=20) == 0, "the second start failed")
    log_line(proc, "window: opened again, coming forward request=Home")
    log_line(second, "window: already open, brought forward", timeout=5)
    check(not os.listdir(shots), "the second start opened a window")
    windows = x11_screen.xdotool(display, "search", "--classname", "^tolvexan$").split()
    check(len(windows) == 1, f"windows of the class tolvexan: {windows}")

    # `share --window` while the home screen shows starts the share there.
    third = stack.start(Process, "third", ["share", "--window"], **window_env(display, shots, cfg))
    check(third.wait(timeout=20) == 0, "the third start failed")
    log_line(proc, "window: opened again, coming forward request=Share")
    window.shot_of("code")
    with open(os.path.join(cfg, "window.pid")) as f:
        check(f.read() == str(proc.proc.pid), "window.pid was touched")

    # Ctrl+C in the terminal that started it closes the window, share and all.
    proc.proc.send_signal(signal.SIGINT)
    check(proc.wait(timeout=20) == 0, "the window did not end cleanly on Ctrl+C")
    log_line(proc, "window: quitting on signal")
    check(not os.path.exists(os.path.join(cfg, "window.pid")), "window.pid left behind")


def scenario_renderer(stack, display):
    cfg = stack.folder("window-config")
    shots = stack.folder("shots")
    env = window_env(display, shots, cfg)
    env["MESA_GL_VERSION_OVERRIDE"] = "2.1"  # a driver without OpenGL 3.3
    first = stack.start(Process, "first", [], **env)
    check(first.wait(timeout=30) == 0, "the first process failed")
    log_line(first, "the window can't draw with OpenGL 3.3")
    def window_pid():
        path = os.path.join(cfg, "window.pid")
        text = open(path).read() if os.path.exists(path) else ""
        return int(text) if text.isdigit() else None
    successor = wait_for(window_pid, "the successor's window.pid")
    try:
        check(successor != first.proc.pid, "window.pid names the first process")
        with open(f"/proc/{successor}/environ", "rb") as f:
            check(b"TOLVEXAN_WINDOW_RENDERER=gl21" in f.read().split(b"\0"), "the successor's renderer")
        window = MainWindow(display, shots)
        check_shot(window.shot_of("start"))
        window.click(REMOTE_CARD)  # it is a working window
        check_shot(window.shot_of("remote-off"))
    finally:
        os.kill(successor, signal.SIGTERM)


# Names in the Connect list, one computer each, drawn as they are seen.
#   hebrew   "ו מ מ": its first letter, the narrow vav, stands at the right end
#   arabic   "l سلم": the three Arabic letters joined into one stroke of ink,
#            rising as high above the baseline as the Latin "l"
#   emoji    🙂 and the replacement character: the emoji drawn as a glyph of
#            its own, not as a second replacement
SCRIPT_NAMES = {
    "hebrew": "\u05D5 \u05DE \u05DE",
    "arabic": "l \u0633\u0644\u0645",
    "emoji": "\U0001F642 \uFFFD",
}
ROW_TOP, ROW_PITCH, ROW_HEIGHT = 114, 37, 30  # the Connect list's rows
NAME_LEFT, NAME_RIGHT = 56, 320  # right of the status dot
NAME_AT = 60  # where each name starts
STATE_GAP = 6  # the least room between a name and the state beside it (8 points less the glyphs' bearings)
INK = 60  # brighter than the field by this much, over the three channels
STRONG_INK = 160  # the glyphs' strokes without the shading at their edges


def ink_mask(shot, x0, x1, y0, y1, level=INK):
    field = sum(shot.at(x0, y0))
    return {(x, y) for x in range(x0, x1) for y in range(y0, y1) if sum(shot.at(x, y)) - field > level}


def column_runs(mask):
    """Runs of neighbouring columns that hold ink: [(left, right)]."""
    columns = sorted({x for x, _ in mask})
    runs = []
    for x in columns:
        if runs and x == runs[-1][1]:
            runs[-1][1] = x + 1
        else:
            runs.append([x, x + 1])
    return [tuple(r) for r in runs]


def strokes(mask):
    """The 8-connected pieces of ink, each a set of pixels."""
    left, pieces = set(mask), []
    while left:
        todo = [left.pop()]
        piece = set(todo)
        while todo:
            x, y = todo.pop()
            for n in ((x + dx, y + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
                if n in left:
                    left.discard(n)
                    piece.add(n)
                    todo.append(n)
        pieces.append(piece)
    return sorted(pieces, key=lambda p: min(x for x, _ in p))


def glyph_overlap(a, b):
    """How much of two glyphs' ink coincides, both moved to their top left
    corner: 1 for the same glyph."""
    def placed(p):
        x0, y0 = min(x for x, _ in p), min(y for _, y in p)
        return {(x - x0, y - y0) for x, y in p}
    a, b = placed(a), placed(b)
    return len(a & b) / max(1, len(a | b))


def scenario_scripts(stack, display):
    cfg = stack.folder("window-config")
    shots = stack.folder("shots")
    env = window_env(display, shots, cfg)
    code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, {**env, "DISPLAY": ""}, EMAIL, "Owner")
    check(code == 0, f"signin: {code} {out} {err}")
    for name in SCRIPT_NAMES.values():
        tolvexan_e2e.link_device(stack.url, name, EMAIL)
    # The list's order is the server's: by the time of linking, then by id.
    status, body = tolvexan_e2e.http("GET", stack.url + "/api/devices", token=tolvexan_e2e.saved_account(cfg)["token"])
    check(status == 200, f"the device list answered {status}")
    order = [d["name"] for d in json.loads(body)]
    check(sorted(order) == sorted(SCRIPT_NAMES.values()), f"devices: {order}")
    proc = stack.start(Process, "window", [], **env)
    window = MainWindow(display, shots)
    window.shot_of("start")
    window.click(CONNECT_CARD)
    log_line(proc, f"window: computers count={len(SCRIPT_NAMES)}")
    x, y, width, height = window.geometry()
    check((width, height) == NORMAL, f"window size {width}x{height}")

    rows_box = (NAME_LEFT, ROW_TOP, NAME_RIGHT - NAME_LEFT, ROW_PITCH * (len(SCRIPT_NAMES) - 1) + ROW_HEIGHT)
    last = [None]

    def settled():
        """The list once it is drawn, its names in the glyphs that the atlas
        gained for them: two reads a moment apart that are the same."""
        shot = window.screen.grab(x, y, width, height)
        box = window.screen.grab(x + rows_box[0], y + rows_box[1], rows_box[2], rows_box[3]).rgb
        rows = [column_runs(ink_mask(shot, NAME_LEFT, NAME_RIGHT, ROW_TOP + ROW_PITCH * i,
                                     ROW_TOP + ROW_PITCH * i + ROW_HEIGHT)) for i in range(len(SCRIPT_NAMES))]
        drawn = all(runs and abs(runs[0][0] - NAME_AT) <= 3 for runs in rows)
        same = box == last[0]
        last[0] = box
        return shot if drawn and same else None
    shot = wait_for(settled, "the computers in the list", 20)
    shot.save_png(os.path.join(shots, "99-scripts.png"))

    def name_ink(label, level=INK):
        top = ROW_TOP + ROW_PITCH * order.index(SCRIPT_NAMES[label])
        mask = ink_mask(shot, NAME_LEFT, NAME_RIGHT, top, top + ROW_HEIGHT, level)
        return mask, column_runs(mask)
    failures = []

    # ו מ מ: three letters, the vav (narrower than a mem) at the right.
    _, runs = name_ink("hebrew")
    widths = [r - l for l, r in runs[:3]]
    print(f"hebrew: the letters from the left {widths} px wide")
    if len(widths) < 3 or not widths[0] > widths[2]:
        failures.append(f"hebrew: the first letter (vav) does not stand at the right end: letters {widths} px wide")

    # l سلم: the l, then the whole word as one stroke of ink (the letters
    # unjoined touch only at their shaded edges), before the gap to the
    # state beside it.
    mask, runs = name_ink("arabic")
    strong, _ = name_ink("arabic", STRONG_INK)
    gap = runs[2][0] - runs[1][1] if len(runs) > 2 else 0
    pieces = len(strokes({(x, y) for x, y in strong if runs[1][0] <= x < runs[1][1]})) if len(runs) > 1 else 0
    print(f"arabic: the word in {pieces} strokes of ink, {gap} px before the state")
    if gap < STATE_GAP or pieces != 1:
        failures.append(f"arabic: the letters are not joined: {pieces} strokes, {gap} px after them")
    check(len(runs) > 1, f"arabic: the name's ink is {runs}")
    baseline = max(y for x, y in mask if runs[0][0] <= x < runs[0][1])  # the l stands on it
    latin = baseline - min(y for x, y in mask if runs[0][0] <= x < runs[0][1]) + 1
    arabic = baseline - min(y for x, y in mask if runs[1][0] <= x < runs[1][1]) + 1
    print(f"arabic: {arabic} px of ink above the baseline, the l beside it {latin} px")
    if not 0.8 * latin <= arabic <= 1.25 * latin:
        failures.append(f"arabic: {arabic} px of ink above the baseline against {latin} px for the Latin l")

    # 🙂 �: two glyphs that differ.
    mask, runs = name_ink("emoji")
    glyphs = [{(x, y) for x, y in mask if l <= x < r} for l, r in runs[:2]]
    overlap = glyph_overlap(*glyphs) if len(glyphs) == 2 and all(glyphs) else 1.0
    print(f"emoji: the emoji's and the replacement's ink coincide by {overlap:.2f}")
    if overlap > 0.6:
        failures.append(f"emoji: drawn as the replacement character (their ink coincides by {overlap:.2f})")
    check(not failures, "; ".join(failures))


TYPED = "\u0633\u0644\u0645"  # Arabic: سلم
FIELD_BOX = (86, 224, 268, 244)  # inside the rename field, in points


def scenario_typed(stack, display):
    """An Arabic word in the rename field is drawn as it is seen while it
    is edited: its letters in their joining forms and from the right, so
    that they join into one stroke (unshaped, or shaped but left to right,
    they stand apart), and the caret at the left end, where the next letter
    of the right-to-left line goes."""
    cfg = stack.folder("window-config")
    linked = tolvexan_e2e.link_device(stack.url, "Test PC", EMAIL, "Owner")
    with open(os.path.join(cfg, "remote.json"), "w") as f:
        json.dump({"server": stack.url, "device": linked["device"], "token": linked["token"],
                   "pin_key": "00" * 32, "name": "Test PC", "owner": EMAIL}, f)
    os.chmod(os.path.join(cfg, "remote.json"), 0o600)
    proc, window, cfg = start_window(stack, display)
    window.shot_of("start")
    window.click(REMOTE_CARD)
    window.shot_of("remote-on")
    shown = window.area(NAME_FIELD_AT, 85)
    window.click(RENAME)
    wait_for(lambda: window.area(NAME_FIELD_AT, 85) != shown, "the name field open")
    # Put in by the keyboard's paste (xdotool types letters that the
    # keyboard's map lacks through one spare key, which a client reads
    # after the key has been mapped to the next letter): the field is in the
    # same edit, its caret after the last letter.
    paster = clipboard_set(display, TYPED)
    keys(display, "ctrl+a", "ctrl+v")  # the field takes the keyboard on its own
    x, y, width, height = window.geometry()
    x0, y0, x1, y1 = FIELD_BOX
    last = [None]

    def settled():
        """The field once the letters are in: the glyphs that the atlas
        gained for them drawn, two reads a moment apart the same, ink
        wider than the caret."""
        shot = window.screen.grab(x, y, width, height)
        box = window.screen.grab(x + x0, y + y0, x1 - x0, y1 - y0).rgb
        same = box == last[0]
        last[0] = box
        letters = [r for r in column_runs(ink_mask(shot, x0, x1, y0, y1, STRONG_INK)) if r[1] - r[0] > 1]
        # The old name selected by Ctrl+A is gone: the paste came.
        selected = sum(1 for i in range(0, len(box), 3) if box[i + 1] > box[i] + 30 and box[i + 2] > box[i] + 30
                       and box[i + 1] < 150)
        return shot if same and selected < 5 and letters else None
    try:
        shot = wait_for(settled, "the name in the field", 20)
    finally:
        paster.terminate()
        paster.wait()
        window.screen.grab(x, y, width, height).save_png(os.path.join(window.shots, "99-typed.png"))
    strong = ink_mask(shot, x0, x1, y0, y1, STRONG_INK)
    # The caret (a line one pixel wide) is no letter.
    runs = [r for r in column_runs(strong) if r[1] - r[0] > 1]
    widths = [r - l for l, r in runs]
    print(f"typed: the letters' ink in runs of columns {runs}")
    pieces = len(strokes({(px, py) for px, py in strong if runs and runs[0][0] <= px < runs[-1][1]}))
    check(len(runs) == 1 and pieces == 1, f"the word's letters are not joined: {pieces} strokes, {widths} px wide")

    # The caret: a line one pixel wide as tall as the line of text, at the
    # letters' left end, where the next letter of the right-to-left line
    # goes (the toolkit's own stands at their right end). It blinks in the
    # frames that the window draws: the pointer moving beside the field
    # makes some.
    nudge = [0]

    def caret_and_letters():
        nudge[0] ^= 1
        x11_screen.xdotool(display, "mousemove", "--window", str(window.id), str(20 + nudge[0]), "320")
        here = window.screen.grab(x, y, width, height)
        ink = ink_mask(here, x0, x1, y0, y1, STRONG_INK)
        tall = {cx: sum(1 for cy in range(y0, y1) if (cx, cy) in ink) for cx in range(x0 - 1, x1 + 1)}
        caret = [cx for cx in range(x0, x1) if tall[cx] >= 12 and tall[cx + 1] < 8 and tall[cx - 1] < 8]
        letters = [cx for cx in range(x0, x1) if tall[cx] > 0 and cx not in caret]
        return (caret, letters) if len(caret) == 1 and letters else None
    caret, letters = wait_for(caret_and_letters, "the caret in the field", 10)
    print(f"typed: the caret in column {caret[0]}, the letters from {min(letters)} to {max(letters)}")
    check(caret[0] < min(letters),
          f"the caret is not at the letters' left end: column {caret[0]}, letters {min(letters)} to {max(letters)}")
    # Saved, and renamed again: the Arabic name is selected when the field
    # opens, and the new name typed over it replaces it.
    keys(display, "Return")
    log_line(proc, f"window: renamed name={TYPED}")
    window.shots_of("remote-on", 2)
    shown = window.area(NAME_FIELD_AT, 85)
    window.click(RENAME)
    wait_for(lambda: window.area(NAME_FIELD_AT, 85) != shown, "the name field open again")
    x11_screen.xdotool(display, "type", "--delay", "40", "Office")
    keys(display, "Return")
    log_line(proc, "window: renamed name=Office")
    x11_screen.close_window(window.screen, window.id)
    check(proc.wait(30) == 0, "the window did not end cleanly")


def build_of(program):
    out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60).stdout
    return int(out.split("(build ")[1].split(")")[0])


def window_successor(cfg, predecessor, timeout=60):
    """The process id in window.pid once another window than `predecessor` wrote it."""
    def named():
        path = os.path.join(cfg, "window.pid")
        text = open(path).read() if os.path.exists(path) else ""
        return int(text) if text.isdigit() and int(text) != predecessor else None
    return wait_for(named, "the next window", timeout)


def scenario_install_update(stack, display):
    next_program, key = sys.argv[4], sys.argv[5]
    next_build = build_of(next_program)
    check(next_build > build_of(stack.bin), "the second build is not newer")
    # The newer build, served and signed as a release would be, by a server
    # at the address that a development build asks without --server: the
    # installed copy is started without arguments.
    served = os.path.join(UPDATES, "tolvexan-0.1.1.exe")
    shutil.copyfile(next_program, served)
    manifest = os.path.join(UPDATES, "windows.json")
    with open(manifest, "w") as f:
        json.dump({"version": "0.1.1", "build": next_build, "file": "tolvexan-0.1.1.exe", "sha256": "", "size": 0,
                   "min_os": "", "signature": ""}, f)
    subprocess.run([sys.argv[2], "sign-update", "--key", key, "--program", served, manifest], check=True,
                   capture_output=True, timeout=120)
    server = Process("default-server", [sys.argv[2], "--listen", "127.0.0.1:8470", "--updates", UPDATES],
                     env=stack.env(), stdin=False)
    stack.processes.append(server)
    server.expect(lambda l: l if l.startswith("http://") else None, "server URL", 20)

    # A loose copy installs itself: the installed copy opens and this one
    # closes. Every window of the chain writes to the same standard error.
    cfg = stack.folder("window-config")
    shots = stack.folder("shots")
    home = os.path.join(stack.root, "home")
    installed = os.path.join(home, ".local", "share", "Programs", "tolvexan")
    proc = Process("window", [stack.bin], env=stack.env(**window_env(display, shots, cfg)))
    stack.processes.append(proc)
    window = MainWindow(display, shots)
    window.shot_of("start")
    window.click(NOTICE_BUTTON)  # Install
    log_line(proc, "window: installed, the installed copy opened", 120)
    check(proc.wait(timeout=30) == 0, "the loose copy's window did not close cleanly")
    second = window_successor(cfg, proc.proc.pid)
    pids = [second]
    try:
        check(os.path.realpath(f"/proc/{second}/exe") == os.path.realpath(os.path.join(installed, "tolvexanw")),
              "the window did not open again from the install folder")
        check(os.path.exists(os.path.join(installed, "tolvexan")), "the console twin is missing")
        check(os.path.exists(os.path.join(home, ".local", "share", "applications", "tolvexan.desktop")),
              "no launcher")

        # The installed copy looks for updates and offers the newer build.
        log_line(proc, f"window: update available version=0.1.1 build={next_build} installed=false", 60)
        window = MainWindow(display, shots)
        window.click(NOTICE_BUTTON)  # Update and restart
        log_line(proc, f"window: updating version=0.1.1 build={next_build}")
        busy_shot = window.shot_of("remote-busy")
        check_shot(busy_shot)
        log_line(proc, "window: updated, reopening", 120)
        reopened_at = time.time()
        check(build_of(os.path.join(installed, "tolvexanw")) == next_build, "the installed program is not the new build")
        third = window_successor(cfg, second)
        pids.append(third)
        check(os.path.realpath(f"/proc/{third}/exe") == os.path.realpath(os.path.join(installed, "tolvexanw")),
              "the window did not open again from the new program")
        # Its shots go on from the last number in the folder: its home
        # screen comes after the shots of the window before it, which stay.
        def numbered():
            return {int(m[1]): m[2] for m in (re.fullmatch(r"(\d+)-(.+)\.png", f) for f in os.listdir(shots)) if m}
        before = int(os.path.basename(busy_shot).split("-", 1)[0])

        def new_start():
            return next((n for n, name in numbered().items() if n > before and name == "start"), None)
        at = wait_for(new_start, "the new window's home screen", 60)
        check(os.path.getmtime(os.path.join(shots, "01-start.png")) < reopened_at,
              "the new window's shots were written over the first ones")
        check_shot(os.path.join(shots, f"{at:02d}-start.png"))
        MainWindow(display, shots)
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass


def main():
    program, server_bin, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    stack = Stack(program, server_bin)
    if scenario in ("climb", "keyboard"):
        # Room for the window at 192 dpi; the dpi outlives the client that sets it.
        xvfb, display = start_xvfb("1920x1200", ("-noreset",))
    else:
        xvfb, display = start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}")
    failed = True
    try:
        scenarios = {"screens": scenario_screens, "share": scenario_share, "handover": scenario_handover,
                     "service": scenario_service, "scripts": scenario_scripts,
                     "renderer": scenario_renderer, "install-update": scenario_install_update,
                     "climb": lambda stack, display: scenario_climb(stack, display, int(sys.argv[4])),
                     "keyboard": lambda stack, display: scenario_keyboard(stack, display, int(sys.argv[4])),
                     "typed": scenario_typed, "server-gone": scenario_server_gone}
        scenarios[scenario](stack, display)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        keep = os.environ.get("TOLVEXAN_SHOTS")  # a folder to keep the shots in, for a person to look at
        if keep:
            os.makedirs(keep, exist_ok=True)
            for path in glob.glob(os.path.join(stack.root, "shots", "*.png")):
                shutil.copy(path, os.path.join(keep, f"{scenario}-{os.path.basename(path)}"))
        # A remote access that the login task started is no child of the
        # stack's: ended here when the scenario did not end it.
        try:
            os.kill(int(open(os.path.join(stack.root, "window-config", "remote.pid")).read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        stack.close(failed)
        shutil.rmtree(UPDATES, ignore_errors=True)
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
