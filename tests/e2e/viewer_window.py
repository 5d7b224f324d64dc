"""End to end: the viewer window, driven from outside as a person would.
The stand-in server, a host (`tolvexan share` with the synthetic capture and
the recording input, or the remote-access test host with a PIN, sharing the
test pattern or an Xvfb of two monitors of its own), and `tolvexan connect`
showing its window on a private Xvfb with Mesa's software OpenGL. The test
reads the window from the X server (XGetImage) and works it with xdotool,
sending it the X events that xdotool cannot make there; another X client
takes the keyboard as a screen locker would.

Usage: viewer_window.py TOLVEXAN SERVER SCENARIO [REMOTE_HOST | DPI SCRIPT]
(SCRIPT: a name of NAMES, for the scenario "names")."""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import (EMAIL, HEADER_BAR as BAR, I3_NO_BORDERS, EventProcess, Failure, Process, Stack,  # noqa: E402
                         Window, check, colour_close, frame_number, recorder_lines, sign_in_helper, start_share,
                         start_window_manager, start_xvfb, wait_for, wait_live_picture, window_env)

# The hosts log at the program's standard level, where the recording input
# shows what the helper does, as a person trying it sees it.


def looks_like_background(pixel):
    # The window background runs from #16202A to #0D141B, a glow above it.
    return pixel is not None and all(8 <= c <= 60 for c in pixel) and pixel[2] >= pixel[0]


# The header's dot once the session has ended (amber while it starts or
# asks for the PIN, cyan while live).
ENDED_DOT = (0x5B, 0x68, 0x75)

# From a click on Disconnect to the ended state on the screen: the session's
# end waits only for its bye to be taken (a frame or two here, or tenths of
# a second on a loaded machine), far less than the end once waited out, a
# bound of 2 s of its own.
DISCONNECT_DEADLINE = 1.8


