"""Floods from the network against tolvexan-server, one fresh server a case:
connections that are held open and send nothing or half a request,
downloads that are never read, and support codes and links asked for as
fast as the server answers, from one address and from many. During each
flood a fresh client (an address of its own) asks for the front page; the
table gives its wait and the server's CPU time, memory and descriptors.

What is checked counts work: the server's CPU seconds while it holds idle
connections, its "accept:" log lines, the descriptors it still holds, the
answers to the requests of a flood (and whether a fresh address still gets
its code or link), the signalling sockets one address holds and whether a
new computer still gets one, and the bytes the server read of a flood of
frames against its reading budget. The fresh client's wait has a wide
limit; memory is shown, not checked (a sanitizer build keeps freed memory).
The CPU column is the server's CPU time while the flood lasts; for the idle
connections, in two seconds of holding them once the fresh client is
answered.

The host's rows: a helper that the person let in floods the control
channel of `tolvexan share` with displays it has not got: aiortc, then our
own peer at aiortc's rate and as fast as the host takes it (aiortc cannot
outrun one core of Python). The column is the host's answer to a real
request meanwhile (the median; the count answered and the spread are
shown), and the host's CPU, memory and log lines are given with it. What
is checked: the warnings it caused are told, and summed up, and the
connection holds.

Usage: flood_test.py TOLVEXAN_SERVER [TOLVEXAN [RTC_PEER]]"""

import base64
import fcntl
import json
import os
import resource
import select
import struct
import termios
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from e2e_support import Deadline, cpu_seconds, rss_mb, sign_in_app  # noqa: E402

SERVER = sys.argv[1] if len(sys.argv) > 1 else "tolvexan-server"
PROGRAM = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
RTC_PEER = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None  # our own peer, as a helper that floods
HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop", "aiortc_helper.py")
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


def statuses(port, path, count, sources, bodies=None):
    """Sends `count` POSTs of `path`, pipelined over one connection per
    source address in turn; answers {status: how many}; the bodies of the
    200 answers go to `bodies` when given."""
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
                    if bodies is not None and status == 200:
                        bodies.append(pending[i][head_end + 4:head_end + 4 + length])
                    pending[i] = pending[i][head_end + 4 + length:]
                    got += 1
    for s in conns:
        s.close()
    return counts


def addresses(n):
    return [f"127.0.0.{10 + i}" for i in range(n)]


def ws_open(port, source, path, token):
    """A WebSocket of `path` with the bearer `token`: the socket once it is
    upgraded, or None when it is refused."""
    try:
        s = connect(port, source)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: flood\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Authorization: Bearer {token}\r\n\r\n").encode())
        s.settimeout(10)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                s.close()
                return None
            got += chunk
        if not got.startswith(b"HTTP/1.1 101"):
            s.close()
            return None
        s.settimeout(None)
        return s
    except OSError:
        return None


def ws_frame(text):
    """A masked text frame (a zero mask leaves the payload as it is)."""
    payload = text.encode()
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 1 << 16:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def host_tickets(port, count, sources):
    """Host tickets of `count` support codes asked for from `sources`."""
    bodies = []
    statuses(port, "/api/support/codes", count, sources, bodies)
    return [json.loads(b)["ticket"] for b in bodies]


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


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


HOSTS_FROM = "127.0.0.2"  # where the held host sockets come from
NEW_HOST = "127.0.0.98"  # a computer that comes while they are held


def held_host_sockets(server, results):
    """Host sockets from one address, as many as the descriptors allow (a
    support code each, asked for from many addresses): a fresh client is
    answered, and a new computer still gets its socket."""
    tickets = host_tickets(server.port, 1000, addresses(12))
    held = [ws for ws in (ws_open(server.port, HOSTS_FROM, "/ws/host", t) for t in tickets[:-1]) if ws]
    cpu0 = server.cpu()
    wait = fresh_wait(server.port)
    newcomer = ws_open(server.port, NEW_HOST, "/ws/host", tickets[-1])
    cpu = server.cpu() - cpu0
    results["answers"] = f"{len(held)} of {len(tickets) - 1} held, the new host {'in' if newcomer else 'refused'}"
    failed = []
    if newcomer is None:
        failed.append("the new host got no signalling socket")
    if len(held) > PER_ADDRESS:
        failed.append(f"one address holds {len(held)} connections (at most {PER_ADDRESS})")
    for s in held + [newcomer]:
        if s:
            s.close()
    return wait, cpu, failed


FRAME = ws_frame(json.dumps({"type": "candidate", "session": "s_none",
                             "candidate": {"candidate": "a" * (250 << 10)}}))
READ_RATE, READ_BURST = 16 << 10, 64 << 10  # what the server reads of a signalling socket (its defaults)


def server_unread(port):
    """Bytes that the server's established connections have received and
    it has not read yet."""
    total = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                total += int(fields[4].split(":")[1], 16)
    return total


