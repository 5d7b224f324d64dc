#!/usr/bin/python3
"""The figures that matter from one run of scripts/bench, each beside its
goal and, where the same run measured a reference, as a ratio to it. A
figure that misses its goal is marked "MISSED"; one that the run did not
produce (a benchmark failed or was filtered out) is marked "no figure".
A benchmark that ran and gave no figure (it stopped with an error, or its
file cannot be read) is named at the end.

Reads the Google Benchmark JSON files (--benchmark_out) and the
glass-to-glass JSON that scripts/bench writes into one folder.

Usage: summary.py FOLDER
       summary.py --no-figure FILE.json   names what in that benchmark's file gave
                                          no figure; exit status 1 if anything did"""

import glob
import json
import os
import re
import sys

_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Results:
    def __init__(self, folder=None, paths=None):
        self.runs = {}  # benchmark name -> its JSON record
        self.context = {}  # what the benchmark binaries said of themselves
        self.failures = []  # "binary: benchmark: why" for each that gave no figure
        if paths is None:
            paths = sorted(glob.glob(os.path.join(folder, "bench_*.json")))
        for path in paths:
            binary = os.path.basename(path)[: -len(".json")]
            try:
                with open(path) as f:
                    data = json.load(f)
                runs = data.get("benchmarks", [])
                self.context.update(data.get("context", {}))
            except (OSError, ValueError, AttributeError) as e:
                self.failures.append(f"{binary}: its results cannot be read ({e})")
                continue
            for run in runs:
                if run.get("error_occurred"):
                    self.failures.append(f"{binary}: {run.get('name', '?')}: {run.get('error_message', 'an error')}")
                    continue
                if run.get("run_type", "iteration") != "iteration":
                    continue
                self.runs[run["name"]] = run
        # The glass-to-glass runs of scripts/bench, by file name.
        self.glass = self.glass_1080p = None
        self.desktop = {720: None, 1080: None}
        if folder is None:
            return
        self.glass_1080p = self._json(folder, "viewer_glass_to_glass_1080p.json")
        self.desktop = {h: self._json(folder, f"desktop_glass_to_glass_{h}p.json") for h in (720, 1080)}
        self.glass = self._json(folder, "viewer_glass_to_glass.json")

    @staticmethod
    def _json(folder, name):
        try:
            with open(os.path.join(folder, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def find(self, pattern):
        """The first run whose name matches the regular expression (from its start)."""
        for name, run in self.runs.items():
            if re.match(pattern, name):
                return run
        return None

    def time_ns(self, pattern):
        run = self.find(pattern)
        if run is None:
            return None
        return run["real_time"] * _NS[run.get("time_unit", "ns")]

    def counter(self, pattern, key):
        run = self.find(pattern)
        return None if run is None or key not in run else float(run[key])


def _time(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} us"
    return f"{ns:.0f} ns"


class Row:
    """One line of the table: a figure in ns (or a rate), its goal as the
    largest acceptable value and an optional reference in the same unit."""

    def __init__(self, what, value, goal=None, goal_text="", ref=None, ref_name="", shown=None, ratio_goal=None,
                 least=None, ratio_floor=None):
        self.what = what
        self.value = value
        self.goal = goal
        self.least = least  # the smallest acceptable value, for rates
        self.goal_text = goal_text
        self.ref = ref
        self.ref_name = ref_name
        self.shown = shown or _time
        self.ratio_goal = ratio_goal
        self.ratio_floor = ratio_floor  # a figure where more is better: the least acceptable ratio

    def ratio(self):
        if self.value is None or not self.ref:
            return None
        return self.value / self.ref

    def missed(self):
        if self.value is None:
            return False
        if self.goal is not None and self.value > self.goal:
            return True
        if self.least is not None and self.value < self.least:
            return True
        ratio = self.ratio()
        if self.ratio_floor is not None and ratio is not None and ratio < self.ratio_floor:
            return True
        return self.ratio_goal is not None and ratio is not None and ratio > self.ratio_goal

    def cells(self):
        ratio = self.ratio()
        reference = f"{self.ref_name} {self.shown(self.ref)}" if self.ref_name and self.ref is not None else ""
        if self.value is None:
            mark = "no figure"
        elif self.missed():
            mark = "MISSED"
        else:
            mark = ""
        return [self.what, self.shown(self.value), self.goal_text, reference,
                f"{ratio:.2f}x" if ratio is not None else "", mark]


def _ms(value_ms):
    return None if value_ms is None else value_ms * 1e6


def rows(r):
    out = []

    # BGRA to I420 at 1080p: the kernel the host runs on this processor.
    best = r.context.get("convert_kernel")
    ours = r.time_ns(f"convert_bgra_to_i420/{best}$") if best else None
    label = f"BGRA to I420 1080p ({best})" if best else "BGRA to I420 1080p"
    out.append(Row(label, ours, goal_text="<= 1.3x libyuv", ref=r.time_ns("libyuv_ARGBToI420$"),
                   ref_name="libyuv", ratio_goal=1.3))
    out.append(Row("  the same against a plain copy", ours, ref=r.time_ns("memcpy_bgra$"), ref_name="memcpy"))

    # The capture's scaler, 1080p to the middle rung's width.
    # libyuv's bilinear filter is the closer kin of our triangle filter.
    scale = r.time_ns(r"BM_triangle/1440")
    out.append(Row("scale 1080p to 1440 wide", scale, goal_text="<= 1.3x libyuv bilinear",
                   ref=r.time_ns(r"BM_libyuv_bilinear/1440"), ref_name="libyuv bilinear", ratio_goal=1.3))
    out.append(Row("  the same against libyuv's box filter", scale, ref=r.time_ns(r"BM_libyuv_box/1440"),
                   ref_name="libyuv box"))

    for kind in ("plain", "busy"):
        out.append(Row(f"OpenH264 per frame 1080p, {kind}", r.time_ns(f"openh264_encode/{kind}/step0"),
                       goal=20e6, goal_text="< 20 ms"))

    for w, h in ((1280, 720), (1920, 1080)):
        name = rf"BM_CaptureToDecodedPicture/{w}/{h}/"
        goal = 20e6 if h == 1080 else None
        out.append(Row(f"capture to decoded {h}p p50", _ms(r.counter(name, "p50_ms"))))
        out.append(Row(f"capture to decoded {h}p p95", _ms(r.counter(name, "p95_ms")), goal=goal,
                       goal_text="< 20 ms" if goal else ""))

    # Through the window: the same test pattern, so the capture-to-decoded
    # figures of this run are the reference (what the window adds).
    goals = {720: {"p50": 20e6, "p95": 30e6}, 1080: {"p50": 25e6, "p95": 40e6}}
    for (w, h), glass in (((1280, 720), r.glass or {}), ((1920, 1080), r.glass_1080p or {})):
        for p in ("p50", "p95"):
            goal = goals[h][p]
            out.append(Row(f"glass to glass {h}p {p}", _ms(glass.get(f"{p}_ms")), goal=goal,
                           goal_text=f"< {goal / 1e6:.0f} ms",
                           ref=_ms(r.counter(rf"BM_CaptureToDecodedPicture/{w}/{h}/", f"{p}_ms")),
                           ref_name="decoded"))
        out.append(Row(f"  pictures shown a second, {h}p", glass.get("shown_fps"), shown=_rate))

    # From a real X desktop (a moving picture on the host's Xvfb), beside
    # x11vnc and TigerVNC's viewer on the same desktop in the same run: ours
    # must be quicker at p50 and p95 and show as many pictures.
    for h in (720, 1080):
        desktop = r.desktop[h] or {}
        ours, vnc = desktop.get("ours") or {}, desktop.get("vnc") or {}
        for p in ("p50", "p95"):
            out.append(Row(f"desktop glass to glass {h}p {p}", _ms(ours.get(f"{p}_ms")), goal_text="below VNC",
                           ref=_ms(vnc.get(f"{p}_ms")), ref_name="VNC", ratio_goal=1.0))
        out.append(Row(f"  pictures shown a second, desktop {h}p", ours.get("shown_fps"), goal_text="as many as VNC",
                       ref=vnc.get("shown_fps"), ref_name="VNC", shown=_rate, ratio_floor=1.0))
        # What sharing costs the host: the share of one processor that our
        # host (x11vnc for VNC) took while the pictures were measured.
        goal = 0.6 if h == 1080 else None
        out.append(Row(f"  host's processor, desktop {h}p", ours.get("host_cpu"), goal=goal,
                       goal_text=f"< {goal:.0%} of one" if goal else "", ref=vnc.get("host_cpu"), ref_name="VNC",
                       shown=_share))

    # The viewer window's upload and draw of a new 1080p picture.
    out.append(Row("paint of a new 1080p frame", r.time_ns(r"BM_PaintNewFrame1080p"), goal=7.0e6,
                   goal_text="<= 7.0 ms"))
    # The same with the swap that shows it, and what that swap costs alone
    # at this size, with no picture.
    out.append(Row("  shown, with the swap", r.time_ns(r"BM_ShowNewFrame1080p")))
    out.append(Row("  swap of a cleared 1080p window", r.time_ns(r"BM_SwapClearedWindow1080p")))

    for name, bench in (("pointer move", "PointerMove"), ("key", "Key")):
        for way in ("Encode", "Decode"):
            out.append(Row(f"JSON {name}, {way.lower()}", r.time_ns(f"BM_{way}{bench}$"), goal=1e3,
                           goal_text="< 1 us"))

    for kib, least in ((16, None), (64, 100.0)):
        throughput = r.find(rf"BM_DataChannelThroughput/{kib * 1024}/")
        mb_s = throughput["bytes_per_second"] / 1e6 if throughput and "bytes_per_second" in throughput else None
        out.append(Row(f"data channel throughput, {kib} KiB messages", mb_s, least=least,
                       goal_text=f">= {least:.0f} MB/s" if least else "",
                       shown=lambda v: "-" if v is None else f"{v:.0f} MB/s"))
    out.append(Row("data channel round trip", r.time_ns(r"BM_DataChannelRoundTrip")))
    return out


def _share(v):
    return "-" if v is None else f"{v:.0%}"


def _rate(v):
    return "-" if v is None else f"{v:.1f}/s"


def stages(r):
    """Where the time of each glass-to-glass run goes, through the window
    and from the desktop (ours): the p50 of each stage since the one before."""
    lines = []
    for name, glass in (("720p", r.glass), ("1080p", r.glass_1080p)):
        if glass and glass.get("stages"):
            parts = [f"{stage} {f['p50_ms']:.1f}" for stage, f in glass["stages"].items()]
            lines.append(f"glass to glass {name}, p50 ms by stage: " + ", ".join(parts))
    for h in (720, 1080):
        ours = (r.desktop[h] or {}).get("ours") or {}
        if ours.get("stages"):
            parts = [f"{stage} {f['p50_ms']:.1f}" for stage, f in ours["stages"].items()]
            lines.append(f"desktop glass to glass {h}p, ours, p50 ms by stage: " + ", ".join(parts))
    return "\n".join(lines)


def table(rows_):
    head = ["figure", "value", "goal", "reference", "ratio", ""]
    body = [row.cells() for row in rows_]
    widths = [max(len(line[i]) for line in [head] + body) for i in range(len(head))]
    lines = []
    for line in [head] + body:
        lines.append("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(line)).rstrip())
    return "\n".join(lines)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--no-figure":
        failures = Results(paths=[sys.argv[2]]).failures
        for failure in failures:
            print(f"no figure from {failure}", file=sys.stderr)
        return 1 if failures else 0
    results = Results(sys.argv[1])
    all_rows = rows(results)
    print(table(all_rows))
    where = stages(results)
    if where:
        print(where)
    missed = [row.what.strip() for row in all_rows if row.missed()]
    if missed:
        print(f"missed goals: {', '.join(missed)}")
    for failure in results.failures:
        print(f"no figure from {failure}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
