"""End to end: remote access with a PIN. The stand-in server; a computer
linked to the account with `tolvexan remote enable` (the PIN typed on its
pseudo-terminal, the code approved on the server's page) and kept online by
`tolvexan remote run`; and `tolvexan connect NAME --headless` from a
signed-in app: the right PIN goes live, a wrong one is refused and can be
tried again, and enough wrong ones lock the computer, the right PIN
included. One host process serves every connection, so the wrong PINs of
one connection still count in the next.

Usage: remote_pin.py TOLVEXAN SERVER"""

import json
import math
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import EMAIL, EventProcess, Failure, Stack, Terminal, Viewer, check, sign_in_helper  # noqa: E402

COMPUTER = "office-pc"
PIN = "246810"
WRONG = "135790"
LOCKED = "Too many wrong PINs on this computer. Try again in {} min."


class Host(EventProcess):
    """`tolvexan remote run`: one line per change."""

    def line(self, prefix, timeout=20.0):
        return self.expect(lambda l: l if l.startswith(prefix) else None, f"a line {prefix!r}", timeout)


# Names that the server refuses: too long, or with control characters.
REFUSED_NAMES = ["x" * 2000, "desk\npc\tone\x07", "\x1b[31mred\x1b[0m\x7f"]
REFUSED = "Error: the computer's name or system is too long or holds control characters"


def refuse_names(stack, config_dir):
    """`remote enable --name` with a name that the server would refuse: the
    server's words before a PIN is asked, and nothing saved."""
    env = tolvexan_e2e.program_env(config_dir, name=COMPUTER)
    for name in REFUSED_NAMES:
        term = Terminal("remote enable --name", [stack.bin, "--server", stack.url, "remote", "enable", "--name", name],
                        env)
        stack.processes.append(term)
        said = term.until(r"(Error: [^\r\n]*|Choose a PIN)").group(1).decode()
        check(said == REFUSED, f"remote enable --name {name[:20]!r}: {term.output[-300:]!r}")
        code = term.wait()
        check(code == 1, f"remote enable --name {name[:20]!r} exited with {code}")
        check(not os.path.exists(os.path.join(config_dir, "remote.json")), "remote.json written")


def enable_remote_access(stack, config_dir):
    """`remote enable`: the PIN chosen on the terminal (a typo mended with
    Backspace), the code approved on the page it shows."""
    env = tolvexan_e2e.program_env(config_dir, name=COMPUTER)
    term = Terminal("remote enable", [stack.bin, "--server", stack.url, "remote", "enable"], env)
    stack.processes.append(term)
    term.until(r"Choose a PIN \(6 to 12 digits\): ")
    term.type(PIN[:-1] + "9\x7f" + PIN[-1] + "\r")
    term.until("The same PIN again: ")
    term.type(PIN + "\r")
    url = term.until(r"\n    (http\S+)\r?\n").group(1).decode()
    term.until(r"Waiting")
    tolvexan_e2e.approve_on_page(url, EMAIL, "Helper")
    term.until(f'"{COMPUTER}" is now one of {EMAIL}\'s computers.')
    code = term.wait()
    check(code == 0, f"remote enable exited with {code}: {term.output!r}")
    check(PIN.encode() not in term.output, "the PIN was echoed")
    with open(os.path.join(config_dir, "remote.json")) as f:
        text = f.read()
    saved = json.loads(text)
    check(PIN not in text and len(saved["pin_key"]) == 64, "remote.json holds the PIN")
    check(saved["name"] == COMPUTER and saved["owner"] == EMAIL and saved["server"] == stack.url, f"{saved}")
    check(os.stat(os.path.join(config_dir, "remote.json")).st_mode & 0o077 == 0, "remote.json is readable by others")
    # The address is the person's to open, on any device: the stand-in
    # browser was never started.
    check(not os.path.exists(os.path.join(config_dir, "opened-urls")), "a browser was started")


class Connection:
    """One `connect NAME --headless` run, up to the host's PIN prompt."""

    def __init__(self, stack, config_dir, number):
        self.viewer = stack.start(Viewer, f"viewer {number}", ["connect", COMPUTER, "--headless"],
                                  TOLVEXAN_CONFIG_DIR=config_dir)
        self.viewer.event("waiting", where=lambda e: e["text"] == f"Connecting to {COMPUTER}…")
        prompt = self.viewer.event("pin_required", timeout=30)
        check(prompt == {"event": "pin_required", "host": COMPUTER, "error": None}, f"first prompt: {prompt}")

    def pin(self, pin):
        self.viewer.send(f"pin {pin}")

    def refused(self, error):
        prompt = self.viewer.event("pin_required")
        check(prompt["error"] == error, f"expected the prompt {error!r}, got {prompt}")

    def ended(self, reason):
        ended = self.viewer.event("ended", timeout=20)
        check(ended["reason"] == reason, f"expected the end {reason!r}, got {ended['reason']!r}")
        code = self.viewer.wait(15)
        check(code == 0, f"the viewer exited with {code}")

    def live(self):
        live = self.viewer.event("live", timeout=30)
        check(live["host"] == COMPUTER, f"live: {live}")
        stats = self.viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
        return stats

    def hang_up(self):
        self.viewer.send("hangup")
        self.ended("You ended the session.")


