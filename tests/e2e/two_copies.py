"""End to end: two copies of one computer's remote access online at once
(tolvexan_e2e_remote_host, with the same device token), against the
stand-in server. The second copy takes the computer over; both hear its name
from the server as it is; the first copy, its connection closed, is refused
on every try while the second holds the computer, instead of taking it back
(and the second taking it back in turn, once a second); once the second
stops, the first comes back online. The server lives through it, without a
sanitizer's report.

Usage: two_copies.py TOLVEXAN SERVER REMOTE_HOST"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import EMAIL, EventProcess, Failure, Stack, check, sign_in_helper  # noqa: E402

COMPUTER = "office-pc"
# The name the copies start with: the server's own replaces it.
STARTING_NAME = "desk"
PIN = "246810"
LOST = "Lost the connection to the server."
HELD = "the server refused the WebSocket upgrade with HTTP 409"


def start_copy(stack, device, number):
    copy = EventProcess(f"copy {number}", [stack.remote_host, "--server", stack.url, "--device", device["device"],
                                           "--token", device["token"], "--name", STARTING_NAME, "--pin", PIN],
                        env=stack.env(TOLVEXAN_LOG="warn,tolvexan_host::remote=info"), stdin=False)
    stack.processes.append(copy)
    copy.event("online", timeout=30)
    named = copy.event("host_name", timeout=10)
    check(named["name"] == COMPUTER, f"copy {number} was named {named['name']!r}")
    return copy


def next_event(copy, timeout=30):
    return copy.expect(lambda line: json.loads(line) if line.startswith("{") else None, "an event", timeout)


def listed(stack, token):
    status, body = tolvexan_e2e.http("GET", stack.url + "/api/devices", token=token)
    check(status == 200, f"the account's list answered {status}: {body}")
    devices = json.loads(body)
    check(len(devices) == 1, f"the account's list: {devices}")
    return devices[0]


def server_sound(stack):
    check(stack.server.proc.poll() is None, f"the server ended with {stack.server.proc.returncode}")
    reports = [line for line in stack.server.transcript if "Sanitizer" in line or "runtime error" in line]
    check(not reports, f"the server's sanitizer: {reports[:3]}")


def scenario(stack):
    viewer_cfg = sign_in_helper(stack)
    token = tolvexan_e2e.saved_account(viewer_cfg)["token"]
    device = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL)

    first = start_copy(stack, device, 1)
    try:
        second = start_copy(stack, device, 2)
    except Failure:
        server_sound(stack)
        raise
    server_sound(stack)

    # The first copy's connection was closed; it tries again after 1 s, then
    # 2 s, and is refused each time: the second copy holds the computer.
    lost = next_event(first)
    check(lost == {"event": "offline", "text": LOST}, f"copy 1, taken over: {lost}")
    for attempt in (1, 2):
        tried = next_event(first)
        if tried.get("event") == "online":
            raise Failure(f"copy 1 took the computer back (try {attempt})")
        check(tried["event"] == "offline" and HELD in tried["text"], f"copy 1, try {attempt}: {tried}")
    server_sound(stack)
    unheard = [line for line in second.transcript if line.startswith("out: {")][2:]
    check(not unheard, f"copy 2 lost the computer: {unheard}")
    held = listed(stack, token)
    check(held["name"] == COMPUTER and held["online"], f"the account's list: {held}")

    # The second copy stops: the first comes back at its next try (4 s on).
    second.stop()
    back = next_event(first, timeout=30)
    check(back == {"event": "online"}, f"copy 1 after copy 2 stopped: {back}")
    check(listed(stack, token)["online"], "the computer is offline with copy 1 back")
    server_sound(stack)


def main():
    program, server_bin, remote_host = sys.argv[1:4]
    stack = Stack(program, server_bin)
    stack.remote_host = remote_host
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
