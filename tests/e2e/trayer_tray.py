"""End to end: the icon of `tolvexan remote run` in trayer, a real
notification area that embeds icons as GTK plugs, on a private Xvfb at 96
and at 192 dpi, seen and worked from outside as a person would.

For each case of the table: the docked icon is big enough to see and to
click, and its picture is drawn; a click opens the menu, which is sized for
the screen's density; the status row shows the computer's name in its own
script (two names of the same script and length drawn alike would be
replacement boxes); "Start at login" says why it can't be switched while no
login task exists, and a click on it does nothing; "Stop" ends the run.

No tolvexan-server: remote.json names a closed port on loopback, so remote
access stays offline and retrying, which is all the icon needs.

Usage: trayer_tray.py TOLVEXAN"""

import faulthandler
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11_screen  # noqa: E402
from e2e_support import EventProcess, Failure, XDesktop, check, start_xvfb, wait_for  # noqa: E402
from Xlib import X  # noqa: E402

CYAN = (21, 242, 253)
HOVER = (0x1E, 0x34, 0x40)  # a lit menu row
NOT_SET_UP = "Start at login (set it up with: tolvexan remote install)"
TRAY_HEIGHT = 30

# (dpi, name, the name it must not be drawn like): a name drawn in boxes is
# drawn like any other of as many characters.
CASES = [
    (96, "\u0393\u03c1\u03b1\u03c6\u03b5\u03af\u03bf", "\u0394\u03c9\u03bc\u03ac\u03c4\u03b9\u03bf"),  # Greek
    (96, "Desk \U0001F600", "Desk \U0001F60E"),  # emoji
    (192, "\u0393\u03c1\u03b1\u03c6\u03b5\u03af\u03bf", "\u0394\u03c9\u03bc\u03ac\u03c4\u03b9\u03bf"),
]


class Desktop(XDesktop):
    """The test's X server and its trayer, read with Xlib as a person's eyes would."""

    def __init__(self, dpi, root):
        # -noreset: the resources stay when xrdb, the first client, leaves.
        self.xvfb, self.name = start_xvfb("1280x800", ("-noreset",))
        env = {"DISPLAY": self.name, "PATH": "/usr/bin:/bin"}
        path = os.path.join(root, f"dpi-{dpi}")
        with open(path, "w") as f:
            f.write(f"Xft.dpi: {dpi}\n")
        subprocess.run(["xrdb", "-nocpp", "-load", path], env=env, check=True, timeout=10)
        super().__init__(self.name)
        self.trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                        "--height", str(TRAY_HEIGHT), "--SetDockType", "false",
                                        "--SetPartialStrut", "false"],
                                       env={**env, "HOME": root}, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        selection = self.d.intern_atom("_NET_SYSTEM_TRAY_S0")
        wait_for(lambda: self.d.get_selection_owner(selection) != X.NONE, "trayer owning the tray selection")

    def close(self):
        self.screen.close()
        self.d.close()
        for proc in (self.trayer, self.xvfb):
            proc.terminate()
            proc.wait()

    def find(self, instance, under=None):
        """The first window below `under` (the root) whose class instance is `instance`."""
        todo = [under or self.d.screen().root]
        while todo:
            w = todo.pop()
            try:
                c = w.get_wm_class()
                if c and c[0] == instance:
                    return w
                todo.extend(w.query_tree().children)
            except Exception:  # noqa: BLE001 - gone meanwhile
                continue
        return None

    def rect(self, w):
        """(x, y, width, height) on the screen."""
        g = w.get_geometry()
        t = w.translate_coords(self.d.screen().root, 0, 0)
        return -t.x, -t.y, g.width, g.height

    def click(self, x, y):
        x11_screen.xdotool(self.name, "mousemove", str(x), str(y), "click", "1")


def settled(grab):
    """A picture that two grabs in a row agree on (a row is painted just
    after its window maps)."""
    last = [None]

    def same():
        now = grab()
        same_as_before = now == last[0]
        last[0] = now
        return now if same_as_before else None
    return wait_for(same, "a picture that stays")