def scenario(stack):
    viewer_cfg = sign_in_helper(stack)
    host_cfg = stack.folder("host")
    refuse_names(stack, host_cfg)
    enable_remote_access(stack, host_cfg)

    # The global --server is not used: remote.json names the server.
    host = Host("host", [stack.bin, "--server", "http://127.0.0.1:9", "remote", "run", "--no-banner",
                         "--test-pattern"],
                env=stack.env(TOLVEXAN_CONFIG_DIR=host_cfg, TOLVEXAN_INPUT="record",
                              TOLVEXAN_LOG="warn,tolvexan=info,tolvexan_host::peer=info"), stdin=False)
    stack.processes.append(host)
    host.line(f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers. Ctrl+C to stop.', timeout=30)
    pid_file = os.path.join(host_cfg, "remote.pid")
    with open(pid_file) as f:
        check(f.read() == str(host.proc.pid), "remote.pid does not hold the host's id")

    def host_ended(text):
        ended = host.line("Session over: ", timeout=20)
        check(ended == f"Session over: {text}", f"host end: expected {text!r}, got {ended!r}")

    # The right PIN: live, and frames decoded. A right PIN leaves no failure behind.
    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    stats = c.live()
    check(stats["decoder"] == "OpenH264", f"decoder {stats['decoder']}")
    host.line(f"{EMAIL} is connected: they see this screen and can control it.")
    print(f"live: {stats['fps']:.1f} fps, {stats['kbps']:.0f} kbps")
    c.hang_up()
    host_ended("The session ended.")

    # A PIN of the wrong form is refused by the viewer, costing no try; two
    # wrong PINs each cost one, and the right one still goes live.
    c = Connection(stack, viewer_cfg, 2)
    c.pin("12345")
    c.refused("The PIN has 6 to 12 digits.")
    first_wrong = time.monotonic()
    c.pin(WRONG)
    c.refused("Wrong PIN. 2 tries left.")
    c.pin(WRONG)
    c.refused("Wrong PIN. 1 try left.")
    c.pin(PIN)
    c.live()
    c.hang_up()
    host_ended("The session ended.")

    # Three wrong PINs end the connection (five unconfirmed attempts now).
    c = Connection(stack, viewer_cfg, 3)
    for left in ("Wrong PIN. 2 tries left.", "Wrong PIN. 1 try left."):
        c.pin(WRONG)
        c.refused(left)
    c.pin(WRONG)
    c.ended("Wrong PIN. No tries left.")
    host_ended(f"Refused {EMAIL}: Wrong PIN. No tries left.")

    def lock_text():
        # The wait counts from the oldest wrong PIN (sent at first_wrong),
        # 900 s after it, in whole minutes rounded up.
        elapsed = time.monotonic() - first_wrong
        return {LOCKED.format(math.ceil((900 - s) / 60)) for s in range(0, int(elapsed) + 2)}

    # A new connection: the sixth wrong PIN is still answered; after it the
    # computer is locked and refuses the right PIN as well, ending the
    # connection.
    c = Connection(stack, viewer_cfg, 4)
    c.pin(WRONG)
    c.refused("Wrong PIN. 2 tries left.")
    c.pin(PIN)
    ended = c.viewer.event("ended", timeout=20)
    check(ended["reason"] in lock_text(), f"lock-out: {ended['reason']!r}")
    check(c.viewer.wait(15) == 0, "the locked-out viewer did not exit with 0")
    host_ended(f"Refused {EMAIL}: {ended['reason']}")

    print(f"locked out: {ended['reason']}")

    # Ctrl+C stops remote access cleanly.
    host.proc.send_signal(signal.SIGINT)
    host.line("Stopping\u2026", timeout=15)
    check(host.wait(15) == 0, "the host did not exit with 0")
    check(not os.path.exists(pid_file), "remote.pid stayed behind")


def main():
    program, server_bin = sys.argv[1], sys.argv[2]
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    failed = True
    try:
        scenario(stack)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
