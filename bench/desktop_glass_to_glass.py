#!/usr/bin/python3
"""Glass to glass from a real X desktop: a moving picture plays on the
host's own Xvfb (a player showing a moving test picture whose top 16 rows
carry its frame number in binary), the host shares that screen as it
shares any X screen, and the number is read from both X servers, the
host's and the viewer's, as a person's eyes would: the time from a
number's first showing on the host's screen to its first showing on the
viewer's. The same run measures plain VNC over TCP (x11vnc on the host's
screen, TigerVNC's viewer on a viewer screen of its own) as the reference.
Prints p50, p95 and the pictures a second shown for each, and for ours the
pictures a second the host encoded and those it took but did not encode;
with --json FILE also writes them there. With --profile DIR the host is
sampled with perf over the measured time (bench/host_profile.py) and the
split of its processor time is printed and kept in DIR.

Usage: desktop_glass_to_glass.py TOLVEXAN SERVER [SECONDS] [--size WxH] [--json FILE] [--no-vnc]
                                 [--profile DIR]"""

import bisect
import json
import math
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
import host_profile  # noqa: E402
import x11_screen  # noqa: E402
from e2e_support import (Failure, Process, Stack, cpu_seconds, picture_rect, read_strip,  # noqa: E402
                         sign_in_helper, start_player, start_xvfb, wait_for, window_env)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def screen_size_for(width, height):
    """A viewer screen on which the window's first-picture sizing keeps 1:1."""
    return f"{max(1920, math.ceil(width / 0.9) + 16)}x{max(1080, math.ceil((height + 36) / 0.85) + 16)}"


def end(proc):
    """Stops a child of this script, killing it when it does not stop at once."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def strip_number(screen, x, y, width):
    return read_strip(screen.grab(x, y, width, 1), 0, 0, width)


def close_to(a, b):
    return 0 < a < 10_000_000 and abs(a - b) < 90


def measure(host_screen, viewer_screen, spot, width, seconds, sharer, profile=None):
    """Reads the number on both screens, one after the other, as fast as
    the X servers give them; a number counts as shown when the grab that
    first saw it returned. Also the share of one processor that the sharing
    process (pid `sharer`) took over the same time, and with `profile` (a
    folder) perf's samples of it."""
    vx, vy = spot
    on_host, on_viewer = {}, {}
    recording = host_profile.Recording(sharer, profile) if profile else None
    started, cpu_before = time.monotonic(), cpu_seconds(sharer)
    deadline = started + seconds
    while time.monotonic() < deadline:
        n = strip_number(host_screen, 0, 8, width)
        now = time.monotonic()
        if 0 < n < 10_000_000 and n not in on_host:
            on_host[n] = now
        n = strip_number(viewer_screen, vx, vy, width)
        now = time.monotonic()
        if 0 < n < 10_000_000 and n not in on_viewer:
            on_viewer[n] = now
    host_cpu = (cpu_seconds(sharer) - cpu_before) / (time.monotonic() - started)
    if recording:
        recording.stop()
    latencies = [(on_viewer[n] - on_host[n]) * 1000 for n in on_viewer if n in on_host and on_viewer[n] >= on_host[n]]
    if len(latencies) < 10:
        raise Failure(f"only {len(latencies)} pictures measured")
    # The same without the first CLIMB_S seconds: where the whole figures
    # differ from these, the start of the session decides them.
    later = [(on_viewer[n] - on_host[n]) * 1000 for n in on_viewer
             if n in on_host and on_viewer[n] >= on_host[n] and on_host[n] >= started + CLIMB_S]
    out = {"pictures": len(latencies), "p50_ms": statistics.median(latencies),
           "p95_ms": percentile(latencies, 0.95), "shown_fps": len(on_viewer) / seconds,
           "host_fps": len(on_host) / seconds, "host_cpu": host_cpu, "started": started,
           "seen": (on_host, on_viewer)}
    if seconds > 2 * CLIMB_S and len(later) >= 10:
        out["after_climb"] = {"p50_ms": statistics.median(later), "p95_ms": percentile(later, 0.95),
                              "shown_fps": sum(1 for n in on_viewer if on_viewer[n] >= started + CLIMB_S)
                              / (seconds - CLIMB_S)}
    return out


