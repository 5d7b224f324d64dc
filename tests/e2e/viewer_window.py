"""End to end: the viewer window, driven from outside as a person would.
The stand-in server, a host (`tolvexan share` with the synthetic capture and
the recording input, or the remote-access test host with a PIN), and
`tolvexan connect` showing its window on a private Xvfb with Mesa's
software OpenGL. The test reads the window from the X server (XGetImage)
and works it with xdotool.

Usage: viewer_window.py TOLVEXAN SERVER SCENARIO [REMOTE_HOST]"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import EventProcess, Failure, Process, Stack, start_xvfb, wait_for  # noqa: E402

HOST_LOG = "warn,tolvexan=info,tolvexan_host::input=debug"
EMAIL = "helper@example.org"
# The test pattern's seven bars, left to right (RGB).
BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0), (0, 0, 192)]
PATTERN = (1280, 720)
BAR = 36  # the header bar's height


def check(condition, what):
    if not condition:
        raise Failure(what)


def free_display():
    for n in range(140, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise Failure("no free X display number")


def close(a, b, tolerance=28):
    return a is not None and all(abs(x - y) <= tolerance for x, y in zip(a, b))


class Window:
    """The viewer's window on the test's X server."""

    def __init__(self, display):
        self.display = display
        self.screen = x11_screen.Screen(display)
        self.id = wait_for(lambda: x11_screen.find_window(display, "tolvexan-viewer"), "the viewer window", 30)

    def geometry(self):
        return x11_screen.window_geometry(self.display, self.id)

    def title(self):
        return x11_screen.window_title(self.display, self.id)

    def shot(self):
        x, y, w, h = self.geometry()
        return self.screen.grab(x, y, w, h)

    def save(self, name):
        folder = os.environ.get("TOLVEXAN_SHOTS")
        if folder:
            self.shot().save_png(os.path.join(folder, name))

    def xdotool(self, *args):
        out = x11_screen.xdotool(self.display, *args)
        check(out is not None, f"xdotool {' '.join(args)} failed")
        return out


def picture_rect(shot):
    """Where the test pattern lies in a live shot: its left and right edges
    on the middle row of the area, the height from the pattern's aspect."""
    area_top, area_bottom = BAR, shot.height
    mid = (area_top + area_bottom) // 2
    lit = [x for x in range(shot.width) if sum(shot.at(x, mid)) > 60]
    if not lit:
        return None
    left, right = lit[0], lit[-1] + 1
    height = (right - left) * PATTERN[1] / PATTERN[0]
    top = (area_top + area_bottom) / 2 - height / 2
    return left, top, right - left, height


def bars_match(shot, rect):
    left, top, width, height = rect
    for i, want in enumerate(BARS):
        centre = left + (i + 0.5) * width / 7
        # The moving white stripe may cover one sample; one of three must match.
        samples = [shot.at(centre + dx, top + height * f) for dx in (-25, 0, 25) for f in (0.4, 0.7)]
        if not any(close(s, want) for s in samples):
            return False
    return True


def frame_number(shot, rect):
    """The frame number in the top strip: 32 cells, the highest bit first."""
    left, top, width, height = rect
    y = top + 8 * height / PATTERN[1]
    number = 0
    for cell in range(32):
        pixel = shot.at(left + (cell + 0.5) * width / 32, y)
        number = number * 2 + (1 if pixel and sum(pixel) > 3 * 128 else 0)
    return number


def wait_live_picture(window, timeout=30):
    def live():
        shot = window.shot()
        rect = picture_rect(shot)
        # A picture in its place: the bars, and a frame number of this run
        # in the strip (not a shot taken while the window was resized).
        if not rect or not bars_match(shot, rect) or not 0 < frame_number(shot, rect) < 100000:
            return None
        return shot, rect

    return wait_for(live, "the test pattern in the window", timeout)


def looks_like_background(pixel):
    # The window background runs from #16202A to #0D141B, a glow above it.
    return pixel is not None and all(8 <= c <= 60 for c in pixel) and pixel[2] >= pixel[0]


