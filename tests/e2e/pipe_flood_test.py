"""Floods of the status pipe by another local user, against `remote run
--system` run from an installed copy as the service runs it (its log in
remote.log, its update checks against a stand-in server that counts them).

The owner is a user with a login session; the attacker is `nobody`, made
with setpriv, with or without a session of its own: connecting and closing
in a tight loop, or writing commands as fast as the pipe takes them. For each flood of the
table, while four attacking processes run, the owner asks for the status
ten times (as `remote status` does: connect, the first line), pauses and
resumes; the measured outcome is the owner's waits, the service's CPU time
and memory, the growth of its log and the update checks it made.

Run as root. Usage: pipe_flood_test.py TOLVEXAN [SECONDS]
(SECONDS: how long each flood is measured, 3 by default.)"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (UNDER_TSAN, JsonStandIn, cpu_seconds, place, rss_mb, serve_stand_in,  # noqa: E402
                         write_service_settings)

OWNER = 65533  # a user with a login session
NOBODY = 65534
ATTACKERS = 4

# The owner's side: one process as the owner that, for each line on its
# input, connects afresh and answers a line of JSON on its output.
#   query          the first status line, and how long it took
#   pause|resume   sends it and waits for the state that follows
OWNER_SCRIPT = r"""
import json, socket, sys, time
path = sys.argv[1]
def first_lines(s, deadline):
    buf = b""
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(4096)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield json.loads(line)
for ask in sys.stdin:
    ask = ask.strip()
    start = time.monotonic()
    deadline = start + (2.0 if ask == "query" else 20.0)
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(max(0.01, deadline - time.monotonic()))
    state = None
    try:
        s.connect(path)
        for status in first_lines(s, deadline):
            if ask == "query":
                state = status["state"]
                break
            if state is None:
                s.sendall(json.dumps({"cmd": ask}).encode() + b"\n")
            state = status["state"]
            if (state == "paused") == (ask == "pause"):
                break
            state = state or "?"
    except OSError as e:
        state = None
    s.close()
    done = (state is not None) and (ask == "query" or (state == "paused") == (ask == "pause"))
    print(json.dumps({"ok": done, "ms": (time.monotonic() - start) * 1000, "state": state}), flush=True)
"""

# An attacker: "churn" connects and closes in a tight loop; "lines:CMD"
# keeps one connection and writes CMD lines as fast as the pipe takes them.
ATTACK_SCRIPT = r"""
import json, socket, sys
path, how = sys.argv[1], sys.argv[2]
if how == "churn":
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
        except OSError:
            pass
        s.close()
cmd = how.split(":", 1)[1]
flood = (json.dumps({"cmd": cmd}) + "\n").encode() * 4000
while True:
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        while True:
            s.sendall(flood)
    except OSError:
        pass
    s.close()
