"""End to end: copies of one computer's `tolvexan remote run` (each in a
settings folder of its own, with the same remote.json) against the stand-in
server, and the codes of shares that never opened their signalling.

- silent-holder: copy 1 online, copy 2 takes the computer over, copy 1
  stops, then copy 2's process is stopped (SIGSTOP: its socket stays open at
  the server with nothing behind it). The computer's next copy is online in
  a few seconds, not once the server's idle limit has dropped the silent
  socket; a viewer reaches it; copy 2, let go on, finds its connection taken
  and waits without taking the computer back.
- holder-ends: copy 2 holds the computer and copy 1, refused, waits; its
  waits stay short however long copy 2 holds it, and once copy 2 ends copy 1
  is back online, and a viewer reaches it.
- unopened-codes: an address whose shares asked for codes and died before
  opening their signalling is served again once those codes are past their
  short wait for a host, not after their whole lifetime.

Usage: held_computer.py TOLVEXAN SERVER SCENARIO"""

import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import (EMAIL, EventProcess, Failure, Process, Stack, Viewer, check, sign_in_helper,  # noqa: E402
                         wait_for)

COMPUTER = "office-pc"
ONLINE = f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers. Ctrl+C to stop.'
HELD = "the server refused the WebSocket upgrade with HTTP 409"
RETRY = re.compile(r"offline: (.*); retrying in (\d+)s")
# Far above what each wait takes (a few seconds), far below the server's
# idle limit (45 s) and a grown back-off (up to 60 s).
DEADLINE = 20
CODES_REFUSED = ("Error: the server refused a code: too many support codes from this address are waiting; "
                 "try again in a few minutes")


class Copy(EventProcess):
    """One `tolvexan remote run` of the computer."""

    def line(self, prefix, timeout=20.0):
        return self.expect(lambda l: l if l.startswith(prefix) else None, f"a line {prefix!r}", timeout)

    def online(self, timeout=30.0):
        self.line(ONLINE, timeout)
        return time.monotonic()

    def retry(self, timeout=30.0):
        """The next "retrying in" line of its log: (offline text, wait in seconds)."""
        found = self.expect(lambda l: RETRY.search(l), "a retry in its log", timeout, stream="err")
        return found.group(1), int(found.group(2))

    def said_offline(self):
        return [line for line in self.transcript if line.startswith("out: Offline: ")]


class Computer:
    """The linked computer: its remote.json, copied into each copy's folder."""

    def __init__(self, stack):
        self.stack = stack
        linked = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL, "Helper")
        self.saved = {"server": stack.url, "device": linked["device"], "token": linked["token"],
                      "pin_key": "ab" * 32, "name": COMPUTER, "owner": EMAIL}
        self.copies = 0

    def start(self):
        self.copies += 1
        folder = self.stack.folder(f"copy-{self.copies}")
        path = os.path.join(folder, "remote.json")
        with open(path, "w") as f:
            json.dump(self.saved, f)
        os.chmod(path, 0o600)
        copy = Copy(f"copy {self.copies}", [self.stack.bin, "remote", "run", "--no-banner", "--test-pattern"],
                    env=self.stack.env(TOLVEXAN_CONFIG_DIR=folder, TOLVEXAN_INPUT="record",
                                       TOLVEXAN_LOG="warn,tolvexan_host::remote=info"),
                    stdin=False)
        self.stack.processes.append(copy)
        return copy


def reached(stack, viewer_cfg):
    """`connect NAME` reaches the computer: its PIN prompt."""
    viewer = stack.start(Viewer, "viewer", ["connect", COMPUTER, "--headless"], TOLVEXAN_CONFIG_DIR=viewer_cfg)
    prompt = viewer.event("pin_required", timeout=30)
    check(prompt["host"] == COMPUTER, f"the viewer's prompt: {prompt}")
    viewer.stop()


def two_copies(computer):
    """Copy 1 online, then copy 2, which takes the computer over."""
    first = computer.start()
    first.online()
    second = computer.start()
    second.online()
    first.line("Offline: ")
    return first, second


def silent_holder(stack):
    viewer_cfg = sign_in_helper(stack)
    computer = Computer(stack)
    first, second = two_copies(computer)
    first.stop()
    os.kill(second.proc.pid, signal.SIGSTOP)
    silent = time.monotonic()
    third = computer.start()
    back = third.online(timeout=DEADLINE)
    print(f"silent holder: the computer's next copy online {back - silent:.1f} s after its holder went silent")
    reached(stack, viewer_cfg)

    os.kill(second.proc.pid, signal.SIGCONT)
    second.line("Offline: ")
    second.retry()  # its connection's end
    for attempt in (1, 2):
        text, _ = second.retry()
        check(HELD in text, f"copy 2, let go on, try {attempt}: {text}")
    check(not third.said_offline(), f"copy 3 lost the computer: {third.said_offline()}")
    reached(stack, viewer_cfg)
    check(not third.said_offline(), f"copy 3 lost the computer: {third.said_offline()}")


def holder_ends(stack):
    viewer_cfg = sign_in_helper(stack)
    computer = Computer(stack)
    first, second = two_copies(computer)
    # Refused try after try while copy 2 holds the computer, copy 1 waits
    # no longer between them than it takes to be back soon after copy 2.
    waits = []
    while len(waits) < 6:
        text, wait = first.retry()
        if HELD in text:
            waits.append(wait)
            check(wait <= 5, f"copy 1's waits while copy 2 held the computer grew: {waits}")
    print(f"holder ends: copy 1's waits while refused: {waits}")
    check(not first.said_offline()[1:], f"copy 1 was online between: {first.transcript}")
    second.stop()
    ended = time.monotonic()
    back = first.online(timeout=DEADLINE)
    print(f"holder ends: copy 1 online {back - ended:.1f} s after copy 2 ended")
    reached(stack, viewer_cfg)


def share(stack):
    """A `share` run: its support code, or what it ended with."""
    host = stack.start(Process, "share", ["share"], TOLVEXAN_CONFIG_DIR=stack.folder("share"),
                       TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record")

    def said():
        for line in host.transcript:
            found = re.search(r"Your code:  \d{4} \d{4} \d{4}|Error: .*", line)
            if found:
                return found.group(0)
        return None

    text = wait_for(said, "a code or an error from share", 30)
    host.stop()
    return text


def unopened_codes(stack):
    for i in range(100):
        status, body = tolvexan_e2e.http("POST", stack.url + "/api/support/codes",
                                         json.dumps({"name": "gone", "os": "Windows", "protocol": 1}))
        check(status == 200, f"code {i}: {status} {body}")
    asked = time.monotonic()
    said = share(stack)
    check(said == CODES_REFUSED, f"a share right after 100 unopened codes: {said!r}")
    # Past their wait for a host (30 s), such codes leave the address room.
    time.sleep(max(0.0, asked + 35 - time.monotonic()))
    said = share(stack)
    check(said.startswith("Your code:"), f"a share 35 s after 100 unopened codes: {said!r}")
    print(f"unopened codes: the address served again {time.monotonic() - asked:.1f} s after them")


SCENARIOS = {"silent-holder": silent_holder, "holder-ends": holder_ends, "unopened-codes": unopened_codes}


def main():
    program, server_bin, scenario = sys.argv[1:4]
    stack = Stack(program, server_bin)
    failed = True
    try:
        SCENARIOS[scenario](stack)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