def recorder_lines(host):
    out = []
    for entry in host.transcript:
        found = re.search(r"tolvexan_host::input: input: (.*)$", entry) if entry.startswith("err: ") else None
        if found:
            out.append(found.group(1))
    return out


def sign_in(stack):
    cfg = stack.folder("viewer")
    status, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(cfg), EMAIL, "Helper")
    check(status == 0, f"signin failed: {out}{err}")
    return cfg


def viewer_env(display):
    # Mesa's software driver keeps a few bytes until the process ends and is
    # unloaded before the leak check could name it, which no suppression can
    # match; the window's process runs without the leak check. (The slow
    # unwinder of the other tests would also make llvmpipe crawl.)
    return {"DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1", "TOLVEXAN_LOG": "warn,tolvexan=info",
            "LSAN_OPTIONS": "detect_leaks=0"}


def close_button(shot):
    """The centre of the ended card's Close button: the longest run of rows
    where a point inside the button (which is lighter than the card) differs
    from a point just left of it on the card."""
    cx = shot.width // 2
    cy = (BAR + shot.height) // 2
    inside_x, card_x = cx - 150, cx - 176
    rows = []
    for y in range(max(BAR, cy - 250), min(shot.height, cy + 250)):
        a, b = shot.at(inside_x, y), shot.at(card_x, y)
        if a and b and sum(x - y for x, y in zip(a, b)) > 9:
            rows.append(y)
    runs = []
    for y in rows:
        if runs and y == runs[-1][1] + 1:
            runs[-1][1] = y
        else:
            runs.append([y, y])
    best = max(runs, key=lambda r: r[1] - r[0], default=None)
    if not looks_like_background(shot.at(40, 200)) or not best or best[1] - best[0] < 20:
        return None
    return cx, (best[0] + best[1]) // 2


