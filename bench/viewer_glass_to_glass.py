#!/usr/bin/python3
"""Glass-to-glass latency through the viewer window, on loopback: from the
synthetic frame's capture on the host to that frame number being on the
window's screen, read from the X server (XGetImage of the frame strip),
not from inside the program. Prints p50, p95 and the pictures shown a
second.

Usage: viewer_glass_to_glass.py TOLVEXAN SERVER [SECONDS]"""

import os
import re
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e", "support"))
import tolvexan_e2e  # noqa: E402
import viewer_window as vw  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import Process, Stack, start_xvfb  # noqa: E402


def main():
    program, server_bin = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    stack = Stack(program, server_bin)
    display = vw.free_display()
    xvfb = start_xvfb(display, "1920x1080")
    failed = True
    try:
        cfg = vw.sign_in(stack)
        host = stack.start(Process, "host", ["share"], TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record",
                           TOLVEXAN_LOG="warn,tolvexan_host::capture=trace",
                           TOLVEXAN_CONFIG_DIR=stack.folder("host"))
        code = host.expect(lambda l: re.search(r"Your code:  (\d{4} \d{4} \d{4})", l), "code", 30).group(1)
        stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"], TOLVEXAN_CONFIG_DIR=cfg,
                    **vw.viewer_env(display))
        window = vw.Window(display)
        host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30)
        host.send("y")
        shot, rect = vw.wait_live_picture(window, 60)
        x, y, w, h = window.geometry()
        left, top, width, height = rect
        strip_y = int(y + top + 8 * height / vw.PATTERN[1])
        seen = {}
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            row = window.screen.grab(x + int(left), strip_y, int(width), 1)
            now = time.monotonic()
            number = vw.frame_number(row, (0, -8 * height / vw.PATTERN[1], width, height))
            if 0 < number < 10_000_000 and number not in seen:
                seen[number] = now
        captured = {}
        for entry in host.transcript:
            m = re.search(r"synthetic frame (\d+) at (\d+) us", entry)
            if m:
                captured[int(m[1])] = int(m[2]) / 1e6
        latencies = sorted((seen[n] - captured[n]) * 1000 for n in seen if n in captured)
        if len(latencies) < 10:
            raise vw.Failure(f"only {len(latencies)} frames measured")
        p50 = statistics.median(latencies)
        p95 = latencies[min(len(latencies) - 1, int(0.95 * len(latencies)))]
        shown = len(seen) / seconds
        print(f"glass to glass, {vw.PATTERN[0]}x{vw.PATTERN[1]} test pattern at 30 fps, {len(latencies)} pictures: "
              f"p50 {p50:.1f} ms, p95 {p95:.1f} ms, {shown:.1f} pictures a second shown")
        failed = False
    except vw.Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
