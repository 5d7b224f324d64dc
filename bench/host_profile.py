#!/usr/bin/python3
"""Where the sharing host's processor time goes: samples a running process
with perf (software clock events with DWARF call chains, which a build
without frame pointers still unwinds) and splits the time by the work it
was doing: capture (the shared-memory grab, the copies of the picture, the
damage and the pointer), the BGRA to I420 conversion, scaling, encoding,
packetising, SRTP, pacing and sending, the threads' waiting and waking, and
allocation. Each sample goes to the first frame of its call chain, from the
innermost outwards, that one of the rules below names; what none names is
listed by thread and innermost function, so that a rule can be added.

desktop_glass_to_glass.py --profile DIR runs this over its own session;
by hand:
  host_profile.py record PID SECONDS DIR   samples PID and prints the split
  host_profile.py split DIR                prints the split of DIR's samples"""

import json
import os
import re
import signal
import subprocess
import sys
import time
from collections import defaultdict

FREQUENCY = 250  # samples a second of each busy thread
STACK_BYTES = 16384  # of each thread's stack copied per sample for the unwinding

# (part, pattern on the function's name, pattern on the library's name);
# the first rule that names a frame takes the sample.
RULES = [
    ("conversion BGRA to I420", r"convert_bgra_to_i420|rows_avx2|rows_sse2|convert_rows_scalar|convert_with", None),
    ("scaling", r"FrameScaler|scale_frame|scale_rows|scaler_kernels|kernels::", None),
    ("encoding (OpenH264)", r"^Wels|WelsEnc|WelsVP|WelsCommon|CWelsH264SVCEncoder|EncodeFrame", r"openh264"),
    ("capture: pointer drawn in", r"draw_pointer_shape|PointerState::update|ScreenGrabber::cursor|XFixesGetCursorImage",
     None),
    ("capture: copy out of the shared image", r"ScreenGrabber::Impl::copy_out|ScreenGrabber::copy_picture", None),
    ("capture: copy to an even frame", r"copy_bgra_even", None),
    ("capture: copy for the pointer", r"::compose$|::compose\(|CapturedFrame::CapturedFrame", None),
    ("capture: shared-memory grab", r"XShmGetImage|XGetImage|ScreenGrabber::grab|ScreenGrabber::refresh", None),
    ("capture: damage and change", r"take_damage|wait_for_change|ScreenWatcher|XDamage|XFixes|read_events", None),
    ("packetising", r"H264Packetizer|write_sample|write_local_rtp|media_send_rtp", None),
    ("SRTP encryption", r"protect_rtp|protect_rtcp|SrtpSession|srtp_|aes_|gcm_|_gcm|EVP_|CRYPTO_", r"libcrypto"),
    ("pacing and sending", r"LinkShaper|release_shaped|send_to_network|IceTransport|udp_|ip_finish|inet_sendmsg|"
                           r"sendto|net_rx_action|__dev_queue_xmit|loopback_xmit", None),
    ("RTP/RTCP interceptors", r"InterceptorChain|interceptors::|Interceptor|rtcp::|NackResponder|SenderReport|"
                              r"CongestionController|TwccReceiver|ReceiverReport|on_chain_timer|arm_chain_timer", None),
    ("frame slot and channels", r"FrameSlot::|BoundedSender|Receiver<|channel", None),
    ("waiting and waking", r"futex|schedule|__x64_sys_poll|do_sys_poll|do_poll|epoll|nanosleep|hrtimer|"
                           r"pthread_cond|try_to_wake_up|finish_task_switch|__switch_to|ttwu|select_task_rq|"
                           r"enqueue_task|dequeue_task|syscall_exit_to_user_mode|exit_to_user_mode", None),
    ("allocation and page faults", r"malloc|^free|_int_free|_int_malloc|cfree|mmap|munmap|page_fault|clear_page|"
                                   r"do_anonymous_page|handle_mm_fault|operator new|operator delete|"
                                   r"zap_pte_range|free_pages|release_pages|__memset", None),
]
# Asked only when no rule above names any frame of the sample.
FALLBACK = [
    ("X client (xcb, Xlib)", None, r"libxcb|libX11|libXext"),
]


def compiled(rules):
    return [(part, re.compile(sym) if sym else None, re.compile(dso) if dso else None) for part, sym, dso in rules]


COMPILED = compiled(RULES)
COMPILED_FALLBACK = compiled(FALLBACK)


# Kernel frames of an interrupt or a preemption that struck running code: the
# time goes to the code that was running.
INTERRUPTED = re.compile(r"^asm_sysvec|^asm_common_interrupt|^irqentry_exit|^sysvec_")


