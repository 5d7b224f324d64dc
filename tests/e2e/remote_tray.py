"""End to end: `tolvexan remote run` in a desktop session, seen and worked
from outside as a person would, on a private Xvfb.

- tray: a test notification area owns the tray selection; the icon docks
  into it, its tooltip and menu follow the session (starting, online, the
  helper connected, online again), its picture turns from cyan to red while
  someone is connected, "Disconnect" in the menu ends the helper's session
  and "Stop" ends the run.
- banner: nothing owns the selection; the run warns and keeps a hidden
  600 x 56 strip that appears (without taking the focus) while a helper is
  connected, and whose Disconnect button ends the session; Ctrl+C ends it.
- screen_gone, screen_gone_banner, screen_gone_tray: the run shares the
  real screen (in the terminal, with its banner, with its icon in trayer),
  and its X server ends under a connected helper: the helper is told, and
  the run ends with success and takes its remote.pid away.
- banner_gone: the run with its banner shares the test pattern, and its X
  server is killed while nobody is connected: the run ends as one of the
  real screen does, and a helper who comes later finds it offline.

Usage: remote_tray.py TOLVEXAN SERVER SCENARIO"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import EventProcess, Failure, Stack, XDesktop, at_rest, start_xvfb, wait_for  # noqa: E402
from remote_pin import COMPUTER, EMAIL, PIN, Connection, enable_remote_access  # noqa: E402
from window_controls import Pointer, check_strip_button  # noqa: E402

HOST_LOG = "warn,tolvexan=info"
CYAN = (21, 242, 253)
RED = (255, 138, 128)
HOVER = (0x1E, 0x34, 0x40)  # a lit menu row


def check(condition, what):
    if not condition:
        raise Failure(what)


class Host(EventProcess):
    def line(self, prefix, timeout=20.0):
        return self.expect(lambda l: l if l.startswith(prefix) else None, f"a line {prefix!r}", timeout)


class Desktop(XDesktop):
    """The test's X server, read with Xlib as a person's eyes would."""

    def window(self, wid):
        return self.d.create_resource_object("window", wid)

    def by_class(self, cls):
        out = []
        for w in self.d.screen().root.query_tree().children:
            try:
                c = w.get_wm_class()
            except Exception:  # noqa: BLE001
                continue
            if c and cls in c:
                out.append(w)
        return out

    def by_title(self, title):
        r = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env={**os.environ, "DISPLAY": self.name},
                           capture_output=True, text=True, timeout=10)
        ids = r.stdout.split()
        return int(ids[0]) if len(ids) == 1 else None

    def origin(self, w):
        t = w.translate_coords(self.d.screen().root, 0, 0)
        return -t.x, -t.y

    def menu(self):
        """The tray menu's rows: (name, window) in order, and whether it is open."""
        menus = self.by_class("tolvexan-tray-menu")
        if not menus:
            return None, False
        m = menus[0]
        rows = [(self.name_of(r) or None, r) for r in m.query_tree().children]
        return rows, self.viewable(m)

    def click_at(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env={**os.environ, "DISPLAY": self.name},
                       check=True, timeout=10)

    def move_to(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], env={**os.environ, "DISPLAY": self.name}, check=True,
                       timeout=10)

    def pixel(self, x, y):
        return self.screen.grab(x, y, 1, 1).at(0, 0)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env={**os.environ, "DISPLAY": self.name}, check=True, timeout=10)


def close(a, b, tolerance=40):
    return a is not None and all(abs(p - q) <= tolerance for p, q in zip(a, b))


def start_host(stack, config_dir, disp, *options, screen=False):
    # The test pattern unless the options or `screen` say otherwise.
    options = options if options or screen else ("--test-pattern",)
    host = Host("host", [stack.bin, "--server", "http://127.0.0.1:9", "remote", "run", *options],
                env=stack.env(TOLVEXAN_CONFIG_DIR=config_dir, TOLVEXAN_INPUT="record", TOLVEXAN_LOG=HOST_LOG,
                              DISPLAY=disp, LIBGL_ALWAYS_SOFTWARE="1"), stdin=False)
    stack.processes.append(host)
    return host


