#!/usr/bin/python3
"""Glass-to-glass latency through the viewer window, on loopback: from the
synthetic frame's capture on the host to that frame number being on the
window's screen, read from the X server (XGetImage of the frame strip),
not from inside the program. Prints p50, p95 and the pictures shown a
second, and where the time goes: the stages that the host and the viewer
stamp at trace level (taken by the pump, encoded, decoded, handed to the
window, uploaded, drawn, swapped) and the X server's screen. With --json
FILE also writes them there.

The pattern is 1280 x 720 unless --size WxH says otherwise; the window's
X screen is made large enough to show it at full size.

With --logs DIR the host's and the viewer's logs are kept there.

With --busy the pattern carries its field of noise (hard to compress, so
the encoder spends its whole target and the link estimate can rise).

Usage: viewer_glass_to_glass.py TOLVEXAN SERVER [SECONDS] [--size WxH] [--busy] [--json FILE] [--logs DIR]"""

import bisect
import json
import math
import os
import re
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from e2e_support import (Failure, Process, Stack, Window, frame_number, picture_rect, read_strip,  # noqa: E402
                         sign_in_helper, start_share, start_xvfb, strip_row, wait_for, wait_live_picture,
                         window_env)

# The stages in the order a picture passes them, with the process whose
# log stamps them and the key that frame numbers are counted in there:
# the host counts captured frames, the viewer decoded pictures.
HOST_STAGES = ("taken", "encoded")
VIEWER_STAGES = ("decoded", "handed to the window", "uploaded", "drawn", "swapped")
_STAMP = re.compile(r"frame (\d+) (taken|encoded|decoded|handed to the window|uploaded|drawn|swapped) at (\d+) us")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def stamps(transcript):
    """{stage: {number: seconds}} from a process's log."""
    out = {}
    for entry in transcript:
        m = _STAMP.search(entry)
        if m:
            out.setdefault(m[2], {}).setdefault(int(m[1]), int(m[3]) / 1e6)
    return out


def screen_size_for(width, height):
    """An Xvfb screen on which the window's first-picture sizing (0.9 of the
    screen's width, 0.85 of its height less the header bar) keeps 1:1."""
    w = max(1920, math.ceil(width / 0.9) + 16)
    h = max(1080, math.ceil((height + 36) / 0.85) + 16)
    return f"{w}x{h}"


def stage_figures(seen, captured, host, viewer):
    """Per stage, p50 and p95 of the time since the stage before, over the
    pictures seen on the screen. A picture seen at t is the one whose swap
    the window began last before t (its "drawn" stamp; the swap may return
    after the X server already shows it, so "visible in X" counts from the
    swap's start, as "swapped" does); its host stages are those of its
    frame number."""
    drawn = sorted((t, serial) for serial, t in viewer.get("drawn", {}).items())
    drawn_times = [t for t, _ in drawn]
    names = ["captured"] + list(HOST_STAGES) + list(VIEWER_STAGES[:-1])
    gaps = {name: [] for name in names[1:] + ["swapped", "visible in X"]}
    for number, visible in seen.items():
        if number not in captured:
            continue
        at = bisect.bisect_right(drawn_times, visible) - 1
        if at < 0:
            continue
        serial = drawn[at][1]
        times = [captured[number]] + [host.get(s, {}).get(number) for s in HOST_STAGES]
        times += [viewer.get(s, {}).get(serial) for s in VIEWER_STAGES[:-1]]
        swapped = viewer.get("swapped", {}).get(serial)
        if any(t is None for t in times) or swapped is None or any(b < a for a, b in zip(times, times[1:])):
            continue  # a stage not stamped, or a picture that was not this frame's
        for name, a, b in zip(names[1:], times, times[1:]):
            gaps[name].append((b - a) * 1000)
        gaps["swapped"].append((swapped - times[-1]) * 1000)
        gaps["visible in X"].append((visible - times[-1]) * 1000)
    return {name: {"p50_ms": statistics.median(v), "p95_ms": percentile(v, 0.95), "pictures": len(v)}
            for name, v in gaps.items() if v}


