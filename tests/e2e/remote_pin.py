"""End to end: remote access with a PIN. The stand-in server, a computer
linked to the account and kept online by the remote-access loop (the test
program tolvexan_e2e_remote_host), and `tolvexan connect NAME --headless`
from a signed-in app: the right PIN goes live, a wrong one is refused and
can be tried again, and enough wrong ones lock the computer, the right PIN
included. One host process serves every connection, so the wrong PINs of
one connection still count in the next.

Usage: remote_pin.py TOLVEXAN SERVER REMOTE_HOST"""

import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import EventProcess, Failure, Stack, Viewer  # noqa: E402

EMAIL = "helper@example.org"
COMPUTER = "office-pc"
PIN = "246810"
WRONG = "135790"
LOCKED = "Too many wrong PINs on this computer. Try again in {} min."


class Host(EventProcess):
    """The remote-access host: one JSON line per host event."""


def check(condition, what):
    if not condition:
        raise Failure(what)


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


def scenario(stack, remote_host):
    viewer_cfg = stack.folder("viewer")
    code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(viewer_cfg), EMAIL,
                                          "Helper")
    check(code == 0, f"signin failed: {out}{err}")
    device = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL)

    host = Host("host", [remote_host, "--server", stack.url, "--device", device["device"], "--token",
                         device["token"], "--name", COMPUTER, "--pin", PIN],
                env=stack.env(TOLVEXAN_LOG="warn,tolvexan=info,tolvexan_host::peer=info"), stdin=False)
    stack.processes.append(host)
    host.event("online", timeout=30)

    def host_ended(text):
        ended = host.event("ended", timeout=20)
        check(ended["text"] == text, f"host end: expected {text!r}, got {ended['text']!r}")

    # The right PIN: live, and frames decoded. A right PIN leaves no failure behind.
    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    stats = c.live()
    check(stats["decoder"] == "OpenH264", f"decoder {stats['decoder']}")
    host.event("connected", where=lambda e: e["email"] == EMAIL)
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
    host.proc.send_signal(2)
    host.event("stopped", timeout=15)
    check(host.wait(15) == 0, "the host did not exit with 0")


def main():
    program, server_bin, remote_host = sys.argv[1], sys.argv[2], sys.argv[3]
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    failed = True
    try:
        scenario(stack, remote_host)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