def unsent(sock):
    """Bytes that a client socket has not had taken by the other side."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def frame_flood(connections, seconds=3.0):
    """`connections` host sockets (from two addresses) send valid 250 KiB
    frames as fast as the server takes them; a fresh client's median wait
    over the flood, the server's CPU in its second part, and what the server
    read of the sockets (sent, less what waits in the sockets of both
    sides), which its budget bounds."""
    def run(server, results):
        tickets = host_tickets(server.port, connections, addresses(connections // 64 + 1))
        opened = time.monotonic()
        socks = [ws_open(server.port, ("127.0.0.2", "127.0.0.3")[i % 2], "/ws/host", t)
                 for i, t in enumerate(tickets)]
        socks = [s for s in socks if s]
        for s in socks:
            s.setblocking(False)
        stop = threading.Event()
        sent = [0]

        def pump():
            offsets = {s.fileno(): 0 for s in socks}
            by_fd = {s.fileno(): s for s in socks}
            poll = select.poll()
            for fd in offsets:
                poll.register(fd, select.POLLOUT)
            while not stop.is_set() and offsets:
                for fd, _ in poll.poll(100):
                    s = by_fd[fd]
                    try:
                        n = s.send(FRAME[offsets[fd]:offsets[fd] + (1 << 18)])
                    except BlockingIOError:
                        continue
                    except OSError:
                        offsets.pop(fd)
                        poll.unregister(fd)
                        continue
                    sent[0] += n
                    offsets[fd] = (offsets[fd] + n) % len(FRAME)

        pumping = threading.Thread(target=pump, daemon=True)
        pumping.start()
        waits = []
        start = time.monotonic()
        cpu0 = t0 = None
        while time.monotonic() - start < seconds or cpu0 is None:
            if cpu0 is None and time.monotonic() - start >= seconds / 3:
                cpu0, t0 = server.cpu(), time.monotonic()
            waits.append(fresh_wait(server.port))
            time.sleep(0.05)
        cpu = server.cpu() - cpu0
        share = cpu / (time.monotonic() - t0)
        stop.set()
        pumping.join()
        read = sent[0] - sum(unsent(s) for s in socks) - server_unread(server.port)
        most = len(socks) * (READ_BURST + READ_RATE * (time.monotonic() - opened + 2))
        for s in socks:
            s.close()
        results["answers"] = (f"{len(socks)} sockets, {sent[0] >> 20} MiB sent, {read >> 20} MiB read (budget "
                              f"{most / (1 << 20):.1f}), {len(waits)} fresh waits, the server on "
                              f"{share * 100:.0f}% of a core")
        failed = []
        if any(w is None for w in waits):
            failed.append(f"{sum(w is None for w in waits)} of {len(waits)} fresh clients got nothing")
        if read > most:
            failed.append(f"the server read {read} bytes of the frames, past the {most:.0f} of its budget")
        return median(waits), cpu, failed

    return run


def fresh_address_served(path):
    """After a flood of `path` from a few addresses, a fresh one still gets
    its code or link."""
    def check(counts, _):
        got = statuses(PORT[0], path, 1, [FRESH])
        if got.get(200) != 1:
            return [f"{counts} from the flood, and the fresh address got {got}"]
        return []

    return check


class Output:
    """A process's output as it comes, for waiting on a text in it."""

    def __init__(self, stream):
        self.data = b""
        self.lock = threading.Condition()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                self.data += chunk
                self.lock.notify_all()

    def wait_for(self, text, timeout=30.0):
        with self.lock:
            return self.lock.wait_for(lambda: text in self.data, timeout)


def answered_in(answers):
    if not answers:
        return ""
    ordered = sorted(answers)
    return f" in {median(answers):.0f} ms (p95 {ordered[int(0.95 * (len(ordered) - 1))]:.0f}, most {ordered[-1]:.0f})"


