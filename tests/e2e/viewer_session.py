"""End to end: the stand-in server, `tolvexan share` with the synthetic
capture and the recording input, and `tolvexan connect --code CODE
--headless`, all on loopback in a network namespace of their own.

Usage: viewer_session.py TOLVEXAN SERVER SCENARIO"""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import e2e_support  # noqa: E402
import tolvexan_e2e  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import (Failure, Stack, Viewer, clipboard_get, clipboard_set, free_udp_port,  # noqa: E402
                         recorder_lines, sign_in_helper, start_xvfb, stun_answers, wait_for)

# A clipboard owner that counts what it is asked for.
OWNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clipboard_owner.py")
HOST_LOG = "warn,tolvexan=info,tolvexan_host::input=debug,tolvexan_host::peer=debug,tolvexan_host::session=debug"


def start_share(stack, display, **env):
    host, code = e2e_support.start_share(stack, TOLVEXAN_LOG=HOST_LOG, DISPLAY=display, **env)
    return host, code.replace(" ", "")


def connect_helper(stack, code, display, **env):
    viewer_cfg = sign_in_helper(stack)
    viewer = stack.start(Viewer, "viewer", ["connect", "--code", code, "--headless"],
                         TOLVEXAN_CONFIG_DIR=viewer_cfg, DISPLAY=display, **env)
    return viewer


def go_live(stack, host_display, viewer_display, host_env=None, viewer_env=None):
    host, code = start_share(stack, host_display, **(host_env or {}))
    # Spaces between groups are the helper's to type; only the digits count.
    viewer = connect_helper(stack, f"{code[:3]} {code[3:6]} {code[6:9]} {code[9:]}", viewer_display,
                            **(viewer_env or {}))
    viewer.event("waiting", where=lambda e: e["text"] == "Checking the code…")
    viewer.event("waiting", where=lambda e: e["text"] == "Waiting for the other person to allow the connection…")
    host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt")
    host.send("y")
    viewer.event("connecting")
    viewer.event("live", timeout=30)
    return host, viewer


def scenario_helping(stack):
    (xh, host_display), (xv, viewer_display) = start_xvfb(), start_xvfb()
    stack.extra_children = [xh, xv]
    try:
        host, viewer = go_live(stack, host_display, viewer_display)
        displays = viewer.event("displays", timeout=10)
        stats = viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
        if stats["decoder"] != "OpenH264":
            raise Failure(f"decoder {stats['decoder']}")
        print(f"live: {stats['fps']:.1f} fps, {stats['kbps']:.0f} kbps")

        # Input reaches the host's recorder in the order sent.
        for line in ["key KeyA", "click 0.5 0.25", "wheel 0 -120", "text hello  world"]:
            viewer.send(line)
        wanted = ["key KeyA down", "key KeyA up", "move 0.500 0.250", "button Left down", "button Left up",
                  "wheel 0 -120", "text hello  world"]

        def in_order():
            got = recorder_lines(host)
            pos = 0
            for line in got:
                if pos < len(wanted) and line.startswith(wanted[pos]):
                    pos += 1
            return pos == len(wanted)

        wait_for(in_order, "the input on the host's recorder")

        # Display choice and keyframe request.
        viewer.send(f"display {displays['current']}")
        viewer.event("displays", timeout=10)
        viewer.send("keyframe")
        wait_for(lambda: any("keyframe: the viewer asked (control channel)" in line for line in host.transcript),
                 "the keyframe request on the host")
        viewer.event("stats", timeout=10, where=lambda e: (e["fps"] or 0) > 0)

        # Clipboard both ways.
        owner = clipboard_set(host_display, "from the host")
        viewer.event("clipboard", timeout=10)
        wait_for(lambda: clipboard_get(viewer_display) == "from the host", "the host's text on the viewer's clipboard")
        owner.kill()
        owner = clipboard_set(viewer_display, "from the viewer")
        wait_for(lambda: clipboard_get(host_display) == "from the viewer", "the viewer's text on the host's clipboard")
        owner.kill()
        clipboards_within_the_limit(host_display, viewer_display)
        large_clipboards(host, viewer, host_display)

        # The helper hangs up.
        viewer.send("hangup")
        ended = viewer.event("ended")
        if ended["reason"] != "You ended the session.":
            raise Failure(f"viewer end: {ended['reason']}")
        host.expect(lambda l: l.startswith("Session over: "), "host end", 15)
        if viewer.wait(10) != 0:
            raise Failure("the viewer did not exit with 0")
    finally:
        for x in (xh, xv):
            x.terminate()
            x.wait()