def find_spot(host_screen, viewer_screen, candidates, width, timeout=60):
    """The first candidate (x, y of the strip's row on the viewer's screen)
    that shows about the number the host's screen shows."""
    def found():
        want = strip_number(host_screen, 0, 8, width)
        for x, y in candidates():
            if close_to(strip_number(viewer_screen, x, y, width), want):
                return x, y
        return None
    return wait_for(found, "the moving picture on the viewer's screen", timeout)


_PUMP_STAMP = re.compile(r"frame \d+ (taken|encoded) at (\d+) us")
_GRAB_STAMP = re.compile(r"frame (\d+) grabbed at (\d+) us signalled at (\d+) us published at (\d+) us")
_FRAME_STAMP = re.compile(r"frame (\d+) (taken|encoded) at (\d+) us")
# The stages of a picture of ours, in the order it passes them.
STAGES = ("signalled", "grabbed", "published", "taken", "encoded", "on the viewer's screen")
# The first seconds of a session, while the link estimate climbs from its
# start value and the encoder's target with it.
CLIMB_S = 4.0


def pump_figures(transcript, started, seconds):
    """The host's pictures a second over the measured time, counted from the
    stamps its video pump logs for each picture it takes and each it
    encodes: those encoded (the processor time per picture encoded compares
    runs whose rates differ, as a loaded machine's player shows fewer), the
    same after the first CLIMB_S seconds, and those taken but not encoded
    (skipped by the encoder's rate control, or shed while the link's
    backlog was long)."""
    taken, encoded = [], []
    for entry in transcript:
        m = _PUMP_STAMP.search(entry)
        if m and started <= int(m[2]) / 1e6 < started + seconds:
            (taken if m[1] == "taken" else encoded).append(int(m[2]) / 1e6)
    if not encoded:
        return {}
    out = {"encoded_fps": len(encoded) / seconds, "not_encoded_fps": (len(taken) - len(encoded)) / seconds}
    if seconds > 2 * CLIMB_S:
        out["encoded_fps_after_climb"] = sum(1 for t in encoded if t >= started + CLIMB_S) / (seconds - CLIMB_S)
    return out


def stage_figures(transcript, on_host, on_viewer):
    """Where the time of ours goes, per stage since the one before (p50 and
    p95 in ms, over the numbers seen on the viewer's screen): from the
    number's showing on the host's screen to the capture's hearing of the
    change ("signalled": below zero when the capture heard of the drawing
    before this script's reading of the host's screen saw it), to the start
    of its grab (the capture's pacing), to the frame's publishing (the grab
    and its copy), to the video pump's taking it, to its encoding, and on to
    the viewer's screen. A number is carried by the first encoded frame
    from the last one signalled before the number was seen on the host's
    screen."""
    frames = {}
    for entry in transcript:
        m = _GRAB_STAMP.search(entry)
        if m:
            frames.setdefault(int(m[1]), {}).update(
                grabbed=int(m[2]) / 1e6, signalled=int(m[3]) / 1e6, published=int(m[4]) / 1e6)
            continue
        m = _FRAME_STAMP.search(entry)
        if m:
            frames.setdefault(int(m[1]), {}).setdefault(m[2], int(m[3]) / 1e6)
    grabbed = [(f["signalled"], sequence) for sequence, f in frames.items() if "signalled" in f]
    grabbed.sort()
    signalled = [t for t, _ in grabbed]
    encoded = sorted(sequence for sequence, f in frames.items() if "encoded" in f and "signalled" in f)
    gaps = {stage: [] for stage in STAGES}
    for n, seen in on_viewer.items():
        if n not in on_host:
            continue
        at = bisect.bisect_right(signalled, on_host[n]) - 1
        if at < 0:
            continue
        carrier = bisect.bisect_left(encoded, grabbed[at][1])
        if carrier == len(encoded):
            continue
        f = frames[encoded[carrier]]
        points = [on_host[n]] + [f.get(stage) for stage in STAGES[:-1]] + [seen]
        if any(t is None for t in points) or points[-1] < points[-2]:
            continue  # a stage not stamped, or a picture that was not this frame's
        for stage, a, b in zip(STAGES, points, points[1:]):
            gaps[stage].append((b - a) * 1000)
    return {stage: {"p50_ms": statistics.median(v), "p95_ms": percentile(v, 0.95), "pictures": len(v)}
            for stage, v in gaps.items() if v}