def hostile_helper(peer=None, rate=None, seconds=float(os.environ.get("TOLVEXAN_HELPER_SECONDS", "4"))):
    """`tolvexan share` lets a helper on aiortc (or on our own peer) in,
    which then asks for a display the host has not got as fast as the
    channel takes it (ours: or `rate` a second), and every 200 ms for the
    one it shows."""
    def run(server, results):
        url = f"http://127.0.0.1:{server.port}"
        work = tempfile.mkdtemp(prefix="tvx-helper-")
        token = sign_in_app(url, work)["token"]
        env = dict(os.environ, TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record",
                   TOLVEXAN_ICE_ADDRESSES="127.0.0.1", TOLVEXAN_NAME="Test PC", TOLVEXAN_CONFIG_DIR=work)
        share = subprocess.Popen([PROGRAM, "--server", url, "share"], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Output(share.stdout), Output(share.stderr)
        helper = None
        try:
            if not out.wait_for(b"(Ctrl+C to stop)"):
                return None, 0, [f"share printed no code: {out.data[-500:]} {err.data[-500:]}"]
            code = out.data.split(b"Your code:  ", 1)[1].split(b"\n", 1)[0].replace(b" ", b"").decode()
            helper = subprocess.Popen(["/usr/bin/python3", HELPER, url, token, code, str(seconds)]
                                      + (["--peer", peer] if peer else []) + ([str(rate)] if rate else []),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            said = Output(helper.stdout)
            helper_err = Output(helper.stderr)
            if not said.wait_for(b'"joined"') or not out.wait_for(b"Allow? [y/N] "):
                return None, 0, [f"the helper was not asked for: {said.data} {helper_err.data[-1000:]}"]
            # What is logged from here on: ours floods the moment the host
            # has named its displays.
            log0 = len(err.data)
            share.stdin.write(b"y\n")
            share.stdin.flush()
            if not said.wait_for(b'"open"'):
                return None, 0, [f"the channel did not open: {said.data} {helper_err.data[-1000:]}"]
            cpu0 = cpu_seconds(share.pid)
            if not said.wait_for(b'"result"', seconds + 60):
                return None, 0, [f"the helper did not end: {said.data} {helper_err.data[-1000:]}"]
            cpu = cpu_seconds(share.pid) - cpu0
            logged = err.data[log0:]
            rss = rss_mb(share.pid)
        finally:
            for p in (helper, share):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()
        result = [json.loads(line) for line in said.data.splitlines() if b'"result"' in line][0]
        answers = result.get("answers", [])
        switching = logged.count(b"switching to display")
        lines = logged.count(b"\n")
        results["answers"] = (f"host: {result.get('sent', 0)} asked, {len(answers)} of {result.get('probes', 0)} "
                              f"probes answered{answered_in(answers)}, CPU {cpu:.2f} s, RSS {rss:.0f} MB, {len(logged) >> 10} KiB and "
                              f"{lines} lines logged ({switching} on switching), "
                              f"state {result.get('state')}")
        failed = []
        if "error" in result:
            failed.append(result["error"])
        if result.get("state") != "connected":
            failed.append(f"the connection ended {result.get('state')}: {out.data[-300:]}")
        # The answers' times are shown: how soon the host gets to a request
        # behind the flood depends on the machine (a sanitizer build on a
        # busy one reads the channel slower than aiortc fills it).
        # Summed up once per 10 s: the first, and at most one more report.
        if switching == 0:
            failed.append("the refused switches were never told")
        if switching > 2:
            failed.append(f"{switching} lines on switching displays in {seconds:.0f} s")
        return (median(answers) / 1000 if answers else None), cpu, failed

    return run


def make_flood(path, sources, count, check):
    def run(server, results):
        PORT[0] = server.port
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


PORT = [0]  # the server of the flood that runs
AIORTC_RATE = 6500  # about what aiortc sends a second at most
PER_ADDRESS = 256  # connections one address may hold (the default)
FEW = 5  # addresses, each asking for more than may wait from one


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
    (f"{OVER_CAP} codes from {FEW} addresses", CAP, None,
     make_flood("/api/support/codes", addresses(FEW), OVER_CAP, fresh_address_served("/api/support/codes"))),
    (f"{OVER_CAP} links from {FEW} addresses", CAP, None,
     make_flood("/api/devices/link", addresses(FEW), OVER_CAP, fresh_address_served("/api/devices/link"))),
    (f"{OVER_CAP} sign-ins from {FEW} addresses", CAP, None,
     make_flood("/api/apps/link", addresses(FEW), OVER_CAP, fresh_address_served("/api/apps/link"))),
    ("host sockets from one address, 1024 descriptors", [], 1024, held_host_sockets),
    ("250 KiB frames on 4 host sockets", [], None, frame_flood(4)),
    ("250 KiB frames on 256 host sockets", [], None, frame_flood(256)),
] + ([("select_display flood from aiortc (host)", [], None, hostile_helper())] if PROGRAM else []) \
  + ([(f"select_display flood, ours at {AIORTC_RATE}/s (host)", [], None, hostile_helper(RTC_PEER, AIORTC_RATE)),
      ("select_display flood, ours at full speed (host)", [], None, hostile_helper(RTC_PEER))]
     if PROGRAM and RTC_PEER else [])


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    updates = tempfile.mkdtemp(prefix="tvx-flood-")
    with open(os.path.join(updates, "big.bin"), "wb") as f:
        f.truncate(20 * 1024 * 1024)
    print(f"{'case':46} {'fresh client':>12} {'CPU s':>6} {'RSS MB':>7} {'fds':>5} {'log lines':>9}  answers")
    failures = []
    # TOLVEXAN_FLOODS=TEXT runs only the cases whose name holds TEXT.
    cases = [c for c in CASES if os.environ.get("TOLVEXAN_FLOODS", "") in c[0]]
    for name, args, nofile, flood in cases:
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
    print(f"{len(cases) - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