class MovingSquare:
    """Drawing that never stops on the host's screen, as a playing video's:
    a square crossing the screen's top-left corner 30 times a second, on a
    connection of its own."""

    def __init__(self, display):
        self.screen = x11_screen.Screen(display)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        step = 0
        while not self.stopped.wait(1 / 30):
            x11_screen.fill(self.screen, 0, 0, 1000, 200, 0x203040)
            x11_screen.fill(self.screen, step * 16 % 840, 20, 160, 160, 0xC0C000)
            step += 1

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.screen.close()


def told_size(viewer, width, height, timeout=30):
    """Waits until the viewer has been told the screen's new size twice over,
    in either order: "screen" (sent with the first picture at that size)
    and "displays" (the captured display at that size)."""
    told = {}

    def match(line):
        try:
            value = json.loads(line)
        except ValueError:
            return None
        kind = value.get("event")
        if kind == "ended":
            raise Failure(f"viewer: ended ({value.get('reason')}) while waiting for {width}x{height}")
        if kind == "screen" and (value["width"], value["height"]) == (width, height):
            told["screen"] = value
        if kind == "displays" and any(d["id"] == value["current"] and (d["width"], d["height"]) == (width, height)
                                      for d in value["displays"]):
            told["displays"] = value
        return told if len(told) == 2 else None

    return viewer.expect(match, f"the size {width}x{height} told", timeout)