def scenario_helping(stack, xvfb_display):
    cfg = sign_in(stack)
    host = stack.start(Process, "host", ["share"], TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record",
                       TOLVEXAN_LOG=HOST_LOG, TOLVEXAN_NAME="Test PC", TOLVEXAN_CONFIG_DIR=stack.folder("host"))
    code = host.expect(lambda l: re.search(r"Your code:  (\d{4} \d{4} \d{4})", l), "support code", 30).group(1)
    viewer = stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"],
                         TOLVEXAN_CONFIG_DIR=cfg, **viewer_env(xvfb_display))
    window = Window(xvfb_display)
    check(window.title() == "tolvexan", f"title before the host is known: {window.title()!r}")

    # Waiting for the host's consent: the window background, no picture.
    host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30)
    wait_for(lambda: looks_like_background(window.shot().at(40, 200)), "the window background")
    window.save("waiting.png")
    host.send("y")

    # Live: the bars within a small tolerance, the frame strip advancing.
    shot, rect = wait_live_picture(window)
    window.save("live.png")
    check(window.title() == "Test PC \u00B7 tolvexan", f"live title: {window.title()!r}")
    first = frame_number(shot, rect)
    check(first > 0, "no frame number in the strip")
    seen = []

    def advanced():
        seen.append(frame_number(window.shot(), rect))
        return seen[-1] > first

    try:
        wait_for(advanced, "the frame strip advancing", 10)
    except Failure:
        raise Failure(f"the frame strip stayed: {first}, then {seen[-5:]}")
    left, top, width, height = rect
    print(f"live: picture at {left},{top:.0f} {width}x{height:.0f}, frame {first} and later")

    # The helper's input reaches the host's recorder, in order, where it was.
    window.xdotool("windowfocus", "--sync", window.id)
    fx, fy = 0.25, 0.6
    px, py = int(left + fx * width), int(top + fy * height)
    window.xdotool("mousemove", "--window", window.id, str(px), str(py))
    window.xdotool("click", "1")
    window.xdotool("key", "a")
    window.xdotool("key", "super")
    window.xdotool("keydown", "alt")
    window.xdotool("key", "Tab")
    window.xdotool("keyup", "alt")
    window.xdotool("click", "4")
    want_x, want_y = (px - left) / width, (py - top) / height

    def in_order():
        lines = recorder_lines(host)
        wanted = [
            lambda l: (m := re.match(r"move ([\d.]+) ([\d.]+)", l)) and abs(float(m[1]) - want_x) < 0.004
            and abs(float(m[2]) - want_y) < 0.004,
            "button Left down", "button Left up", "key KeyA down", "key KeyA up", "key MetaLeft down",
            "key MetaLeft up", "key AltLeft down", "key Tab down", "key Tab up", "key AltLeft up",
            lambda l: re.match(r"wheel -?0 -40$", l),
        ]
        pos = 0
        for line in lines:
            if pos == len(wanted):
                break
            w = wanted[pos]
            if (w(line) if callable(w) else line.startswith(w)):
                pos += 1
        return pos == len(wanted)

    try:
        wait_for(in_order, "the window's input on the host's recorder", 15)
    except Failure:
        raise Failure(f"recorder: {recorder_lines(host)}")
    lines = [l for l in recorder_lines(host) if not l.startswith("move")]
    check(lines.count("key KeyA down") == 1, f"one press of KeyA: {lines}")

    # Disconnect in the header bar: the ended card, then Close.
    x, y, w, h = window.geometry()
    window.xdotool("mousemove", "--window", window.id, str(w - 12 - 20), str(BAR // 2))
    window.xdotool("click", "1")
    host.expect(lambda l: l.startswith("Session over: "), "the host's end", 20)
    bx, by = wait_for(lambda: close_button(window.shot()), "the ended card's Close button")
    window.save("ended.png")
    window.xdotool("mousemove", "--window", window.id, str(bx), str(by))
    window.xdotool("click", "1")
    code = viewer.wait(15)
    check(code == 0, f"the viewer exited with {code}")


class Host(EventProcess):
    """The remote-access host: one JSON line per host event."""


def scenario_pin(stack, xvfb_display, remote_host):
    cfg = sign_in(stack)
    device = tolvexan_e2e.link_device(stack.url, "office-pc", EMAIL)
    host = Host("host", [remote_host, "--server", stack.url, "--device", device["device"], "--token",
                         device["token"], "--name", "office-pc", "--pin", "246810"],
                env=stack.env(TOLVEXAN_LOG="warn,tolvexan=info", TOLVEXAN_CAPTURE="synthetic",
                              TOLVEXAN_INPUT="record"), stdin=False)
    stack.processes.append(host)
    host.event("online", timeout=30)
    viewer = stack.start(Process, "viewer", ["connect", "office-pc", "--no-clipboard"], TOLVEXAN_CONFIG_DIR=cfg,
                         **viewer_env(xvfb_display))
    window = Window(xvfb_display)
    check(window.title() == "office-pc \u00B7 tolvexan", f"title: {window.title()!r}")

    # The PIN card: its cyan Connect button across the card's width (the
    # spinner of the other states is only in the middle).
    def card_shown():
        shot = window.shot()
        x = shot.width // 2 - 140
        return any(close(shot.at(x, y), (0x2A, 0xF4, 0xFE), 40) for y in range(BAR, shot.height, 2))

    wait_for(card_shown, "the PIN card", 30)
    window.save("pin.png")
    window.xdotool("windowfocus", "--sync", window.id)
    window.xdotool("type", "--delay", "20", "246810")
    window.xdotool("key", "Return")
    wait_live_picture(window, 40)
    window.save("pin-live.png")

    # Closing the window while live ends the session on both sides.
    x11_screen.close_window(window.screen, window.id)
    code = viewer.wait(15)
    check(code == 0, f"the viewer exited with {code}")
    host.event("ended", timeout=20)


def main():
    program, server_bin, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    extra = ["--poll-interval", "1"] if scenario == "pin" else []
    stack = Stack(program, server_bin, extra)
    display = free_display()
    xvfb = start_xvfb(display, "1920x1080")
    failed = True
    try:
        if scenario == "helping":
            scenario_helping(stack, display)
        elif scenario == "pin":
            scenario_pin(stack, display, sys.argv[4])
        else:
            raise Failure(f"no scenario {scenario}")
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
