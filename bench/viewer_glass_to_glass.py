#!/usr/bin/python3
"""Glass-to-glass latency through the viewer window, on loopback: from the
synthetic frame's capture on the host to that frame number being on the
window's screen, read from the X server (XGetImage of the frame strip),
not from inside the program. Prints p50, p95 and the pictures shown a
second; with --json FILE also writes them there.

Usage: viewer_glass_to_glass.py TOLVEXAN SERVER [SECONDS] [--json FILE]"""

import json
import os
import re
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from e2e_support import (PATTERN, Failure, Process, Stack, Window, read_strip,  # noqa: E402
                         sign_in_helper, start_share, start_xvfb, strip_row, wait_live_picture, window_env)


def main():
    args = sys.argv[1:]
    out_path = None
    if "--json" in args:
        at = args.index("--json")
        out_path = args[at + 1]
        del args[at:at + 2]
    program, server_bin = args[0], args[1]
    seconds = float(args[2]) if len(args) > 2 else 10.0
    stack = Stack(program, server_bin)
    xvfb, display = start_xvfb("1920x1080")
    failed = True
    try:
        cfg = sign_in_helper(stack)
        host, code = start_share(stack, TOLVEXAN_LOG="warn,tolvexan_host::capture=trace")
        stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"], TOLVEXAN_CONFIG_DIR=cfg,
                    **window_env(display))
        window = Window(display)
        host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30)
        host.send("y")
        _, rect = wait_live_picture(window, 60)
        x, y, _, _ = window.geometry()
        left, _, width, _ = rect
        row_y = int(y + strip_row(rect))
        seen = {}
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            # One row of the screen, the strip's, as fast as the X server gives it.
            row = window.screen.grab(x + int(left), row_y, int(width), 1)
            now = time.monotonic()
            number = read_strip(row, 0, 0, width)
            if 0 < number < 10_000_000 and number not in seen:
                seen[number] = now
        captured = {}
        for entry in host.transcript:
            m = re.search(r"synthetic frame (\d+) at (\d+) us", entry)
            if m:
                captured[int(m[1])] = int(m[2]) / 1e6
        latencies = sorted((seen[n] - captured[n]) * 1000 for n in seen if n in captured)
        if len(latencies) < 10:
            raise Failure(f"only {len(latencies)} frames measured")
        p50 = statistics.median(latencies)
        p95 = latencies[min(len(latencies) - 1, int(0.95 * len(latencies)))]
        shown = len(seen) / seconds
        print(f"glass to glass, {PATTERN[0]}x{PATTERN[1]} test pattern at 30 fps, {len(latencies)} pictures: "
              f"p50 {p50:.1f} ms, p95 {p95:.1f} ms, {shown:.1f} pictures a second shown")
        if out_path:
            with open(out_path, "w") as f:
                json.dump({"width": PATTERN[0], "height": PATTERN[1], "pictures": len(latencies), "p50_ms": p50,
                           "p95_ms": p95, "shown_fps": shown}, f)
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