def scenario_resize(stack):
    """The host's screen changes its size during a session (xrandr on its X
    server, 1920x1200 to 1280x720 to 1024x768 and back) and a monitor comes
    and goes: the pictures go on at the new size, the viewer is told the
    size and the display list, and a click at the picture's centre puts the
    host's pointer at the centre of the screen as it is now. Then the X
    server ends under the share."""
    xh, host_display = start_xvfb("1920x1200", extra=("-noreset",))
    square = None
    try:
        for width, height in ((1280, 720), (1024, 768)):
            x11_screen.add_screen_mode(host_display, width, height)
        x11_screen.xrandr(host_display, "--output", "screen", "--primary")
        square = MovingSquare(host_display)
        # The X display itself, with real input on it.
        host, viewer = go_live(stack, host_display, None,
                               host_env={"TOLVEXAN_CAPTURE": None, "TOLVEXAN_INPUT": None})
        for step, (width, height) in enumerate(((1920, 1200), (1280, 720), (1024, 768), (1920, 1200))):
            if step > 0:  # the first size is the one the session started with
                x11_screen.xrandr(host_display, "-s", f"{width}x{height}")
                told_size(viewer, width, height)
            # Pictures come (the first second with some); the rate is that of the two seconds after it.
            viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
            seconds = [viewer.event("stats", timeout=10) for _ in range(2)]
            stats = {key: sum(e[key] or 0 for e in seconds) / 2 for key in ("fps", "kbps")}
            viewer.send("click 0.5 0.5")
            centre = (width // 2, height // 2)
            wait_for(lambda: x11_screen.pointer_position(host_display) == centre,
                     f"the host's pointer at {centre} for the picture's centre")
            print(f"{width}x{height}: {stats['fps']:.1f} fps, {stats['kbps']:.0f} kbps, "
                  f"the picture's centre at {x11_screen.pointer_position(host_display)}")

        # A monitor plugged in beside the screen, and taken away again.
        x11_screen.xrandr(host_display, "--setmonitor", "SIDE", "640/170x480/127+1280+0", "none")
        displays = viewer.event("displays", timeout=20, where=lambda e: len(e["displays"]) == 2)
        side = [d for d in displays["displays"] if d["name"] == "Display 2"]
        if not side or (side[0]["width"], side[0]["height"]) != (640, 480):
            raise Failure(f"the added monitor: {displays}")
        x11_screen.xrandr(host_display, "--delmonitor", "SIDE")
        displays = viewer.event("displays", timeout=20, where=lambda e: len(e["displays"]) == 1)
        print("a monitor added and taken away: the viewer was told of 2 displays, then of 1")

        square.close()
        square = None
        screen_goes(host, viewer, xh)
    finally:
        if square:
            square.close()
        if xh.poll() is None:
            xh.terminate()
        xh.wait()


def stall_host(host, viewer):
    """The host's process stops (as a machine that hangs, a link that drops)
    until the helper is told that the connection is interrupted, and goes
    on: the helper is told that it is live again. Returns the seconds from
    the stop to `interrupted` and from the going on to `live`."""
    host.proc.send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        viewer.event("interrupted", timeout=20)
        told = time.monotonic()
    finally:
        host.proc.send_signal(signal.SIGCONT)
    viewer.event("live", timeout=20)
    return told - stopped, time.monotonic() - told


def announced(host):
    return [line for line in host.transcript if "can now see this screen" in line]


def scenario_host_ends(stack):
    host, viewer = go_live(stack, None, None, viewer_env={"TOLVEXAN_NO_CLIPBOARD": None})
    viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    interrupted, live = stall_host(host, viewer)
    print(f"host stopped: interrupted after {interrupted:.1f} s; live {live:.1f} s after it went on")
    viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    # The helper's side falls silent for 8 s (a link that drops) and comes
    # back: the host's terminal does not announce the helper again.
    viewer.proc.send_signal(signal.SIGSTOP)
    time.sleep(8)
    viewer.proc.send_signal(signal.SIGCONT)
    viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    time.sleep(1)
    if len(announced(host)) != 1:
        raise Failure(f"the host announced the helper {len(announced(host))} times: {announced(host)}")
    host.proc.send_signal(2)  # Ctrl+C: the person stops sharing
    ended = viewer.event("ended", timeout=15)
    if not ended["reason"]:
        raise Failure("an empty end reason")
    host.expect(lambda l: l.startswith("Session over: "), "host end", 15)
    print(f"viewer ended: {ended['reason']}")
    # Without an X display the viewer's clipboard says so in its own words, once.
    said = "WARN tolvexan_viewer::clipboard: clipboard: no text is exchanged with the other computer: "

    def clipboard_lines():
        return [line for line in viewer.transcript if line.startswith("err: ") and "clipboard" in line]

    wait_for(lambda: clipboard_lines(), "the viewer's clipboard warning")
    lines = clipboard_lines()
    if len(lines) != 1 or said not in lines[0]:
        raise Failure(f"the viewer's clipboard lines: {lines}")


# From an end to the viewer's "ended": the host's end reaches the viewer
# through the server at once, and the viewer's own end waits only for its
# bye to be taken, and after the host's end not for the peer's close to be
# confirmed by a host that may be gone. Far above what it takes (tens of
# milliseconds here), far below the bound of 2 s that the viewer's end once
# waited out every time (and a killed host's a second more).
END_DEADLINE = 1.5


def scenario_ends(stack):
    """Each way a live session ends, timed from the act to the viewer's
    "ended": the host's Ctrl+C, the helper's hangup, the host killed."""
    figures = []
    for how in ("the host's Ctrl+C", "the helper's hangup", "the host killed"):
        host, viewer = go_live(stack, None, None)
        start = time.monotonic()
        if how == "the host's Ctrl+C":
            host.proc.send_signal(signal.SIGINT)
        elif how == "the helper's hangup":
            viewer.send("hangup")
        else:
            host.proc.kill()
        ended = viewer.event("ended", timeout=15)
        took = time.monotonic() - start
        if not ended["reason"]:
            raise Failure(f"{how}: an empty end reason")
        if how != "the host killed":
            host.expect(lambda l: l.startswith("Session over: "), f"the host's end after {how}", 15)
        if viewer.wait(10) != 0:
            raise Failure(f"{how}: the viewer did not exit with 0")
        print(f"{how}: the viewer's end {took * 1000:.0f} ms after it ({ended['reason']!r})")
        figures.append((how, took))
    late = [f"{how} {took:.3f} s" for how, took in figures if took > END_DEADLINE]
    if late:
        raise Failure(f"the viewer's end came late: {', '.join(late)}")


def scenario_relay(stack):
    host, viewer = go_live(stack, None, None, host_env={"TOLVEXAN_RELAY_ONLY": "1"})
    viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    viewer.send("hangup")
    viewer.event("ended")


def scenario_lookup(stack):
    """What `connect` decides before any session: the sign-in, the computer
    lookup, and sessions that end before a host is involved."""
    import subprocess
    cfg = stack.folder("viewer")

    def connect(*args):
        p = subprocess.run([stack.bin, "--server", stack.url, "connect", *args], env=stack.env(TOLVEXAN_CONFIG_DIR=cfg),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    code, out, err = connect("--code", "123456789012", "--headless")
    if code != 1 or "Error: not signed in; run `tolvexan signin` first" not in err:
        raise Failure(f"unsigned connect: {code} {out} {err}")
    code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(cfg), "helper@example.org")
    if code != 0:
        raise Failure(f"signin: {out}{err}")

    for typed, reason in [("000 000 000 000", "no such code, or it expired; ask for a new one"),
                          ("12345", "a code has 12 digits")]:
        code, out, err = connect("--code", typed, "--headless")
        events = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        expected = [{"event": "waiting", "text": "Checking the code…"}, {"event": "ended", "reason": reason}]
        if code != 0 or events != expected:
            raise Failure(f"connect --code {typed}: {code} {events} {err}")

    tolvexan_e2e.link_device(stack.url, "office-pc", "helper@example.org")
    code, out, err = connect("office-pc", "--headless")
    if code != 1 or "Error: office-pc is offline" not in err:
        raise Failure(f"offline computer: {code} {out} {err}")
    code, out, err = connect("elsewhere", "--headless")
    if code != 1 or "Error: " not in err:
        raise Failure(f"unknown computer: {code} {out} {err}")


def screen_goes(host, viewer, xh):
    """The host's X server ends under the share of its screen (the person
    logs out, the display server crashes): the helper is told that the
    screen is gone, the host's terminal says so too, and the share ends
    (as every session that ended after it began: with success) rather than
    living on without a screen."""
    xh.kill()
    xh.wait()
    ended = viewer.event("ended", timeout=15)
    said = "The other computer's screen is gone: the person there signed out, or its display stopped."
    if ended["reason"] != said:
        raise Failure(f"the viewer's end: {ended['reason']!r}")
    host.expect(lambda l: l == "Session over: This computer's screen is gone "
                "(the connection to the X server was lost).", "the host's end")
    code = host.wait_end("after its screen went away")
    if code != 0:
        raise Failure(f"the share ended with {code}")
    print(f"the X server ended: the viewer was told {ended['reason']!r}; the host exited with {code}")


def read_bytes(pid):
    """What the process has read so far, sockets included (its X connection)."""
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def filled(piece, size):
    """`piece` over and over to `size` bytes of UTF-8, the rest in "x"s."""
    whole = piece * (size // len(piece.encode()))
    return whole + "x" * (size - len(whole.encode()))


# Texts within the 256 KiB limit whose escaped form in the control message
# is longer than the limit: quotes, backslashes and line ends take two bytes
# there, other control characters six.
CLIPBOARD_TEXTS = [
    ("a quoted CSV of 230,000 bytes", filled('"name","note"\r\n"a ""b""","c\\d"\r\n', 230_000)),
    ("a JSON text of 220,000 bytes", filled('{"k": ["v\\"", "\\t"], "n": null}\n', 220_000)),
    ("Windows paths of 240,000 bytes", filled("C:\\Users\\helper\\Documents\\a.txt\r\n", 240_000)),
    ("262,144 bytes of control characters and non-Latin", filled("\x01\x1b\t\u4e2d\u0634\"", 262_144)),
]


def clipboards_within_the_limit(host_display, viewer_display):
    """Every text up to the limit arrives whole, both ways."""
    for what, text in CLIPBOARD_TEXTS:
        for source, target, direction in ((host_display, viewer_display, "to the viewer"),
                                          (viewer_display, host_display, "to the host")):
            sent = text if direction == "to the viewer" else text[-1] + text[:-1]
            owner = clipboard_set(source, sent)
            try:
                wait_for(lambda: clipboard_get(target) == sent, f"{what} {direction}")
            finally:
                owner.kill()
                owner.wait()
        print(f"{what}: arrived whole both ways")


def large_clipboards(host, viewer, host_display):
    """Large texts left on the host's clipboard: the host asks the X server
    whether the clipboard changed before it fetches anything, so an
    unchanged clipboard is never fetched again, and a text over the 256 KiB
    limit is refused from the size of the owner's first answer, whole in
    one property (xclip) or announced by INCR (a counting owner), without
    being fetched whole."""
    owners = []

    def polls_pass(n=3):
        # The viewer's statistics come once a second: n that come from now
        # on (those waiting already are passed over) span a dozen of the
        # host's clipboard polls.
        while True:
            try:
                line = viewer.lines.get_nowait()
            except queue.Empty:
                break
            if line is None:
                viewer.lines.put(None)
                break
        for _ in range(n):
            viewer.event("stats", timeout=10)

    def xclip_owner(data):
        # It serves two requests, then ends.
        proc = e2e_support.Process("xclip", ["xclip", "-verbose", "-l", "2", "-selection", "clipboard",
                                             "-display", host_display])
        owners.append(proc)
        proc.proc.stdin.write(data)
        proc.proc.stdin.close()
        return proc

    try:
        # 1 MB in one property: one request, and the host reads a tiny part of it.
        before = read_bytes(host.proc.pid)
        big = xclip_owner(b"x" * 1_000_000)
        big.expect(lambda l: "request 2 of 2" in l, "the host's first request", stream="err")
        polls_pass()
        if big.proc.poll() is not None:
            raise Failure("the host asked xclip for the unchanged 1 MB text again")
        read = read_bytes(host.proc.pid) - before
        if read > 100_000:
            raise Failure(f"the host read {read} bytes while 1 MB was held")
        print(f"1 MB held in one property: one request, {read} bytes read by the host")

        # 1 MB announced by INCR: the owner is let finish (its 16 pieces of
        # 64 KiB asked for and deleted unread, so that it is free for the next
        # reader), and not asked again.
        before = read_bytes(host.proc.pid)
        counted = e2e_support.Process("owner", ["/usr/bin/python3", OWNER, host_display, "1000000"])
        owners.append(counted)
        counted.expect(lambda l: l == "request 1", "the host's request to the counting owner")
        counted.expect(lambda l: l == "piece 16", "the counting owner let finish")
        polls_pass()
        lines = [l for l in counted.transcript if l.startswith("out: ")]
        if any("request 2" in l for l in lines):
            raise Failure(f"the counting owner was asked again: {lines}")
        read = read_bytes(host.proc.pid) - before
        if read > 100_000:
            raise Failure(f"the host read {read} bytes of the 1 MB announced by INCR")
        print(f"1 MB announced by INCR: one request, the owner let finish, {read} bytes read by the host")

        # 10 MB in pieces (INCR) from xclip, which serves one reader at a
        # time: once the host has refused it, a paste on the host still gets
        # it whole.
        huge = xclip_owner(b"y" * 10_000_000)
        huge.expect(lambda l: "request 2 of 2" in l, "the host's request served", stream="err")
        polls_pass()
        try:
            pasted = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-display", host_display],
                                    capture_output=True, timeout=30).stdout
        except subprocess.TimeoutExpired:
            raise Failure("a paste on the host hung after the host refused the 10 MB text")
        if len(pasted) != 10_000_000:
            raise Failure(f"a paste on the host got {len(pasted)} of the 10 MB")
        print("10 MB in pieces: refused by the host, pasted whole on the host after it")

        # A small text after them is sent once, and not fetched again while it stays.
        small = xclip_owner(b"a small text")
        viewer.event("clipboard", timeout=10)
        polls_pass()
        if small.proc.poll() is not None:
            raise Failure("the host asked xclip for the unchanged small text again")
    finally:
        for proc in owners:
            proc.stop()

SCENARIOS = {"lookup": (scenario_lookup, ()), "helping": (scenario_helping, ()), "host_ends": (scenario_host_ends, ()),
             "ends": (scenario_ends, ()),
             "relay": (scenario_relay, ()), "resize": (scenario_resize, ())}


def main():
    program, server_bin, name = sys.argv[1], sys.argv[2], sys.argv[3]
    run, _ = SCENARIOS[name]
    extra = []
    turn = None
    if name == "relay":
        port = free_udp_port()
        turn_dir = tempfile.mkdtemp(prefix="tvx-turn-")
        turn = start_turn(port, turn_dir)
        extra = ["--turn", f"turn:127.0.0.1:{port}?transport=udp", "--turn-user", "tvx", "--turn-credential", "relay-pw"]
    stack = Stack(program, server_bin, extra)
    failed = True
    try:
        run(stack)
        if turn and not relayed(turn_dir):
            raise Failure("the session went live without a relay allocated on coturn")
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        if turn:
            turn.terminate()
            turn.wait()
    sys.exit(1 if failed else 0)


def relayed(workdir):
    """Whether coturn's log shows an allocation and a permission for a peer."""
    import glob
    text = "".join(open(path, errors="replace").read() for path in glob.glob(os.path.join(workdir, "turn*.log")))
    return "ALLOCATE processed, success" in text and "CREATE_PERMISSION processed, success" in text


def start_turn(port, workdir):
    import subprocess
    proc = subprocess.Popen(
        ["turnserver", "-n", "--verbose", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--listening-ip=127.0.0.1",
         "--relay-ip=127.0.0.1", f"--listening-port={port}", "--min-port=49152", "--max-port=49300",
         "--allow-loopback-peers", "--relay-threads=1", "--lt-cred-mech", "--user=tvx:relay-pw",
         "--realm=tolvexan.test", "--fingerprint", f"--pidfile={workdir}/turn.pid", f"--log-file={workdir}/turn.log",
         f"--userdb={workdir}/turndb"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: stun_answers(port), "coturn", 10)
    return proc


if __name__ == "__main__":
    main()