def tray(stack, disp, desk, host_cfg, viewer_cfg):
    manager = EventProcess("tray manager", ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "support",
                                                                               "tray_manager.py"), disp], stdin=False)
    stack.processes.append(manager)
    manager.event("ready", timeout=15)

    host = start_host(stack, host_cfg, disp)
    docked = manager.event("docked", timeout=30)
    check(docked["name"].startswith("tolvexan"), f"the docked window is not the icon: {docked}")
    icon = desk.window(docked["icon"])
    host.line(f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers.', timeout=30)
    wait_for(lambda: desk.name_of(icon) == f"tolvexan: {COMPUTER} \u00b7 online", "the online tooltip")

    # The picture: the rounded square's dark background, the arrow in cyan.
    ix, iy = docked["x"], docked["y"]
    arrow = (ix + 11, iy + 14)  # inside the arrow at 22 x 22
    wait_for(lambda: close(desk.pixel(*arrow), CYAN, 70), "the cyan arrow of the icon")

    def open_menu():
        desk.click_at(ix + 11, iy + 11)
        rows = wait_for(lambda: (lambda r: r[0] if r[1] else None)(desk.menu()), "the open menu")
        return {name: w for name, w in rows if name}, [name for name, _ in rows]

    rows, names = open_menu()
    check(names == [f"{COMPUTER} \u00b7 online", "Disconnect", None, "Share this screen\u2026", "Remote access\u2026",
                    None, "Start at login (set it up with: tolvexan remote install)", "Stop"], f"the menu: {names}")
    # Disconnect is disabled while nobody is connected: a click on it does
    # nothing (the menu stays open); a click beside the menu closes it.
    # The row under the pointer lights up once the menu has handled what
    # came before, the click included.
    x, y = desk.origin(rows["Disconnect"])
    desk.click_at(x + 40, y + 12)
    sx, sy = desk.origin(rows["Share this screen\u2026"])
    desk.move_to(sx + 40, sy + 12)
    wait_for(lambda: close(desk.pixel(sx + 4, sy + 4), HOVER, 6), "the lit row under the pointer")
    check(desk.menu()[1], "a click on the disabled Disconnect closed the menu")
    desk.click_at(20, 700)
    wait_for(lambda: not desk.menu()[1], "the menu closing")

    # A helper connects: the texts and the picture follow.
    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    c.live()
    host.line(f"{EMAIL} is connected: they see this screen and can control it.")
    wait_for(lambda: desk.name_of(icon) == "tolvexan: Helper is connected", "the connected tooltip")
    wait_for(lambda: close(desk.pixel(*arrow), RED, 70), "the red arrow of the icon")

    rows, names = open_menu()
    check(names[:2] == ["Helper is connected", "Disconnect Helper"], f"the connected menu: {names}")
    x, y = desk.origin(rows["Disconnect Helper"])
    desk.click_at(x + 40, y + 12)
    c.viewer.event("ended", timeout=20)
    host.line("Session over: ", timeout=20)
    wait_for(lambda: desk.name_of(icon) == f"tolvexan: {COMPUTER} \u00b7 online", "the online tooltip again")
    wait_for(lambda: close(desk.pixel(*arrow), CYAN, 70), "the cyan arrow again")

    # The keyboard in the open menu: Down lights the first item that can be
    # chosen, Up from there wraps round to the last ("Stop": "Start at
    # login" without a login task stays unchecked), Return chooses it.
    rows, names = open_menu()
    sx, sy = desk.origin(rows["Share this screen\u2026"])
    x, y = desk.origin(rows["Stop"])
    desk.key("Down")
    wait_for(lambda: close(desk.pixel(sx + 4, sy + 4), HOVER, 6), "Share this screen lit by Down")
    desk.key("Up")
    wait_for(lambda: close(desk.pixel(x + 4, y + 4), HOVER, 6), "Stop lit by Up")
    check(not close(desk.pixel(sx + 4, sy + 4), HOVER, 6), "Share this screen still lit")
    desk.key("Return")
    host.line("Stopped from the tray icon.", timeout=15)
    check(host.wait(20) == 0, "remote run did not exit with 0 after Stop")
    manager.event("gone", timeout=10)
    check(not os.path.exists(os.path.join(host_cfg, "remote.pid")), "remote.pid stayed behind")


def banner(stack, disp, desk, host_cfg, viewer_cfg):
    host = start_host(stack, host_cfg, disp)
    host.expect(lambda l: "tray icon: no notification area" in l and "the banner shows instead" in l,
                "the warning that the banner shows instead", 30, stream="err")
    host.line(f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers.', timeout=30)
    strip = desk.window(wait_for(lambda: desk.by_title("tolvexan"), "the banner window by its title", 20))
    check("tolvexan-remote" in (strip.get_wm_class() or ()), f"the window titled tolvexan: {strip.get_wm_class()}")
    check(not desk.viewable(strip), "the banner shows while nobody is connected")

    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    c.live()
    wait_for(lambda: desk.viewable(strip), "the banner while a helper is connected")
    geo = strip.get_geometry()
    check((geo.width, geo.height) == (600, 56), f"the banner is {geo.width} x {geo.height}")
    focus = desk.d.get_input_focus().focus
    check(getattr(focus, "id", focus) != strip.id, "the banner took the focus")
    hints = strip.get_wm_hints()
    check(hints is not None and hints.input == 0, "the banner asks for the keyboard")

    x, y = desk.origin(strip)

    def bright(shot, x0, x1):
        return sum(1 for px in range(x0, x1) for py in range(14, 42) if min(shot.at(px, py) or (0,)) > 150)

    def painted():
        # The helper's name and the words after it on the left, nothing
        # bright between them and the button at the right end.
        shot = desk.screen.grab(x, y, 600, 56)
        return bright(shot, 30, 260) > 150 and bright(shot, 330, 440) == 0

    wait_for(painted, "the banner's text on the screen", 20)
    # Its Disconnect is the main window's strip button: red, 130 x 36, the
    # pointing hand over it.
    check_strip_button(desk.screen, (x, y, 600, 56), Pointer(disp), strip.id, "the banner")

    def drag(x, y, held=False):
        """Drags the strip by 150, 100 from beside its button, with the
        program held still meanwhile if `held`; where it lands."""
        steps = ["mousemove", str(x + 200), str(y + 28), "mousedown", "1"]
        for i in range(1, 6):
            steps += ["sleep", "0.1", "mousemove", str(x + 200 + 30 * i), str(y + 28 + 20 * i)]
        steps += ["sleep", "0.2", "mouseup", "1"]
        if held:
            host.proc.send_signal(signal.SIGSTOP)
        try:
            subprocess.run(["xdotool", *steps], env={**os.environ, "DISPLAY": disp}, check=True, timeout=20)
        finally:
            if held:
                host.proc.send_signal(signal.SIGCONT)
        how = " with the program held still" if held else ""
        wait_for(lambda: all(abs(a - b) <= 3 for a, b in zip(desk.origin(strip), (x + 150, y + 100))),
                 f"the banner dragged by 150, 100{how} (now at {desk.origin(strip)})")
        return desk.origin(strip)

    # Dragged beside its button, the strip follows the pointer.
    x, y = drag(x, y)
    # A busy machine may read the press, the moves and the release in one
    # go: the press still starts the drag where it was made, beside the
    # button, and the strip lands where it was let go.
    x, y = drag(x, y, held=True)

    # The Disconnect button ends the helper's session; the strip goes away.
    desk.click_at(x + 600 - 50, y + 28)
    c.viewer.event("ended", timeout=20)
    host.line("Session over: ", timeout=20)
    wait_for(lambda: not desk.viewable(strip), "the banner hiding after Disconnect")

    host.proc.send_signal(signal.SIGINT)
    host.line("Stopping\u2026", timeout=15)
    check(host.wait(20) == 0, "remote run did not exit with 0 after Ctrl+C")
    check(not os.path.exists(os.path.join(host_cfg, "remote.pid")), "remote.pid stayed behind")


def screen_gone(stack, disp, desk, host_cfg, viewer_cfg, shown="terminal"):
    """Remote access started in the person's session, sharing its real
    screen, and that session's X server ends (a logout, a crash of the
    display server): the connected helper is told that the screen is gone,
    and the run ends rather than staying online without a screen, whether
    it shows in the terminal, as its banner or as an icon in trayer."""
    trayer = None
    if shown == "tray":
        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                                   "30", "--SetDockType", "false", "--SetPartialStrut", "false"],
                                  env={"DISPLAY": disp, "PATH": "/usr/bin:/bin", "HOME": stack.folder("trayer")},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        selection = desk.d.intern_atom("_NET_SYSTEM_TRAY_S0")
        wait_for(lambda: desk.d.get_selection_owner(selection) != 0, "trayer owning the tray selection")
    try:
        if shown == "terminal":
            host = start_host(stack, host_cfg, disp, "--no-banner")
        else:
            host = start_host(stack, host_cfg, disp, screen=True)
            said = "tray icon added (no window)" if shown == "tray" else "the banner shows instead"
            host.expect(lambda l: said in l, f"the run shown as its {shown}", 30, stream="err")
        screen_gone_under(stack, host, host_cfg, viewer_cfg)
    finally:
        if trayer:
            trayer.kill()
            trayer.wait()


def screen_gone_under(stack, host, host_cfg, viewer_cfg):
    host.line(f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers.', timeout=30)
    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    c.live()
    stack.xvfb.kill()
    stack.xvfb.wait()
    ended = c.viewer.event("ended", timeout=20)
    said = "The other computer's screen is gone: the person there signed out, or its display stopped."
    check(ended["reason"] == said, f"the helper's end: {ended['reason']!r}")
    host.line("Session over: This computer's screen is gone (the connection to the X server was lost).")
    code = host.wait_end("after its screen went away")
    check(code == 0, f"remote run exited with {code}")
    check(not os.path.exists(os.path.join(host_cfg, "remote.pid")), "remote.pid stayed behind")
    print(f"helper: {ended['reason']}; remote run: exit {code}")


def banner_gone(stack, disp, desk, host_cfg, viewer_cfg):
    """Remote access with its banner, sharing the test pattern, and the
    session's X server killed while nobody is connected: the banner's run
    ends as a run of the real screen does (exit 0, remote.pid gone), and a
    helper who tries later finds the computer offline."""
    host = start_host(stack, host_cfg, disp)
    host.expect(lambda l: "the banner shows instead" in l, "the run shown as its banner", 30, stream="err")
    host.line(f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers.', timeout=30)
    at_rest(host, "the run with its hidden banner")
    stack.xvfb.kill()
    stack.xvfb.wait()
    code = host.wait_end("after its X server went away", limit=60)
    check(code == 0, f"remote run exited with {code}")
    check(not os.path.exists(os.path.join(host_cfg, "remote.pid")), "remote.pid stayed behind")
    later = stack.start(Host, "helper later", ["connect", COMPUTER, "--headless"], TOLVEXAN_CONFIG_DIR=viewer_cfg)
    said = later.expect(lambda l: l if "offline" in l else None, "the computer offline", 30, stream="err")
    check(said == f"Error: {COMPUTER} is offline", f"the later helper: {said!r}")
    check(later.wait(15) != 0, "the later helper's connect succeeded")


def main():
    program, server_bin, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    xvfb, disp = start_xvfb()
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    stack.xvfb = xvfb
    failed = True
    try:
        desk = Desktop(disp)
        viewer_cfg = stack.folder("viewer")
        code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(viewer_cfg), EMAIL,
                                              "Helper")
        check(code == 0, f"signin failed: {out}{err}")
        host_cfg = stack.folder("host")
        enable_remote_access(stack, host_cfg)
        scenarios = {"tray": tray, "banner": banner, "screen_gone": screen_gone,
                     "screen_gone_banner": lambda *a: screen_gone(*a, shown="banner"),
                     "screen_gone_tray": lambda *a: screen_gone(*a, shown="tray"), "banner_gone": banner_gone}
        scenarios[scenario](stack, disp, desk, host_cfg, viewer_cfg)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        if xvfb.poll() is None:
            xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