def run_case(program, desk, root, dpi, name):
    """Starts remote run with `name`, checks the icon and the menu; answers
    the menu's size and the status row's picture."""
    config = os.path.join(root, f"config-{dpi}-{len(os.listdir(root))}")
    os.makedirs(config)
    saved = {"server": "http://127.0.0.1:9", "device": "d_tray", "token": "tvd_tray", "pin_key": "ab" * 32,
             "name": name, "owner": "owner@example.org"}
    with open(os.path.join(config, "remote.json"), "w") as f:
        json.dump(saved, f)
    os.chmod(os.path.join(config, "remote.json"), 0o600)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEXAN_") and k != "XDG_CONFIG_HOME"}
    env.update(DISPLAY=desk.name, HOME=os.path.join(root, "home"), TOLVEXAN_CONFIG_DIR=config,
               TOLVEXAN_SYSTEM_ROOT=os.path.join(root, "system"), TOLVEXAN_LOG="warn,tolvexan=info",
               TOLVEXAN_INPUT="record", TOLVEXAN_ICE_ADDRESSES="127.0.0.1", LIBGL_ALWAYS_SOFTWARE="1")
    host = EventProcess("host", [program, "remote", "run", "--test-pattern"], env=env, stdin=False)
    try:
        icon = wait_for(lambda: desk.find("tolvexan-tray"), "the icon window", 30)
        wait_for(lambda: (desk.name_of(icon) or "").endswith(" \u00b7 offline, retrying"), "the offline tooltip", 30)

        # Docked where a person can see and click it, and painted: the
        # arrow's cyan on the dark square.
        def docked():
            x, y, w, h = desk.rect(icon)
            return (x, y, w, h) if desk.viewable(icon) and w >= 16 and h >= 16 else None
        try:
            x, y, w, h = wait_for(docked, "an icon of at least 16 x 16 pixels", 10)
        except Failure:
            raise Failure(f"at {dpi} dpi the docked icon is {desk.rect(icon)[2:]}, viewable {desk.viewable(icon)}")

        def cyan_pixels():
            shot = desk.screen.grab(x, y, w, h)
            return sum(1 for py in range(h) for px in range(w)
                       if all(abs(a - b) <= 70 for a, b in zip(shot.at(px, py), CYAN)))
        wait_for(lambda: cyan_pixels() * 25 >= w * h, f"the arrow drawn in the {w} x {h} icon")

        desk.click(x + w // 2, y + h // 2)
        menu = wait_for(lambda: (lambda m: m if m is not None and desk.viewable(m) else None)(
            desk.find("tolvexan-tray-menu")), "the menu opened by a click on the icon")
        rows = menu.query_tree().children
        names = [desk.name_of(r) or None for r in rows]
        check(names == [f"{name} \u00b7 offline, retrying", "Disconnect", None, "Share this screen\u2026",
                        "Remote access\u2026", None, NOT_SET_UP, "Stop"], f"the menu: {names}")
        size = desk.rect(menu)[2:]
        sx, sy, sw, sh = desk.rect(rows[0])
        status = settled(lambda: bytes(desk.screen.grab(sx, sy, sw, sh).rgb))

        # "Start at login" cannot work without a login task: a click on it
        # leaves the menu open and the run as it was.
        # The row under the pointer lights up once the menu has handled
        # what came before, the click included.
        lx, ly, _, lh = desk.rect(rows[6])
        desk.click(lx + sw // 2, ly + lh // 2)
        tx, ty, _, th = desk.rect(rows[7])
        x11_screen.xdotool(desk.name, "mousemove", str(tx + sw // 2), str(ty + th // 2))
        wait_for(lambda: all(abs(a - b) <= 6 for a, b in zip(desk.screen.grab(tx + 4, ty + 4, 1, 1).at(0, 0), HOVER)),
                 "the lit row under the pointer")
        check(desk.viewable(menu), "a click on the greyed-out Start at login closed the menu")
        desk.click(tx + sw // 2, ty + th // 2)
        host.expect(lambda l: l if l.startswith("Stopped from the tray icon.") else None, "the stop line", 15)
        check(host.wait(20) == 0, "remote run did not exit with 0 after Stop")
        return size, status
    finally:
        host.stop()


def main():
    program = sys.argv[1]
    # Every wait here has a deadline but an X request's: one whose reply never
    # came would hold the test until ctest ends it (after 300 s) with nothing
    # said. The stacks show where it waits before then.
    faulthandler.dump_traceback_later(270)
    root = tempfile.mkdtemp(prefix="tvx-trayer-")
    failed = True
    desks = {}
    try:
        sizes = {}
        for dpi, name, other in CASES:
            if dpi not in desks:
                desks[dpi] = Desktop(dpi, root)
            desk = desks[dpi]
            size, drawn = run_case(program, desk, root, dpi, name)
            _, drawn_other = run_case(program, desk, root, dpi, other)
            check(drawn != drawn_other, f"at {dpi} dpi {name!r} is drawn like {other!r}: as boxes")
            sizes.setdefault(dpi, size)
            print(f"{dpi} dpi, {name!r}: menu {size[0]} x {size[1]}, the name drawn", flush=True)
        # Twice the density, twice the menu, give or take the rounding of glyphs.
        (w1, h1), (w2, h2) = sizes[96], sizes[192]
        check(abs(w2 - 2 * w1) <= w1 // 10 and abs(h2 - 2 * h1) <= 4,
              f"the menu is {w1} x {h1} at 96 dpi and {w2} x {h2} at 192 dpi")
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        for desk in desks.values():
            desk.close()
        if failed:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