"""

# The floods: the attacker's session, what it does, and the limits of the
# outcome (wide: the figures of a fault are far beyond them).
CASES = [
    # name             session  attack
    ("refused churn", False, "churn"),
    ("command flood", True, "lines:check_updates"),
    ("log flood", True, "lines:resume"),
    ("session churn", True, "churn"),  # last: the churning uid is shut out for a while
]
LIMITS = {
    "owner_query_s": 2.0,     # each of ten queries answered within (as `remote status` waits 0.5 s)
    "owner_pause_s": 10.0,    # the owner's pause and resume take effect within
    "cpu_per_s": 0.5,         # the service's CPU seconds per second of flood
    "log_bytes_per_s": 20000, # remote.log and the output together
    "update_checks": 1,       # asked of the server during the flood
    "rss_growth_mb": 64,
}


def as_user(uid, argv):
    return ["setpriv", f"--reuid={uid}", "--regid=nogroup", "--clear-groups"] + argv


class Counter(JsonStandIn):
    """The stand-in server: no update (404, counted) and no service (503)."""
    checks = 0
    lock = threading.Lock()

    def answer(self):
        if self.path.startswith("/api/updates/"):
            with Counter.lock:
                Counter.checks += 1
            return 404, b'{"error":"not here"}'
        return 503, b'{"error":"not here"}'


class Owner:
    def __init__(self, pipe_path):
        self.proc = subprocess.Popen(as_user(OWNER, ["/usr/bin/python3", "-c", OWNER_SCRIPT, pipe_path]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait()


def measure(child, owner, logs, seconds):
    """The owner's waits and the service's costs while a flood goes on."""
    cpu0, rss0, checks0 = cpu_seconds(child.pid), rss_mb(child.pid), Counter.checks
    size0 = sum(os.path.getsize(p) for p in logs if os.path.exists(p))
    t0 = time.monotonic()
    queries = []
    for i in range(10):
        queries.append(owner.ask("query"))
        next_at = t0 + (i + 1) * seconds / 12
        time.sleep(max(0.0, next_at - time.monotonic()))
    pause = owner.ask("pause")
    resume = owner.ask("resume")
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    elapsed = time.monotonic() - t0
    size1 = sum(os.path.getsize(p) for p in logs if os.path.exists(p))
    return {
        "answered": sum(1 for q in queries if q["ok"]),
        "query_max_ms": max([q["ms"] for q in queries if q["ok"]], default=None),
        "pause_ms": pause["ms"] if pause["ok"] else None,
        "resume_ms": resume["ms"] if resume["ok"] else None,
        "cpu_per_s": (cpu_seconds(child.pid) - cpu0) / elapsed,
        "rss_growth_mb": rss_mb(child.pid) - rss0,
        "log_bytes_per_s": (size1 - size0) / elapsed,
        "update_checks": Counter.checks - checks0,
    }


# Under ThreadSanitizer the service takes several times its CPU time and
# memory whatever it does: those two limits say nothing there.
NOT_UNDER_TSAN = ("cpu_per_s", "rss_growth_mb")


def verdict(m):
    faults = []
    if m["answered"] < 10:
        faults.append(f"the owner's queries: {m['answered']} of 10 answered within {LIMITS['owner_query_s']} s")
    for what in ("pause_ms", "resume_ms"):
        if m[what] is None:
            faults.append(f"the owner's {what[:-3]} did not take effect")
        elif m[what] > LIMITS["owner_pause_s"] * 1000:
            faults.append(f"the owner's {what[:-3]} took {m[what]:.0f} ms")
    for what in ("cpu_per_s", "log_bytes_per_s", "update_checks", "rss_growth_mb"):
        if UNDER_TSAN and what in NOT_UNDER_TSAN:
            continue
        if m[what] > LIMITS[what]:
            faults.append(f"{what} {m[what]:.3g} above {LIMITS[what]}")
    return faults


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root to act as other users")
        sys.exit(0)
    program = os.path.abspath(sys.argv[1])
    if UNDER_TSAN:
        print("under ThreadSanitizer: the limits of CPU time and memory are not judged")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    root = tempfile.mkdtemp(prefix="tvx-flood-")
    os.chmod(root, 0o755)  # the pipe's folder is reached through it
    install = os.path.join(root, "install")
    os.makedirs(install)
    for twin in ("tolvexanw", "tolvexan"):
        place(program, os.path.join(install, twin))
    data = os.path.join(root, "ProgramData", "tolvexan")
    os.makedirs(data)
    sessions = os.path.join(root, "sessions", "users")
    os.makedirs(os.path.join(sessions, str(OWNER)))
    pipe_path = os.path.join(root, "pipe", "tolvexan-remote")

    httpd = serve_stand_in(Counter)
    write_service_settings(data, httpd)
    env = dict(os.environ, TOLVEXAN_SYSTEM_ROOT=root, TOLVEXAN_ICE_ADDRESSES="127.0.0.1",
               TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record")
    for name in ("ProgramData", "ProgramFiles", "ProgramW6432", "TOLVEXAN_LOG"):
        env.pop(name, None)
    log_file = os.path.join(data, "remote.log")
    out_file = os.path.join(root, "output")
    logs = [log_file, out_file]
    with open(out_file, "w") as out:
        child = subprocess.Popen([os.path.join(install, "tolvexanw"), "remote", "run", "--system", "--no-banner",
                                  "--log-file", log_file], env=env, stdout=out, stderr=subprocess.STDOUT)
    owner = None
    attackers = []
    failed = []
    try:
        owner = Owner(pipe_path)
        deadline = time.monotonic() + 60
        while not owner.ask("query")["ok"]:
            if child.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"FAIL: the status pipe never answered the owner (exit {child.poll()})")
            time.sleep(0.1)
        print(f"{'flood':<15} {'answered':>8} {'query ms':>9} {'pause ms':>9} {'resume ms':>9} {'cpu/s':>6} "
              f"{'rss +MB':>7} {'log B/s':>9} {'checks':>6}")
        for name, session, attack in CASES:
            home = os.path.join(sessions, str(NOBODY))
            if session:
                os.makedirs(home, exist_ok=True)
            elif os.path.exists(home):
                os.rmdir(home)
            attackers = [subprocess.Popen(as_user(NOBODY, ["/usr/bin/python3", "-c", ATTACK_SCRIPT, pipe_path,
                                                           attack]), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL) for _ in range(ATTACKERS)]
            time.sleep(0.5)  # the flood under way before it is measured
            m = measure(child, owner, logs, seconds)
            for a in attackers:
                a.kill()
            for a in attackers:
                a.wait()
            attackers = []
            shown = {k: "-" if m[k] is None else str(round(m[k])) for k in ("query_max_ms", "pause_ms", "resume_ms")}
            print(f"{name:<15} {m['answered']:>8} {shown['query_max_ms']:>9} {shown['pause_ms']:>9} "
                  f"{shown['resume_ms']:>9} {m['cpu_per_s']:>6.2f} "
                  f"{m['rss_growth_mb']:>7.1f} {m['log_bytes_per_s']:>9.0f} {m['update_checks']:>6}", flush=True)
            failed += [f"{name}: {f}" for f in verdict(m)]
            if child.poll() is not None:
                failed.append(f"{name}: the service's copy ended with {child.returncode}")
                break
    finally:
        for a in attackers:
            a.kill()
            a.wait()
        if owner:
            owner.close()
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        httpd.shutdown()
    if failed:
        print("FAIL:\n  " + "\n  ".join(failed))
        with open(out_file) as f:
            print(f.read()[-3000:])
        sys.exit(1)
    shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