def part_of(frames):
    if any(INTERRUPTED.search(sym) for sym, dso in frames if "kernel" in dso):
        frames = [(sym, dso) for sym, dso in frames if "kernel" not in dso]
    for rules in (COMPILED, COMPILED_FALLBACK):
        for sym, dso in frames:
            for part, sym_re, dso_re in rules:
                if (sym_re and sym_re.search(sym)) or (dso_re and dso_re.search(dso)):
                    return part
    return None


def samples(perf_data):
    """(thread name, period in ns, [(function, library)] innermost first) of each sample."""
    out = subprocess.run(["perf", "script", "-i", perf_data, "-F", "comm,tid,period,ip,sym,dso"],
                         capture_output=True, text=True, check=True).stdout
    head = None
    frames = []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if head:
                yield head[0], head[1], frames
            head, frames = None, []
            continue
        if not line[0].isspace():
            fields = line.split()
            period = int(fields[-1]) if fields[-1].isdigit() else 0
            head = (fields[0], period)
            continue
        m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
        if m:
            frames.append((m[1], m[2]))


def split(folder):
    """The split of folder's perf.data: {part: share of one processor}, and the
    unnamed samples' thread and innermost function shares."""
    with open(os.path.join(folder, "window.json")) as f:
        window = json.load(f)["seconds"]
    parts = defaultdict(float)
    unnamed = defaultdict(float)
    threads = defaultdict(float)
    for comm, period, frames in samples(os.path.join(folder, "perf.data")):
        share = period / 1e9 / window
        threads[comm] += share
        part = part_of(frames)
        if part is None:
            leaf = frames[0][0] if frames else "?"
            part = f"other ({comm})"
            unnamed[f"{comm}: {leaf[:90]}"] += share
        parts[part] += share
    return dict(parts), dict(unnamed), dict(threads)


def task_clock(folder):
    """task-clock and the like from perf stat's file: {event: value}."""
    path = os.path.join(folder, "stat.csv")
    values = {}
    if not os.path.exists(path):
        return values
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].replace(".", "", 1).isdigit():
                values[fields[2]] = float(fields[0])
    return values


class Recording:
    """perf record and perf stat on process `pid` until stop()."""

    def __init__(self, pid, folder):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.record = subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(FREQUENCY), "--call-graph", f"dwarf,{STACK_BYTES}",
             "-p", str(pid), "-o", os.path.join(folder, "perf.data")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.stat = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", "task-clock,context-switches,cpu-migrations,page-faults",
             "-p", str(pid), "-o", os.path.join(folder, "stat.csv")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.started = time.monotonic()

    def stop(self):
        seconds = time.monotonic() - self.started
        for proc in (self.record, self.stat):
            proc.send_signal(signal.SIGINT)
        for proc in (self.record, self.stat):
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with open(os.path.join(self.folder, "window.json"), "w") as f:
            json.dump({"seconds": seconds}, f)
        return seconds


def report(folder, out=sys.stdout):
    parts, unnamed, threads = split(folder)
    stat = task_clock(folder)
    with open(os.path.join(folder, "window.json")) as f:
        window = json.load(f)["seconds"]
    total = sum(parts.values())
    print(f"host profile over {window:.1f} s: {total * 100:.1f}% of a processor in the samples", file=out)
    if "task-clock" in stat:
        print(f"  perf stat: task-clock {stat['task-clock'] / 1000:.2f} s = {stat['task-clock'] / 1000 / window * 100:.1f}%"
              f" of a processor; context switches {stat.get('context-switches', 0) / window:.0f}/s, page faults "
              f"{stat.get('page-faults', 0) / window:.0f}/s", file=out)
    for part, share in sorted(parts.items(), key=lambda kv: -kv[1]):
        print(f"  {share * 100:6.1f}%  {part}", file=out)
    print("  by thread:", ", ".join(f"{t} {s * 100:.1f}%" for t, s in sorted(threads.items(), key=lambda kv: -kv[1])),
          file=out)
    top = sorted(unnamed.items(), key=lambda kv: -kv[1])[:12]
    if top:
        print("  the largest samples no rule names:", file=out)
        for name, share in top:
            print(f"    {share * 100:5.1f}%  {name}", file=out)
    summary = {"window_s": window, "parts": parts, "threads": threads, "stat": stat}
    with open(os.path.join(folder, "split.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return summary


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "record":
        rec = Recording(int(args[1]), args[3])
        time.sleep(float(args[2]))
        rec.stop()
        report(args[3])
    elif len(args) == 2 and args[0] == "split":
        report(args[1])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