def ours(program, server_bin, host_display, host_screen, size, seconds, profile=None):
    stack = Stack(program, server_bin)
    xvfb, display = start_xvfb(screen_size_for(*size))
    failed = True
    try:
        cfg = sign_in_helper(stack)
        host = stack.start(Process, "host", ["share"], TOLVEXAN_CONFIG_DIR=stack.folder("host"),
                           TOLVEXAN_INPUT="record", DISPLAY=host_display,
                           TOLVEXAN_LOG="warn,tolvexan=info,tolvexan_host::rtcp=trace,tolvexan_host::peer=debug,"
                                        "tolvexan_host::quality=debug,tolvexan_host::frames=trace")
        code = host.expect(lambda l: l.startswith("Your code:") and l.split(":", 1)[1].strip(), "support code", 30)
        stack.start(Process, "viewer", ["connect", "--code", code, "--no-clipboard"], TOLVEXAN_CONFIG_DIR=cfg,
                    **window_env(display))
        host.expect(lambda l: "Allow? [y/N]" in l, "consent prompt", 30)
        host.send("y")
        viewer_screen = x11_screen.Screen(display)

        def candidates():
            window = x11_screen.find_window(display, "tolvexan-viewer")
            geometry = window and x11_screen.window_geometry(display, window)
            if not geometry:
                return []
            x, y, w, h = geometry
            rect = picture_rect(viewer_screen.grab(x, y, w, h), pattern=size)
            return [(x + int(rect[0]), y + int(rect[1]) + 8)] if rect else []

        spot = find_spot(host_screen, viewer_screen, candidates, size[0])
        result = measure(host_screen, viewer_screen, spot, size[0], seconds, host.proc.pid, profile)
        on_host, on_viewer = result.pop("seen")
        result.update(pump_figures(host.transcript, result.pop("started"), seconds))
        result["stages"] = stage_figures(host.transcript, on_host, on_viewer)
        if "encoded_fps" in result:
            result["host_cpu_ms_per_encoded"] = result["host_cpu"] / max(result["encoded_fps"], 1e-9) * 1000
        estimates = [int(m[1]) for m in (re.search(r"link estimate kbps=(\d+)", e) for e in host.transcript) if m]
        result["link_kbps"] = estimates[-1] if estimates else None
        outputs = [m for m in (re.search(r"encoder output kbps=(\d+) fps=(\d+) target_kbps=(\d+)", e)
                               for e in host.transcript) if m]
        if outputs:
            result["encoder_output"] = {"kbps": int(outputs[-1][1]), "fps": int(outputs[-1][2]),
                                        "target_kbps": int(outputs[-1][3])}
        failed = False
        return result
    finally:
        stack.close(failed)
        end(xvfb)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vnc(host_display, host_screen, size, seconds):
    port = free_tcp_port()
    xvfb, display = start_xvfb(screen_size_for(*size))
    server = viewer = None
    try:
        server = subprocess.Popen(["x11vnc", "-display", host_display, "-rfbport", str(port), "-localhost", "-nopw",
                                   "-forever", "-shared", "-quiet"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def listening():
            with socket.socket() as s:
                s.settimeout(1)
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_for(listening, "x11vnc's port", 30)
        viewer = subprocess.Popen(["vncviewer", "-display", display, f"127.0.0.1::{port}"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        viewer_screen = x11_screen.Screen(display)

        def candidates():
            found = x11_screen.xdotool(display, "search", "--onlyvisible", "--name", "TigerVNC")
            window = found.split()[0] if found else None
            geometry = window and x11_screen.window_geometry(display, window)
            return [(geometry[0], geometry[1] + 8)] if geometry else []

        spot = find_spot(host_screen, viewer_screen, candidates, size[0])
        result = measure(host_screen, viewer_screen, spot, size[0], seconds, server.pid)
        del result["started"], result["seen"]
        return result
    finally:
        end(viewer)
        end(server)
        end(xvfb)


def main():
    args = sys.argv[1:]
    out_path = None
    size = (1280, 720)
    if "--json" in args:
        at = args.index("--json")
        out_path = args[at + 1]
        del args[at:at + 2]
    if "--size" in args:
        at = args.index("--size")
        size = tuple(int(v) for v in args[at + 1].split("x"))
        del args[at:at + 2]
    profile = None
    if "--profile" in args:
        at = args.index("--profile")
        profile = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    with_vnc = "--no-vnc" not in args
    if not with_vnc:
        args.remove("--no-vnc")
    program, server_bin = args[0], args[1]
    seconds = float(args[2]) if len(args) > 2 else 10.0
    if with_vnc and not (shutil.which("x11vnc") and shutil.which("vncviewer")):
        print("x11vnc or vncviewer missing (scripts/setup installs them): no reference")
        with_vnc = False
    host_xvfb, host_display = start_xvfb(f"{size[0]}x{size[1]}")
    player = start_player(host_display, *size)
    results = {"width": size[0], "height": size[1]}
    failed = True
    try:
        host_screen = x11_screen.Screen(host_display)
        wait_for(lambda: strip_number(host_screen, 0, 8, size[0]) > 0, "the moving picture on the host's screen", 30)
        results["ours"] = ours(program, server_bin, host_display, host_screen, size, seconds, profile)
        if with_vnc:
            results["vnc"] = vnc(host_display, host_screen, size, seconds)
        for name, label in (("ours", "ours"), ("vnc", "x11vnc + TigerVNC")):
            if name in results:
                r = results[name]
                print(f"glass to glass from a real X desktop, {size[0]}x{size[1]}, {label}: {r['pictures']} pictures, "
                      f"p50 {r['p50_ms']:.1f} ms, p95 {r['p95_ms']:.1f} ms, {r['shown_fps']:.1f} pictures a second "
                      f"shown ({r['host_fps']:.1f} on the host's screen), the sharing process "
                      f"{r['host_cpu'] * 100:.0f}% of a processor"
                      + (f" ({r['host_cpu'] / r['shown_fps'] * 1000:.1f} ms a picture shown)" if r['shown_fps'] else "")
                      + (f"; after the first {CLIMB_S:.0f} s p50 {r['after_climb']['p50_ms']:.1f} ms, p95 "
                         f"{r['after_climb']['p95_ms']:.1f} ms, {r['after_climb']['shown_fps']:.1f} pictures a second"
                         if "after_climb" in r else "")
                      + (f"; link estimate {r['link_kbps']} kbps, encoder {r.get('encoder_output')}"
                         + (f", {r['encoded_fps']:.1f} pictures a second encoded"
                            + (f" ({r['encoded_fps_after_climb']:.1f} after the first {CLIMB_S:.0f} s)"
                               if "encoded_fps_after_climb" in r else "")
                            + f", {r['not_encoded_fps']:.1f} taken and not encoded, "
                            f"{r['host_cpu_ms_per_encoded']:.1f} ms of processor each" if "encoded_fps" in r else "")
                         if name == "ours" else ""))
        stages = results["ours"].get("stages")
        if stages:
            print(f"ours, {size[0]}x{size[1]}, ms by stage (p50 / p95): "
                  + ", ".join(f"{stage} {f['p50_ms']:.1f} / {f['p95_ms']:.1f}" for stage, f in stages.items()))
        if profile:
            results["ours"]["profile"] = host_profile.report(profile)
        if out_path:
            with open(out_path, "w") as f:
                json.dump(results, f)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        end(player)
        end(host_xvfb)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