def close_button(shot):
    """The centre of the ended card's Close button: the longest run of rows
    where a point inside the button (which is lighter than the card) differs
    from a point just left of it on the card, with the header's dot grey
    (the PIN card's field makes such a run too)."""
    if not colour_close(shot.at(18, BAR // 2), ENDED_DOT, 16):
        return None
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


TITLE_INK, BODY_INK = (0xE9, 0xF7, 0xFB), (0x7C, 0x8C, 0x99)


def card_pixels(shot, colour, top, bottom, tolerance=14):
    """The pixels of about `colour` between rows `top` and `bottom` of the
    overlay card's contents, which are 328 points wide in the middle of the
    window: (x, y) each."""
    cx = shot.width // 2
    return [(x, y) for y in range(max(BAR, top), min(shot.height, bottom)) for x in range(cx - 164, cx + 164)
            if colour_close(shot.at(x, y), colour, tolerance)]


def ended_card_words(shot, close_y):
    """What the ended card's title and the first line of its text are, as
    ink: the title's pixels, moved to start at 0, 0 (the same title draws
    the same set wherever the card stands), and whether the text begins
    with a letter taller than the one after it (a capital before "o")."""
    title = card_pixels(shot, TITLE_INK, BAR, close_y - 20)
    check(title, "no title on the ended card")
    x0, y0 = min(x for x, _ in title), min(y for _, y in title)
    title_set = frozenset((x - x0, y - y0) for x, y in title)
    below = max(y for _, y in title) + 4
    body = card_pixels(shot, BODY_INK, below, close_y - 24, 40)
    check(body, "no text on the ended card")
    line_top = min(y for _, y in body)
    columns = {}
    for x, y in body:
        if y < line_top + 16:
            columns.setdefault(x, []).append(y)
    xs = sorted(columns)
    glyphs = [[xs[0]]]
    for x in xs[1:]:
        if x == glyphs[-1][-1] + 1:
            glyphs[-1].append(x)
        else:
            glyphs.append([x])
    check(len(glyphs) >= 2, f"the ended card's text is one mark: {glyphs}")
    tops = [min(min(columns[x]) for x in g) for g in glyphs[:2]]
    return title_set, tops[0] < tops[1] - 1


def stats_ink(shot, buttons):
    """The ink of the statistics line: left of the header's `buttons`
    rightmost buttons, on the rows of its letters."""
    runs = header_buttons(shot)
    if len(runs) < buttons:
        return 0
    left = runs[buttons - 1][0]
    return sum(1 for y in range(BAR // 4, BAR * 3 // 4) for x in range(max(0, left - 220), left - 6)
               if max(abs(a - b) for a, b in zip(shot.at(x, y), BAR_FILL)) > 30)


def scenario_helping(stack, xvfb_display):
    cfg = sign_in_helper(stack)
    host, code = start_share(stack, TOLVEXAN_NAME="Test PC")
    viewer = stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"],
                         TOLVEXAN_CONFIG_DIR=cfg, **window_env(xvfb_display))
    window = Window(xvfb_display, viewer)
    check(window.title() == "tolvexan", f"title before the host is known: {window.title()!r}")

    # Waiting for the host's consent: the window background, no picture.
    host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30, working=viewer)
    window.wait(lambda: looks_like_background(window.shot().at(40, 200)), "the window background")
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
        window.wait(advanced, "the frame strip advancing", 10)
    except Failure:
        raise Failure(f"the frame strip stayed: {first}, then {seen[-5:]}")
    left, top, width, height = rect
    print(f"live: picture at {left},{top:.0f} {width}x{height:.0f}, frame {first} and later")

    # The helper's input reaches the host's recorder, in order, where it was.
    # It is made while the window is held (SIGSTOP), so that it comes to the
    # window at once, in one frame, as a quick helper's on a busy computer.
    window.xdotool("windowfocus", "--sync", window.id)
    fx, fy = 0.25, 0.6
    px, py = int(left + fx * width), int(top + fy * height)
    os.kill(viewer.proc.pid, signal.SIGSTOP)
    try:
        window.xdotool("mousemove", "--window", window.id, str(px), str(py))
        window.xdotool("click", "1")
        window.xdotool("key", "a")
        window.xdotool("key", "super")
        window.xdotool("keydown", "alt")
        window.xdotool("key", "Tab")
        window.xdotool("keyup", "alt")
        window.xdotool("click", "4")
    finally:
        os.kill(viewer.proc.pid, signal.SIGCONT)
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
        window.wait(in_order, "the window's input on the host's recorder", 15)
    except Failure:
        raise Failure(f"recorder: {recorder_lines(host)}")
    lines = [l for l in recorder_lines(host) if not l.startswith("move")]
    check(lines.count("key KeyA down") == 1, f"one press of KeyA: {lines}")
    # The statistics, left of Full screen and Disconnect.
    window.wait(lambda: stats_ink(window.shot(), 2) > 20, "the statistics line in the header", 10)

    # Disconnect in the header bar: the ended card, then Close. The header
    # shows no statistics of the session that is over.
    x, y, w, h = window.geometry()
    window.xdotool("mousemove", "--window", window.id, str(w - 12 - 20), str(BAR // 2))
    clicked = time.monotonic()
    window.xdotool("click", "1")

    def header_ended():
        # The header's dot alone, read back as it turns grey.
        return colour_close(window.screen.grab(x + 18, y + BAR // 2, 1, 1).at(0, 0), ENDED_DOT, 16)

    window.wait(header_ended, "the ended state in the header after Disconnect", 20)
    took = time.monotonic() - clicked
    print(f"Disconnect: the window shows the end {took * 1000:.0f} ms after the click")
    check(took < DISCONNECT_DEADLINE, f"the window showed the end {took:.2f} s after Disconnect")
    host.expect(lambda l: l.startswith("Session over: "), "the host's end", 20)
    bx, by = window.wait(lambda: close_button(window.shot()), "the ended card's Close button")
    window.save("ended.png")
    shot = window.shot()
    check(stats_ink(shot, 1) == 0, f"the header still shows the statistics of the ended session ({stats_ink(shot, 1)})")
    disconnected, _ = ended_card_words(shot, by)
    window.xdotool("mousemove", "--window", window.id, str(bx), str(by))
    window.xdotool("click", "1")
    code = viewer.wait_end("after Close")
    check(code == 0, f"the viewer exited with {code}")

    # A code that no one shares: the card of that join has the same title,
    # and the server's words as they are ("no such code, ...").
    viewer = stack.start(Process, "viewer", ["connect", "--code", "000000000000", "--no-clipboard"],
                         TOLVEXAN_CONFIG_DIR=cfg, **window_env(xvfb_display))
    window = Window(xvfb_display, viewer)
    bx, by = window.wait(lambda: close_button(window.shot()), "the ended card of the unknown code")
    window.save("ended-join.png")
    title, capital = ended_card_words(window.shot(), by)
    check(title == disconnected, "the card of the failed join is not titled as the ended session's (Disconnected)")
    check(not capital, "the card shows the end reason with a capital it does not have")
    x11_screen.close_window(window.screen, window.id)
    code = viewer.wait_end("after its window closed")
    check(code == 0, f"the viewer exited with {code}")


def live_share(stack, xvfb_display):
    """A helping session live in the window: the host, the viewer, the
    window and where the picture lies."""
    cfg = sign_in_helper(stack)
    host, code = start_share(stack, TOLVEXAN_NAME="Test PC")
    viewer = stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"],
                         TOLVEXAN_CONFIG_DIR=cfg, **window_env(xvfb_display))
    window = Window(xvfb_display, viewer)
    host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30, working=viewer)
    host.send("y")
    _, rect = wait_live_picture(window)
    window.xdotool("windowfocus", "--sync", window.id)
    return host, viewer, window, rect


def scenario_x_gone(stack, xvfb_display, xvfb):
    """The helper's X server ends under the live window (a logout, the
    display server crashing): `connect` fails with the window's words and
    the cause, and the person at the other computer hears why it ended."""
    host, viewer, _, _ = live_share(stack, xvfb_display)
    xvfb.kill()
    xvfb.wait()
    code = viewer.wait_end("after its X server went away")
    said = "Error: the window failed: the connection to the X server was lost"
    errors = [line for line in viewer.transcript if line.startswith("err: Error")]
    check(code == 1 and errors == [f"err: {said}"], f"connect ended with {code}, saying {errors}")
    ended = host.expect(lambda l: l if l.startswith("Session over: ") else None, "the host's end", 15)
    check(ended.startswith(f"Session over: The helper's side failed: {said[len('Error: '):]}"),
          f"the host's end: {ended!r}")
    print(f"connect: exit {code}, {said!r}; the host: {ended!r}")


def through_wheel(window, host, start):
    """Turns the wheel a notch and waits for it on the host's recorder: the
    recorder's lines from `start` up to it, and where to start the next
    time. The window sends the pointer's buttons and the wheel in their
    order, so whatever it sent of a click before the notch is there by
    then."""
    window.xdotool("click", "4")

    def arrived():
        lines = recorder_lines(host)
        cut = next((i for i in range(start, len(lines)) if lines[i].startswith("wheel ")), None)
        return None if cut is None else (lines[start:cut], cut + 1)

    return window.wait(arrived, "the wheel's notch on the host's recorder", 15)


# X buttons and what the host's recorder shows: the buttons past back and
# forward have no name on the wire. Xvfb's pointer has ten buttons, which
# xdotool clicks; 11 and 12 come as X events sent to the window.
BUTTONS = [(1, "Left"), (2, "Middle"), (3, "Right"), (8, "Back"), (9, "Forward"), (10, None), (11, None),
           (12, None)]


def scenario_buttons(stack, xvfb_display):
    host, _, window, (left, top, width, height) = live_share(stack, xvfb_display)
    x, y = int(left + width / 2), int(top + height / 2)
    window.xdotool("mousemove", "--window", window.id, str(x), str(y))
    _, start = through_wheel(window, host, 0)
    wrong = []
    for button, name in BUTTONS:
        if button <= 10:
            window.xdotool("click", str(button))
        else:
            x11_screen.click_button(window.screen, window.id, button, x, y)
        got, start = through_wheel(window, host, start)
        got = [l for l in got if not l.startswith("move")]
        want = [f"button {name} down", f"button {name} up"] if name else []
        if got != want:
            wrong.append(f"click {button}: {got}, not {want}")
    check(not wrong, "; ".join(wrong))


ACCENT = (0x15, 0xF2, 0xFD)


def ringed_button(window):
    """The header button (left, right), counted from the right edge (0 for
    Disconnect), that the keyboard's focus ring is drawn around: the ring's
    top edge above the button, in the accent colour."""
    shot = window.shot()
    for i, (left, right) in enumerate(header_buttons(shot)):
        mid = (left + right) // 2
        if any(colour_close(shot.at(x, y), ACCENT, 40) for x in range(mid - 4, mid + 5) for y in range(0, 5)):
            return i
    return None


def scenario_bar_keys(stack, xvfb_display):
    """The header bar from the keyboard while live: the keys go to the other
    computer until F8 gives them to the bar, whose first control takes the
    focus; Tab, Shift+Tab, Return and Space work it there, Escape or F8 give
    the keys back (F8 with an F8 for the other computer), and Space on
    Disconnect ends the session."""
    host, viewer, window, _ = live_share(stack, xvfb_display)
    _, start = through_wheel(window, host, 0)

    def keys_since(start):
        return [l for l in recorder_lines(host)[start:] if l.startswith("key ")]

    def full_width():
        return window.geometry()[2] == 1920

    window.xdotool("key", "a")
    window.wait(lambda: "key KeyA up" in keys_since(start), "the key on the host before F8", 15)
    _, start = through_wheel(window, host, start)
    window.xdotool("key", "F8")
    window.wait(lambda: ringed_button(window) == 1, f"the ring on Full screen after F8 (it is on {ringed_button(window)})")
    window.xdotool("key", "Tab")
    window.wait(lambda: ringed_button(window) == 0, "the ring on Disconnect after Tab")
    window.xdotool("key", "shift+Tab")
    window.wait(lambda: ringed_button(window) == 1, "the ring back on Full screen after Shift+Tab")
    window.xdotool("key", "Return")
    window.wait(full_width, "full screen by Return on its button")
    window.xdotool("key", "space")
    window.wait(lambda: not full_width(), "full screen left by Space on its button")
    window.xdotool("key", "Escape")
    window.wait(lambda: ringed_button(window) is None, "no ring once Escape gave the keys back")
    got, start = through_wheel(window, host, start)
    check(not [l for l in got if l.startswith("key ")], f"the bar's keys reached the host: {got}")
    window.xdotool("key", "b")
    window.wait(lambda: "key KeyB up" in keys_since(start), "the key on the host after Escape", 15)
    # F8 twice: the second gives the keys back, with an F8 of its own.
    window.xdotool("key", "F8")
    window.wait(lambda: ringed_button(window) == 1, "the ring after F8 again")
    window.xdotool("key", "F8")
    window.wait(lambda: keys_since(start)[-2:] == ["key F8 down", "key F8 up"], "F8 on the host after F8 twice", 15)
    window.wait(lambda: ringed_button(window) is None, "no ring after F8 twice")
    # Keys faster than frames act one after the other: F8, Tab and Space
    # typed while the window is held (SIGSTOP) come to it at once.
    os.kill(viewer.proc.pid, signal.SIGSTOP)
    try:
        window.xdotool("key", "F8", "Tab", "space")
    finally:
        os.kill(viewer.proc.pid, signal.SIGCONT)
    host.expect(lambda l: l.startswith("Session over: "), "the host's end after Space on Disconnect", 20)
    window.wait(lambda: close_button(window.shot()), "the ended card", 20)
    window.xdotool("key", "Escape")
    code = viewer.wait_end("after Escape on the ended card")
    check(code == 0, f"the viewer exited with {code}")


# Typed as a tool types for a person (an auto-type), each key pressed as
# soon as the last was let go, often in the same millisecond: a key again,
# Shift again, and a key after a release of its own.
TYPED = "aabb W! W!"


def scenario_typing(stack, xvfb_display):
    """Keys typed with no delay reach the host once each, in order."""
    host, _, window, _ = live_share(stack, xvfb_display)
    _, start = through_wheel(window, host, 0)
    window.xdotool("type", "--delay", "0", TYPED)
    got, _ = through_wheel(window, host, start)
    keys = [l for l in got if l.startswith("key ")]
    # What the host types: the letters pressed, Shift held or not.
    shift, typed = False, []
    names = {"Space": " ", "Digit1": "1"}
    for line in keys:
        _, code, how = line.split()
        if code in ("ShiftLeft", "ShiftRight"):
            shift = how == "down"
        elif how == "down":
            char = code[3:].lower() if code.startswith("Key") else names.get(code, "?")
            typed.append(char.upper() if shift and char.isalpha() else ("!" if shift and char == "1" else char))
    downs = sum(1 for l in keys if l.endswith(" down"))
    ups = sum(1 for l in keys if l.endswith(" up"))
    check("".join(typed) == TYPED and downs == ups, f"typed {TYPED!r}, the host got {''.join(typed)!r}: {keys}")
    print(f"typed {TYPED!r} with no delay: the host got it, {downs} presses and their releases")


def scenario_idle_keyboard(stack, xvfb_display):
    """A screen locker (another client's XGrabKeyboard) gets the keyboard
    once the helper has left the live window alone for a minute."""
    host, _, window, (left, top, width, height) = live_share(stack, xvfb_display)
    locker = x11_screen.Screen(xvfb_display)

    def window_holds_keyboard():
        status = x11_screen.grab_keyboard(locker)
        if status == x11_screen.GRAB_SUCCESS:
            x11_screen.ungrab_keyboard(locker)
        return status == x11_screen.ALREADY_GRABBED

    touched = time.monotonic()
    window.xdotool("mousemove", "--window", window.id, str(int(left + width / 2)), str(int(top + height / 2)))
    window.wait(window_holds_keyboard, "the live window's hold of the keyboard", 10)
    took = wait_for(lambda: x11_screen.grab_keyboard(locker) == x11_screen.GRAB_SUCCESS and time.monotonic(),
                    "the locker's grab of the keyboard", 90)
    idle = took - touched
    print(f"the locker took the keyboard {idle:.1f} s after the helper's last input")
    check(idle >= 59.5, f"the window let go of the keyboard {idle:.1f} s after the helper's last input")

    # Unlocked: the helper's next key reaches the other computer, and the
    # window holds the keyboard again.
    x11_screen.ungrab_keyboard(locker)
    window.xdotool("key", "b")
    window.wait(lambda: "key KeyB up" in recorder_lines(host), "the key after the lock on the host's recorder", 15)
    window.wait(window_holds_keyboard, "the window's hold of the keyboard after the helper's key", 10)


def pin_card_shown(window):
    """The PIN card: its cyan Connect button across the card's width (the
    spinner of the other states is only in the middle)."""
    shot = window.shot()
    x = shot.width // 2 - 140
    return any(colour_close(shot.at(x, y), (0x2A, 0xF4, 0xFE), 40) for y in range(BAR, shot.height, 2))


class Host(EventProcess):
    """The remote-access host: one JSON line per host event."""


def start_pin_host_and_viewer(stack, xvfb_display, remote_host, name="office-pc"):
    """A linked host `name` with the PIN 246810, online, and a signed-in
    viewer window connecting to it by name."""
    cfg = sign_in_helper(stack)
    device = tolvexan_e2e.link_device(stack.url, name, EMAIL)
    host = Host("host", [remote_host, "--server", stack.url, "--device", device["device"], "--token",
                         device["token"], "--name", name, "--pin", "246810"],
                env=stack.env(TOLVEXAN_LOG="warn,tolvexan=info", TOLVEXAN_CAPTURE="synthetic",
                              TOLVEXAN_INPUT="record"), stdin=False)
    stack.processes.append(host)
    host.event("online", timeout=30)
    viewer = stack.start(Process, "viewer", ["connect", name, "--no-clipboard"], TOLVEXAN_CONFIG_DIR=cfg,
                         **window_env(xvfb_display))
    return host, viewer


# A name that takes the PIN card's title past two lines.
LONG_NAME = "Workstation of the accounts department on the second floor"
TITLE_LINE = 28  # the title's line, in pixels at 96 dpi


def pin_title_rows(shot):
    """The rows from the top of the PIN card's title to its bottom: its
    ink right of the app icon, down to the Connect button."""
    cx = shot.width // 2
    button = next((y for y in range(BAR, shot.height) if colour_close(shot.at(cx - 140, y), (0x2A, 0xF4, 0xFE), 40)),
                  shot.height)
    rows = [y for y in range(BAR, button) if any(colour_close(shot.at(x, y), TITLE_INK, 14)
                                                 for x in range(cx - 130, cx + 164))]
    return (rows[0], rows[-1]) if rows else None


def scenario_pin(stack, xvfb_display, remote_host):
    host, viewer = start_pin_host_and_viewer(stack, xvfb_display, remote_host, LONG_NAME)
    window = Window(xvfb_display, viewer)
    check(window.title() == f"{LONG_NAME} \u00B7 tolvexan", f"title: {window.title()!r}")

    window.wait(lambda: pin_card_shown(window), "the PIN card", 30)
    window.save("pin.png")
    # "Enter the PIN for" and the long name: wrapped, whole, on three lines.
    top, bottom = pin_title_rows(window.shot())
    print(f"the PIN card's title: rows {top} to {bottom}")
    check(bottom - top > 2 * TITLE_LINE, f"the PIN card's title is cut short: {bottom - top + 1} rows of ink")
    window.xdotool("windowfocus", "--sync", window.id)
    # The keyboard alone: a wrong PIN in the field, Tab on to Connect, Space
    # presses it; the card comes back and its field takes the keyboard.
    # The host is held (SIGSTOP) while the PIN is on its way, so that the
    # spinner in Connect's place stays until it is seen.
    window.xdotool("type", "--delay", "20", "135790")
    os.kill(host.proc.pid, signal.SIGSTOP)
    try:
        window.xdotool("key", "--delay", "60", "Tab", "space")
        window.wait(lambda: not pin_card_shown(window), "the PIN sent by Space on Connect", 10)
    finally:
        os.kill(host.proc.pid, signal.SIGCONT)
    window.wait(lambda: pin_card_shown(window), "the PIN card after the wrong PIN", 20)
    window.wait(lambda: pin_caret(window), "the PIN field's text cursor", 10)
    # Escape, which the card gives nothing to do, calls the typing off and
    # leaves the field with the keyboard, its cursor at the start again.
    window.xdotool("type", "--delay", "20", "99")
    window.wait(lambda: not pin_caret(window), "the PIN field's cursor after two digits", 10)
    window.xdotool("key", "Escape")
    window.wait(lambda: pin_caret(window), "the PIN field's text cursor after Escape", 10)
    window.xdotool("type", "--delay", "20", "246810")
    window.xdotool("key", "Return")
    wait_live_picture(window, 40)
    window.save("pin-live.png")

    # Closing the window while live ends the session on both sides.
    x11_screen.close_window(window.screen, window.id)
    code = viewer.wait_end("after its window closed")
    check(code == 0, f"the viewer exited with {code}")
    host.event("ended", timeout=20)


def disconnect_fill(window):
    """A point of the header's Disconnect button away from its text: its
    fill, which the toolkit draws lighter under the pointer and lighter
    still while the button is held there."""
    shot = window.shot()
    return shot.at(shot.width - 12 - 4, BAR // 2)


def pin_caret(window):
    """The empty PIN field's text cursor: a bright line one pixel wide and
    12 or more high, 12 points into the card's contents, with the field's
    dark fill left of it."""
    shot = window.shot()
    x, run = shot.width // 2 - 152, 0
    for y in range(BAR, shot.height):
        here, left, right = shot.at(x, y), shot.at(x - 1, y), shot.at(x + 1, y)
        run = run + 1 if max(here) > 150 and max(left) < 60 and max(right) <= 150 else 0
        if run >= 12:
            return True
    return False


def scenario_pin_press(stack, xvfb_display, remote_host):
    """A press held on Disconnect while the PIN card comes back after a
    wrong PIN. The card's field takes the keyboard in the frame after it
    shows; it must leave the press to the button: called off beside the
    button, the press does nothing and the field then takes the keyboard;
    released on the button, it ends the session. The host is held (SIGSTOP)
    while each wrong PIN is on its way, so that the card comes back only
    once the button is down."""
    host, viewer = start_pin_host_and_viewer(stack, xvfb_display, remote_host)
    window = Window(xvfb_display, viewer)
    window.wait(lambda: pin_card_shown(window), "the PIN card", 30)
    _, _, width, _ = window.geometry()
    on_button, beside = [str(v) for v in (width - 12 - 20, BAR // 2)], [str(v) for v in (width // 2, BAR // 2)]
    window.xdotool("mousemove", "--window", window.id, *beside)
    at_rest = window.wait(lambda: disconnect_fill(window), "the Disconnect button")
    window.xdotool("windowfocus", "--sync", window.id)
    window.wait(lambda: pin_caret(window), "the PIN field's text cursor", 10)

    def wrong_pin_with_disconnect_held(pin):
        window.xdotool("type", "--delay", "20", pin)
        os.kill(host.proc.pid, signal.SIGSTOP)
        try:
            window.xdotool("key", "Return")
            window.wait(lambda: not pin_card_shown(window), "the spinner of the PIN sent")
            window.xdotool("mousemove", "--window", window.id, *on_button)
            window.xdotool("mousedown", "1")
            window.wait(lambda: not colour_close(disconnect_fill(window), at_rest, 4), "Disconnect under the pointer")
        finally:
            os.kill(host.proc.pid, signal.SIGCONT)
        window.wait(lambda: pin_card_shown(window), "the PIN card after the wrong PIN", 20)
        # Beside the button with the press held: the frames after the card's
        # return pass with the button down.
        window.xdotool("mousemove", "--window", window.id, *beside)
        window.wait(lambda: colour_close(disconnect_fill(window), at_rest, 4), "Disconnect with the pointer beside it")

    wrong_pin_with_disconnect_held("135790")
    window.xdotool("mouseup", "1")
    try:
        window.wait(lambda: pin_caret(window), "the PIN field's text cursor once the press is called off", 10)
    except Failure:
        window.save("pin-press-off.png")
        raise
    wrong_pin_with_disconnect_held("975310")
    window.save("pin-press.png")
    window.xdotool("mousemove", "--window", window.id, *on_button)
    window.xdotool("mouseup", "1")
    try:
        host.event("ended", timeout=20)
    except Failure:
        window.save("pin-press-after.png")
        raise Failure("the release on Disconnect did not end the session")
    # Escape on the ended card closes the window, as its Close does.
    window.wait(lambda: close_button(window.shot()), "the ended card", 20)
    window.xdotool("key", "Escape")
    code = viewer.wait_end("after Escape on the ended card")
    check(code == 0, f"the viewer exited with {code}")


# Host names in several scripts, each shown in the header bar beside the
# same name with every letter outside Latin-1 turned into "?", which is how a
# font atlas without those letters draws it.
NAMES = [
    ("latin-cyrillic", "Łódź Кабинет"),  # Łódź Кабинет
    ("greek", "Γραφείο"),  # Γραφείο
    ("cjk", "办公室电脑"),  # 办公室电脑
    ("arabic", "مكتب"),  # مكتب
    ("devanagari-thai", "कार्यालय สำนัก"),
]

# The window sized to the first picture of the 1280 x 720 test pattern on a
# 1920 x 1080 screen, by Xft.dpi: 90 % of the screen's width and 85 % of its
# height less the bar, in points (1920 x 1080 pixels are 960 x 540 points at
# 192), never above the picture's own size; then in pixels.
WINDOW_SIZES = {96: (1280, 720 + 36), 192: (2 * 752, 2 * (423 + 36))}


def as_replacement(name):
    return "".join(c if ord(c) < 0x100 else "?" for c in name)


def header_of_named_host(stack, display, name, dpi, shot_name):
    """A session with a host of that name: checks the window's size once the
    picture came, and returns the left half of the header bar as drawn."""
    host, code = start_share(stack, TOLVEXAN_NAME=name,
                             TOLVEXAN_CONFIG_DIR=stack.folder(f"host-{shot_name}"))
    viewer = stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"],
                         TOLVEXAN_CONFIG_DIR=sign_in_helper(stack), **window_env(display))
    window = Window(display, viewer)
    host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30, working=viewer)
    host.send("y")
    # The window takes the picture's size with the first picture.
    want = WINDOW_SIZES[dpi]
    try:
        window.wait(lambda: (window.geometry() or ())[2:] == want, f"the window at {want[0]}x{want[1]}", 40)
    except Failure:
        window.save(f"{shot_name}-size.png")
        raise Failure(f"{shot_name}: the window is {window.geometry()[2:]}, not {want}")
    bar = BAR * dpi // 96
    wait_live_picture(window, 30, bar)
    check(window.title() == f"{name} \u00B7 tolvexan", f"title: {window.title()!r}")
    _, _, width, _ = window.geometry()
    shot = window.shot()
    window.save(f"{shot_name}.png")
    header = bytes(shot.rgb[:bar * shot.width * 3])
    rows = [header[y * shot.width * 3:(y * shot.width + width // 2) * 3] for y in range(bar)]
    x11_screen.close_window(window.screen, window.id)
    code = viewer.wait_end("after its window closed")
    check(code == 0, f"the viewer exited with {code}")
    host.stop()
    return b"".join(rows)


def scenario_names(stack, display, dpi, label):
    """The name of one script of NAMES in the header bar at `dpi`."""
    resources = stack.folder("xresources")
    path = os.path.join(resources, "dpi")
    with open(path, "w") as f:
        f.write(f"Xft.dpi: {dpi}\n")
    subprocess.run(["xrdb", "-nocpp", "-load", path], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                   check=True, timeout=10)
    name = dict(NAMES)[label]
    drawn = header_of_named_host(stack, display, name, dpi, f"{label}-{dpi}")
    replaced = header_of_named_host(stack, display, as_replacement(name), dpi, f"{label}-{dpi}-replaced")
    check(drawn != replaced, f"{label} at {dpi} dpi: the header shows {name!r} as {as_replacement(name)!r}")
    print(f"{label} at {dpi} dpi: the header shows the name")


# X servers of a scenario beside the viewer's, ended after the processes.
servers = []

RED, BLUE = (0xC0, 0, 0), (0, 0, 0xC0)


def two_display_host(stack, remote_host):
    """The remote-access host sharing an X display of two monitors: the
    whole screen (the main display), red on its left half and blue on its
    right, and its right half as a monitor of its own."""
    xvfb, display = start_xvfb("1280x720", extra=("-noreset",))
    servers.append(xvfb)
    env = {**os.environ, "DISPLAY": display}
    for args in (["--setmonitor", "RIGHT", "640/170x720/190+640+0", "none"], ["--output", "screen", "--primary"]):
        check(subprocess.run(["xrandr", *args], env=env, timeout=10).returncode == 0, f"xrandr {args}")
    screen = x11_screen.Screen(display)
    x11_screen.fill(screen, 0, 0, 640, 720, 0xC00000)
    x11_screen.fill(screen, 640, 0, 640, 720, 0x0000C0)
    device = tolvexan_e2e.link_device(stack.url, "office-pc", EMAIL)
    host = Host("host", [remote_host, "--server", stack.url, "--device", device["device"], "--token",
                         device["token"], "--name", "office-pc", "--pin", "246810", "--screen"],
                env=stack.env(DISPLAY=display), stdin=False)
    stack.processes.append(host)
    host.event("online", timeout=30)
    return host


def picture_colours(shot):
    """The picture's colours at a quarter and three quarters of the window's width."""
    mid = (BAR + shot.height) // 2
    return shot.at(shot.width // 4, mid), shot.at(shot.width * 3 // 4, mid)


def picker_arrow(shot):
    """The display picker's arrow button in the header bar: the first run
    of 16 or more pixels of one colour, not the bar's, along a row above
    the middle (the dot and the texts are shorter, and the arrow's own
    triangle is in the middle)."""
    y = BAR // 2 - 8
    bar = shot.at(2, y)
    run_start, colour = 0, None
    for x in range(shot.width // 2):
        pixel = shot.at(x, y)
        if pixel != colour:
            if colour is not None and colour != bar and x - run_start >= 16:
                return (run_start + x) // 2, BAR // 2
            run_start, colour = x, pixel
    return None


def scenario_picker(stack, xvfb_display, remote_host):
    """Choosing the other display from the header's list, which opens over
    the picture: the host switches, and the click on the list stays in the
    window."""
    host = two_display_host(stack, remote_host)
    cfg = sign_in_helper(stack)
    viewer = stack.start(Process, "viewer", ["connect", "office-pc", "--no-clipboard"], TOLVEXAN_CONFIG_DIR=cfg,
                         **window_env(xvfb_display))
    window = Window(xvfb_display, viewer)
    window.wait(lambda: pin_card_shown(window), "the PIN card", 30)
    window.xdotool("windowfocus", "--sync", window.id)
    window.xdotool("type", "--delay", "20", "246810")
    window.xdotool("key", "Return")

    def halves():
        a, b = picture_colours(window.shot())
        return colour_close(a, RED, 40) and colour_close(b, BLUE, 40)

    window.wait(halves, "the main display's two halves in the window", 40)
    ax, ay = window.wait(lambda: picker_arrow(window.shot()), "the display picker", 15)
    window.xdotool("mousemove", "--window", window.id, str(ax), str(ay))
    window.xdotool("click", "1")

    # The list below the box, over the picture: where it stops being red.
    x = ax - 100

    def list_shown():
        """The list's rows: down to the picture's red or blue, or the black
        beside a picture narrower than the window."""
        shot = window.shot()
        y = BAR

        def picture(p):
            return colour_close(p, RED, 40) or colour_close(p, BLUE, 40) or colour_close(p, (0, 0, 0), 3)
        while y < shot.height and not picture(shot.at(x, y)):
            y += 1
        return (BAR, y) if y - BAR > 20 and y < shot.height else None

    top, bottom = window.wait(list_shown, "the display list over the picture", 15)
    window.save("picker-open.png")
    # Two rows: the second, "Display 2", in the list's lower half.
    window.xdotool("mousemove", "--window", window.id, str(x), str(top + (bottom - top) * 3 // 4))
    window.xdotool("click", "1")

    def display_2():
        shot = window.shot()
        return colour_close(shot.at(shot.width * 2 // 5, (BAR + shot.height) // 2), BLUE, 40)

    window.wait(display_2, "the second display in the window", 20)
    window.save("picker-chosen.png")
    # The pointer onto the new picture's middle, and a wheel notch: the
    # host had nothing of the helper's before that move.
    shot = window.shot()
    window.xdotool("mousemove", "--window", window.id, str(shot.width // 2), str((BAR + shot.height) // 2))
    got, start = through_wheel(window, host, 0)
    check(len(got) == 1 and got[0].startswith("move 0.500 0.500"),
          f"the host's recorder before the move onto the picture: {got}")

    # From the keyboard: F8 gives the bar the keys and the list the focus,
    # Return opens it at the current display, Up and Return choose the
    # first; none of those keys reach the host.
    window.xdotool("key", "F8", "Return")
    window.wait(list_shown, "the display list opened by Return", 15)
    window.xdotool("key", "Up", "Return")
    window.wait(halves, "the main display again, chosen from the keyboard", 20)
    got, _ = through_wheel(window, host, start)
    check(not [l for l in got if l.startswith("key ")], f"the list's keys reached the host: {got}")


BAR_FILL = (0x0D, 0x14, 0x1A)


def header_buttons(shot):
    """The header bar's buttons from the right edge leftwards, (left, right)
    each: the runs of columns that differ from the bar's fill on a row above
    the texts' letters, inside the buttons. None in a shot of a window that
    the viewer has not drawn at its new size and place yet (just after i3's
    full screen or its end): what the screen held there before stops short
    of the right edge, and of a window that grew, the part not drawn yet
    would read as a button and the old picture's Disconnect as the one left
    of it."""
    y = 7

    def differs(x):
        return sum(abs(a - b) for a, b in zip(shot.at(x, y) or BAR_FILL, BAR_FILL)) > 12
    # The bar's margin right of its last button (and of a focus ring around it).
    if any(differs(x) for x in range(shot.width - 7, shot.width - 3)):
        return []
    lit = [x for x in range(shot.width) if differs(x)]
    runs = []
    for x in lit:
        if runs and x <= runs[-1][1] + 2:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return [tuple(r) for r in reversed(runs) if r[1] - r[0] >= 30]  # not a line at the window's edge


def scenario_full_screen(stack, xvfb_display):
    """The Full screen button under i3 follows the window as i3 keeps it:
    after i3's own full screen it offers to leave it, and its first click
    does; after its own full screen and i3's toggle back it offers full
    screen again, and its click gives it."""
    wm, i3 = start_window_manager(xvfb_display, "i3", stack.folder("i3"), I3_NO_BORDERS)
    servers.append(wm)
    host, viewer, window, _ = live_share(stack, xvfb_display)

    def full():
        return "_NET_WM_STATE_FULLSCREEN" in x11_screen.window_state(xvfb_display, window.id)

    def button():
        """The full-screen button, left of Disconnect: (left, right)."""
        runs = header_buttons(window.shot())
        return runs[1] if len(runs) >= 2 else None

    def click_button():
        left, right = window.wait(button, "the full-screen button")
        window.xdotool("mousemove", "--window", window.id, str((left + right) // 2), str(BAR // 2), "click", "1")

    def i3_full_screen(how):
        r = subprocess.run([*i3, f"[id={int(window.id)}] fullscreen {how}"], capture_output=True, timeout=10)
        check(r.returncode == 0, f"i3-msg fullscreen {how}: {r.stdout!r}")

    def width(run):
        return run[1] - run[0] if run else 0
    offer = width(window.wait(button, "the full-screen button"))  # "Full screen"
    check(not full(), "the window starts full screen")

    i3_full_screen("enable")
    window.wait(full, "i3's full screen")
    window.wait(lambda: width(button()) > offer, f"the button saying Exit full screen (it is {button()})")
    click_button()
    window.wait(lambda: not full(), "the first click leaving full screen")
    window.wait(lambda: width(button()) == offer, f"the button saying Full screen again (it is {button()})")
    print(f"i3's full screen: the button {offer} px wide before, wider while full screen; one click left it")

    click_button()
    window.wait(full, "the button's full screen")
    i3_full_screen("disable")
    window.wait(lambda: not full(), "i3's toggle back")
    window.wait(lambda: width(button()) == offer, f"the window offering Full screen (the button {button()})")
    click_button()
    window.wait(full, "the click giving full screen again")
    print("the button's full screen left by i3: the window offered Full screen, and its click gave it")

    x11_screen.close_window(window.screen, window.id)
    code = viewer.wait_end("after its window closed")
    check(code == 0, f"the viewer exited with {code}")
    host.stop()


def main():
    program, server_bin, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    extra = ["--poll-interval", "1"] if scenario in ("pin", "picker", "pin-press") else []
    stack = Stack(program, server_bin, extra)
    # The names' X resources (the dpi) outlive the clients that come and go.
    xvfb, display = start_xvfb("1920x1080", ("-noreset",) if scenario == "names" else ())
    failed = True
    try:
        if scenario == "helping":
            scenario_helping(stack, display)
        elif scenario == "pin":
            scenario_pin(stack, display, sys.argv[4])
        elif scenario == "names":
            scenario_names(stack, display, int(sys.argv[4]), sys.argv[5])
        elif scenario == "picker":
            scenario_picker(stack, display, sys.argv[4])
        elif scenario == "pin-press":
            scenario_pin_press(stack, display, sys.argv[4])
        elif scenario == "buttons":
            scenario_buttons(stack, display)
        elif scenario == "bar-keys":
            scenario_bar_keys(stack, display)
        elif scenario == "typing":
            scenario_typing(stack, display)
        elif scenario == "idle-keyboard":
            scenario_idle_keyboard(stack, display)
        elif scenario == "full-screen":
            scenario_full_screen(stack, display)
        elif scenario == "x-gone":
            scenario_x_gone(stack, display, xvfb)
        else:
            raise Failure(f"no scenario {scenario}")
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        for server in [xvfb, *servers]:
            server.terminate()
            server.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
