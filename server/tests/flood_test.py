"""Floods from the network against tolvexan-server, one fresh server a case:
connections that are held open and send nothing or half a request,
downloads that are never read, and support codes and links asked for as
fast as the server answers, from one address and from many. During each
flood a fresh client (an address of its own) asks for the front page; the
table gives its wait and the server's CPU time, memory and descriptors.

What is checked counts work: the server's CPU seconds while it holds idle
connections, its "accept:" log lines, the descriptors it still holds, and
the answers to the requests of a flood. The fresh client's wait has a wide
limit; memory is shown, not checked (a sanitizer build keeps freed memory).
The CPU column is the server's CPU time while the flood lasts; for the idle
connections, in two seconds of holding them once the fresh client is
answered.

Usage: flood_test.py TOLVEXAN_SERVER"""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from e2e_support import Deadline, cpu_seconds, rss_mb  # noqa: E402

SERVER = sys.argv[1] if len(sys.argv) > 1 else "tolvexan-server"
FRESH = "127.0.0.99"  # the fresh client's address, used by no flood
CLIENT_INFO = b'{"name":"FLOOD","os":"Windows","protocol":1}'
WAITING = 1000        # codes and links waiting at once, as the cases set it (--max-waiting)
BURST = 200           # requests one address may make at once, as the cases set it (--rate-burst)
RATE = 50             # and a second after that (the default)