def main():
    args = sys.argv[1:]
    out_path = None
    size = (1280, 720)
    if "--json" in args:
        at = args.index("--json")
        out_path = args[at + 1]
        del args[at:at + 2]
    logs = None
    if "--logs" in args:
        at = args.index("--logs")
        logs = args[at + 1]
        del args[at:at + 2]
    busy = "--busy" in args
    if busy:
        args.remove("--busy")
    if "--size" in args:
        at = args.index("--size")
        size = tuple(int(v) for v in args[at + 1].split("x"))
        del args[at:at + 2]
    program, server_bin = args[0], args[1]
    seconds = float(args[2]) if len(args) > 2 else 10.0
    stack = Stack(program, server_bin)
    xvfb, display = start_xvfb(screen_size_for(*size))
    failed = True
    try:
        cfg = sign_in_helper(stack)
        host_env = {"TOLVEXAN_TEST_PATTERN_SIZE": f"{size[0]}x{size[1]}",
                    "TOLVEXAN_LOG": "warn,tolvexan_host::capture=trace,tolvexan_host::frames=trace,"
                                    "tolvexan_host::rtcp=trace,tolvexan_host::quality=debug,tolvexan_host::peer=debug"}
        if busy:
            host_env["TOLVEXAN_TEST_PATTERN"] = "busy"
        host, code = start_share(stack, **host_env)
        env = window_env(display)
        env["TOLVEXAN_LOG"] = "warn,tolvexan=info,tolvexan_viewer::frames=trace,tolvexan::ui::viewer::frames=trace"
        viewer = stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"],
                             TOLVEXAN_CONFIG_DIR=cfg, **env)
        window = Window(display)
        host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30)
        host.send("y")
        if busy:
            # The noise hides the bars' middles: a frame number of this run
            # in the strip says the picture is there.
            def live():
                shot = window.shot()
                found = picture_rect(shot, pattern=size)
                return found if found and 0 < frame_number(shot, found, size) < 100000 else None
            rect = wait_for(live, "the busy test pattern in the window", 60)
        else:
            _, rect = wait_live_picture(window, 60, pattern=size)
        x, y, _, _ = window.geometry()
        left, _, width, height = rect
        row_y = int(y + strip_row(rect, size))
        seen = {}
        grabs = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            # One row of the screen, the strip's, as fast as the X server
            # gives it; a picture counts as shown when the grab that first
            # saw it returned (the grab's own cost is printed beside).
            start = time.monotonic()
            row = window.screen.grab(x + int(left), row_y, int(width), 1)
            now = time.monotonic()
            grabs.append(now - start)
            number = read_strip(row, 0, 0, width)
            if 0 < number < 10_000_000 and number not in seen:
                seen[number] = now
        if logs:
            os.makedirs(logs, exist_ok=True)
            for proc in (host, viewer):
                with open(os.path.join(logs, f"{proc.name}.log"), "w") as f:
                    f.write("\n".join(proc.transcript) + "\n")
        captured = {}
        for entry in host.transcript:
            m = re.search(r"synthetic frame (\d+) at (\d+) us", entry)
            if m:
                captured[int(m[1])] = int(m[2]) / 1e6
        latencies = sorted((seen[n] - captured[n]) * 1000 for n in seen if n in captured)
        if len(latencies) < 10:
            raise Failure(f"only {len(latencies)} frames measured")
        p50 = statistics.median(latencies)
        p95 = percentile(latencies, 0.95)
        shown = len(seen) / seconds
        grab_ms = statistics.median(grabs) * 1000
        stages = stage_figures(seen, captured, stamps(host.transcript), stamps(viewer.transcript))
        estimates = [int(m[1]) for m in (re.search(r"link estimate kbps=(\d+)", e) for e in host.transcript) if m]
        print(f"glass to glass, {size[0]}x{size[1]} {'busy ' if busy else ''}test pattern at 30 fps, {len(latencies)} pictures: "
              f"p50 {p50:.1f} ms, p95 {p95:.1f} ms, {shown:.1f} pictures a second shown "
              f"(one grab of the strip {grab_ms:.2f} ms; link estimate {estimates[-1] if estimates else '?'} kbps "
              f"at the end, {max(estimates) if estimates else '?'} at most)")
        for name, f in stages.items():
            print(f"  {name:<22} p50 {f['p50_ms']:6.1f} ms  p95 {f['p95_ms']:6.1f} ms  ({f['pictures']} pictures)")
        if out_path:
            with open(out_path, "w") as f:
                json.dump({"width": size[0], "height": size[1], "busy": busy, "pictures": len(latencies), "p50_ms": p50,
                           "p95_ms": p95, "shown_fps": shown, "grab_ms": grab_ms, "stages": stages,
                           "link_kbps": estimates[-1] if estimates else None}, f)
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