class Server:
    def __init__(self, args=(), nofile=None, updates=None):
        argv = [SERVER, "--listen", "127.0.0.1:0", *args]
        if updates:
            argv += ["--updates", updates]

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        url = self.proc.stdout.readline().decode().strip()
        if not url.startswith("http://"):
            raise RuntimeError(f"the server did not start: {self.proc.stderr.read().decode()[-2000:]}")
        self.port = int(url.rsplit(":", 1)[1])
        self.log_lines = 0
        self.accept_lines = 0
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log_lines += 1
            if b"accept:" in line:
                self.accept_lines += 1

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def rss_mb(self):
        return rss_mb(self.proc.pid)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def connect(port, source="127.0.0.1", rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def fresh_wait(port, limit=10.0):
    """Seconds until the front page comes to a new client, or None."""
    start = time.monotonic()
    try:
        s = connect(port, FRESH)
        s.settimeout(limit)
        s.sendall(b"GET / HTTP/1.1\r\nHost: flood\r\nConnection: close\r\n\r\n")
        got = b""
        while b"tolvexan-server\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return None
            got += chunk
        return time.monotonic() - start
    except OSError:
        return None
    finally:
        s.close()


def statuses(port, path, count, sources):
    """Sends `count` POSTs of `path`, pipelined over one connection per
    source address in turn; answers {status: how many}."""
    request = (f"POST {path} HTTP/1.1\r\nHost: flood\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(CLIENT_INFO)}\r\n\r\n").encode() + CLIENT_INFO
    conns = [connect(port, a) for a in sources]
    pending = [b""] * len(conns)
    counts = {}
    sent = 0
    batch = 50
    while sent < count:
        for i, s in enumerate(conns):
            n = min(batch, count - sent)
            if n <= 0:
                break
            s.sendall(request * n)
            sent += n
            got = 0
            while got < n:
                chunk = s.recv(1 << 16)
                if not chunk:
                    raise RuntimeError("the server closed a flood connection")
                pending[i] += chunk
                while True:
                    head_end = pending[i].find(b"\r\n\r\n")
                    if head_end < 0:
                        break
                    head = pending[i][:head_end].decode("latin-1")
                    length = 0
                    for line in head.split("\r\n")[1:]:
                        name, _, value = line.partition(":")
                        if name.lower() == "content-length":
                            length = int(value)
                    if len(pending[i]) < head_end + 4 + length:
                        break
                    status = int(head.split(" ", 2)[1])
                    counts[status] = counts.get(status, 0) + 1
                    pending[i] = pending[i][head_end + 4 + length:]
                    got += 1
    for s in conns:
        s.close()
    return counts


def addresses(n):
    return [f"127.0.0.{10 + i}" for i in range(n)]


# ---- the cases: each floods a fresh server, measures, and says what failed --


def held_connections(server, _, lower_after_start=False):
    """1100 connections that send nothing, past the descriptor limit."""
    if lower_after_start:
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    held = [connect(server.port) for _ in range(1100)]
    wait = fresh_wait(server.port)
    # Then two seconds of nothing but the held connections.
    cpu0 = server.cpu()
    time.sleep(2.0)
    cpu = server.cpu() - cpu0
    for s in held:
        s.close()
    failed = []
    if cpu > 0.3:
        failed.append(f"{cpu:.2f} s of CPU in 2 s of idle connections")
    if server.accept_lines > 5:
        failed.append(f"{server.accept_lines} accept: lines")
    return wait, cpu, failed


def held_until_released(server, held, base, limit, within=20.0):
    """While the `held` clients hold on, a fresh client's wait, and then the
    wait for the server to let go of the descriptors they took."""
    cpu0 = server.cpu()
    wait = fresh_wait(server.port)
    failed = []
    # The server's work of writing and dropping: a busy machine that gives
    # it less time stretches the wait.
    deadline = Deadline(within, server.proc.pid)
    while server.descriptors() > base + 2:
        if deadline.left() <= 0:
            failed.append(f"{server.descriptors() - base} descriptors still held: {deadline.over('release')} "
                          f"({limit})")
            break
        time.sleep(0.1)
    cpu = server.cpu() - cpu0
    for s in held:
        s.close()
    return wait, cpu, failed


def half_requests(server, _):
    """200 connections that send half a request header and stop."""
    base = server.descriptors()
    held = [connect(server.port) for _ in range(200)]
    for s in held:
        s.sendall(b"GET / HTTP/1.1\r\nHost: fl")
    return held_until_released(server, held, base, "the request time is 1 s")


def unread_downloads(server, _):
    """50 clients ask for a 20 MB file and never read it."""
    base = server.descriptors()
    held = []
    for _ in range(50):
        s = connect(server.port, rcvbuf=4096)
        s.sendall(b"GET /download/big.bin HTTP/1.1\r\nHost: flood\r\n\r\n")
        held.append(s)
    return held_until_released(server, held, base, "the write time-out is 1 s")


def make_flood(path, sources, count, check):
    def run(server, results):
        cpu0 = server.cpu()
        counts = {}
        done = threading.Event()

        def go():
            counts.update(statuses(server.port, path, count, sources))
            done.set()

        start = time.monotonic()
        threading.Thread(target=go, daemon=True).start()
        time.sleep(0.3)
        wait = fresh_wait(server.port)
        if not done.wait(120):
            return wait, server.cpu() - cpu0, ["the flood did not finish"]
        elapsed = time.monotonic() - start
        results["answers"] = " ".join(f"{k}x{v}" for k, v in sorted(counts.items()))
        return wait, server.cpu() - cpu0, check(counts, elapsed)

    return run


def one_address(counts, elapsed):
    most = BURST + RATE * elapsed + 1
    if counts.get(200, 0) > most or counts.get(429, 0) == 0:
        return [f"one address got {counts.get(200, 0)} codes (at most {most:.0f}) and {counts.get(429, 0)} 429s"]
    return []


def capped(counts, _):
    if counts.get(200, 0) != WAITING or counts.get(503, 0) != OVER_CAP - WAITING:
        return [f"{counts} where {WAITING} were to be made and {OVER_CAP - WAITING} refused with 503"]
    return []


# More than may wait at once, from 20 addresses that each stay well within
# their own limit: the cap, not the rate limit, refuses the rest.
OVER_CAP = WAITING * 13 // 10
CAP = ["--max-waiting", str(WAITING)]


# name, the server's options, its descriptor limit at start, the flood
CASES = [
    ("idle connections, 1024 descriptors", [], 1024, held_connections),
    ("idle connections, limit lowered after start", [], None,
     lambda s, r: held_connections(s, r, lower_after_start=True)),
    ("half-sent requests", ["--request-time", "1"], None, half_requests),
    ("unread 20 MB downloads", ["--write-timeout", "1"], None, unread_downloads),
    (f"{BURST * 3 // 2} codes from one address", ["--rate-burst", str(BURST)], None,
     make_flood("/api/support/codes", ["127.0.0.1"], BURST * 3 // 2, one_address)),
    (f"{OVER_CAP} codes from 20 addresses", CAP, None,
     make_flood("/api/support/codes", addresses(20), OVER_CAP, capped)),
    (f"{OVER_CAP} links from 20 addresses", CAP, None,
     make_flood("/api/devices/link", addresses(20), OVER_CAP, capped)),
]


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    updates = tempfile.mkdtemp(prefix="tvx-flood-")
    with open(os.path.join(updates, "big.bin"), "wb") as f:
        f.truncate(20 * 1024 * 1024)
    print(f"{'case':46} {'fresh client':>12} {'CPU s':>6} {'RSS MB':>7} {'fds':>5} {'log lines':>9}  answers")
    failures = []
    for name, args, nofile, flood in CASES:
        results = {}
        try:
            server = Server(args, nofile=nofile, updates=updates)
        except RuntimeError as e:
            failures.append(f"{name}: {e}")
            print(f"{name:46} (did not start)")
            continue
        try:
            rss0 = server.rss_mb()
            wait, cpu, failed = flood(server, results)
            if wait is None:
                failed.append("the fresh client got nothing in 10 s")
            shown = "nothing" if wait is None else f"{wait * 1000:.0f} ms"
            print(f"{name:46} {shown:>12} {cpu:6.2f} {rss0:5.0f}->{server.rss_mb():<4.0f} {server.descriptors():5} "
                  f"{server.log_lines:9}  {results.get('answers', '')}", flush=True)
            failures += [f"{name}: {f}" for f in failed]
        finally:
            server.stop()
    for f in failures:
        print("FAILED", f)
    print(f"{len(CASES) - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
