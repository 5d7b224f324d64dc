"""Support for the end-to-end tests and the benchmarks that run the programs:
real processes on loopback, their output read line by line against
deadlines, programs on pseudo-terminals, the stand-in server's sign-in, the
host's share with the test pattern, and the viewer window read back from
its X server."""

import fcntl
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
import x11_screen  # noqa: E402

EMAIL = "helper@example.org"


# The program was built with ThreadSanitizer (the tsan preset).
UNDER_TSAN = bool(os.environ.get("TOLVEXAN_THREAD_SANITIZER"))


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Process:
    """A child with its standard output and standard error read into queues."""

    def __init__(self, name, argv, env=None, stdin=True):
        self.name = name
        self.argv = argv
        self.lines = queue.Queue()
        self.errors = queue.Queue()
        self.transcript = []
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines, "out"), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors, "err"), daemon=True).start()

    def _pump(self, stream, into, which):
        buffer = b""
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                break
            buffer += chunk
            while True:
                # Prompts end without a line feed; hand them over as they come.
                cut = buffer.find(b"\n")
                if cut < 0:
                    if buffer.endswith(b"[y/N] "):
                        cut = len(buffer) - 1
                    else:
                        break
                line, buffer = buffer[: cut + 1], buffer[cut + 1 :]
                text = line.decode("utf-8", "replace").rstrip("\n")
                self.transcript.append(f"{which}: {text}")
                into.put(text)
        if buffer:
            text = buffer.decode("utf-8", "replace")
            self.transcript.append(f"{which}: {text}")
            into.put(text)
        into.put(None)

    def expect(self, predicate, what, timeout=20.0, stream="out", working=None):
        """Waits for a line that `predicate` answers; its answer. `working`:
        the process whose work the line waits for (see Deadline)."""
        source = self.lines if stream == "out" else self.errors
        deadline = Deadline(timeout, working)
        while True:
            left = deadline.left()
            if left <= 0:
                raise Failure(f"{self.name}: {deadline.over(what)}")
            try:
                line = source.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                source.put(None)
                raise Failure(f"{self.name}: output ended before {what}")
            result = predicate(line)
            if result:
                return result

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def wait_end(self, what, still=15.0, limit=120.0):
        """The exit code once the process ends by itself, `what` (such as "after
        its window closed") naming the wait. It may take as long as it works: a
        sanitized program's exit checks its whole heap for leaks, which a busy
        machine makes slow. It fails once the process, and any that it started,
        took no processor time for `still` seconds, and in any case after
        `limit` seconds (a window that stays open goes on drawing)."""
        used, since = None, time.monotonic()
        end = since + limit
        while True:
            if time.monotonic() > end:
                raise Failure(f"{self.name}: still running {what}, {limit:.0f} s on")
            try:
                return self.proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
            now = tree_cpu_seconds(self.proc.pid)
            if now != used:
                used, since = now, time.monotonic()
            elif time.monotonic() - since > still:
                raise Failure(f"{self.name}: still running {what}, and idle for {still:.0f} s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class EventProcess(Process):
    """A process that prints one JSON event a line."""

    # An event of this name ends the wait for any other with a failure.
    final_event = None

    def event(self, name, timeout=20.0, where=None):
        def match(line):
            try:
                value = json.loads(line)
            except ValueError:
                return None
            if value.get("event") == name and (where is None or where(value)):
                return value
            if self.final_event and value.get("event") == self.final_event and name != self.final_event:
                raise Failure(f"{self.name}: {self.final_event} ({value.get('reason')}) while waiting for {name}")
            return None

        return self.expect(match, f"event {name}", timeout)


class Viewer(EventProcess):
    """`tolvexan connect ... --headless`."""

    final_event = "ended"


def place(src, dst):
    """Puts the program `src` at `dst`: a hard link where the folders share a
    file system (a sanitized build is hundreds of megabytes), else a copy."""
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)
        os.chmod(dst, 0o755)


def at_rest(proc, what, timeout=30.0):
    """Waits until `proc` has taken no processor time for half a second: a
    window waiting for the person, with nothing drawing and nothing under way."""
    def still():
        before = tree_cpu_seconds(proc.proc.pid)
        time.sleep(0.5)
        return tree_cpu_seconds(proc.proc.pid) == before
    wait_for(still, f"{what} at rest", timeout)


def cpu_seconds(pid):
    """The processor time, user and system, that process `pid` has taken."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """The processor time of process `pid` and of its children (the leak
    check of a sanitized program runs in a child of its own)."""
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid or int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def rss_mb(pid):
    """The memory that process `pid` holds, in MB (0 when it says none)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def http(method, url, body=None, token=None, form=False):
    data = None
    headers = {}
    if body is not None:
        if form:
            data = urllib.parse.urlencode(body).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        else:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = f"Bearer {token}"
    request = urllib.request.Request(url, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class JsonStandIn(BaseHTTPRequestHandler):
    """A stand-in server's handler: every request, whatever its method, gets
    what `answer()` gives, (status, JSON body bytes); nothing is logged."""

    def answer(self):
        raise NotImplementedError

    def _reply(self):
        code, body = self.answer()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PATCH = do_DELETE = _reply

    def log_message(self, *args):
        pass


def serve_stand_in(handler):
    """Serves `handler` on a loopback port of its own; the server, running."""
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def write_service_settings(data, httpd):
    """The service's remote.json in folder `data`, for a linked computer
    whose server is the stand-in `httpd`; readable by its owner alone."""
    saved = {"server": f"http://127.0.0.1:{httpd.server_address[1]}", "device": "d-1", "token": "t-1",
             "pin_key": "00" * 32, "name": "office-pc", "owner": "owner@example.org"}
    path = os.path.join(data, "remote.json")
    with open(path, "w") as f:
        json.dump(saved, f)
    os.chmod(path, 0o600)
    return path


def approve_link(server, code, email="helper@example.org", name="Helper"):
    status, body = http("POST", f"{server}/link",
                        {"code": code, "email": email, "name": name, "decision": "approve"}, form=True)
    if status != 200:
        raise Failure(f"approving {code}: {status} {body}")


def sign_in_app(server, config_dir, email="helper@example.org", name="Helper"):
    """Signs an app in on the stand-in server and saves it as the app would."""
    status, body = http("POST", f"{server}/api/apps/link", {"name": "viewer", "os": "linux", "protocol": 1})
    if status != 200:
        raise Failure(f"app link: {status} {body}")
    link = json.loads(body)
    approve_link(server, link["code"], email, name)
    status, body = http("POST", f"{server}/api/devices/link/poll", {"poll": link["poll"]})
    reply = json.loads(body)
    if reply.get("status") != "signed_in":
        raise Failure(f"poll: {status} {body}")
    account = {"server": server, "email": reply["user"]["email"], "name": reply["user"].get("name", ""),
               "token": reply["token"]}
    path = os.path.join(config_dir, "account.json")
    with open(path, "w") as f:
        json.dump(account, f, indent=2)
    os.chmod(path, 0o600)
    return account


class Stack:
    """The server and the folders of one test; every process is stopped at the end."""

    def __init__(self, bin_dir, server_bin, extra_server_args=()):
        self.bin = os.path.join(bin_dir, "tolvexan") if os.path.isdir(bin_dir) else bin_dir
        self.root = tempfile.mkdtemp(prefix="tvx-e2e-")
        self.processes = []
        self.server = Process("server", [server_bin, "--listen", "127.0.0.1:0", *extra_server_args],
                              env=self.env(), stdin=False)
        self.processes.append(self.server)
        self.url = self.server.expect(lambda l: l if l.startswith("http://") else None, "server URL", 20)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEXAN_")}
        env["TOLVEXAN_ICE_ADDRESSES"] = "127.0.0.1"
        # The emulated system (services, status pipe, login tasks) and the
        # desktop's entries are the test's own, so that tests running side
        # by side never see each other's.
        env["TOLVEXAN_SYSTEM_ROOT"] = self.folder("system-root")
        if "HOME" not in extra:
            env["XDG_CONFIG_HOME"] = self.folder("xdg-config")
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def start(self, cls, name, args, **env):
        proc = cls(name, [self.bin, "--server", self.url, *args], env=self.env(**env))
        self.processes.append(proc)
        return proc

    def close(self, failed):
        for proc in reversed(self.processes):
            proc.stop()
        if failed:
            for proc in self.processes:
                print(f"---- {proc.name}: {' '.join(proc.argv)}")
                for line in proc.transcript[-200:]:
                    print(line)
        shutil.rmtree(self.root, ignore_errors=True)


# Display numbers this process has taken, each held by a lock on a file of
# its own for as long as the process lives (the lock goes with the process,
# however it ends).
_display_reservations = []


def _display_taken(n):
    """Whether an X server holds display number `n`. A lock file whose
    server is gone (one a test killed, as a crash would) does not hold it:
    the X server started there replaces it and its socket."""
    try:
        with open(f"/tmp/.X{n}-lock") as f:
            pid = int(f.read().strip())
    except FileNotFoundError:
        return os.path.exists(f"/tmp/.X11-unix/X{n}")
    except (OSError, ValueError):
        return True
    return _pid_alive(pid)


def _socket_answers(path):
    """Whether a server listens on the Unix socket at `path` (the file of a
    server that was killed is still there, and refuses)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
        except OSError:
            return False
    return True


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def start_xvfb(size="1280x800", extra=()):
    """An Xvfb on a display number no other test holds: (process, ":N").
    Tests run side by side, each in a network namespace of its own but on
    one /tmp: a number chosen by the X server itself (-displayfd) would be
    the same for all, and clients that take the display's socket file
    rather than its abstract socket would reach another test's server.
    It never resets, as a desktop session's server does not while the
    session runs: a server that resets when its last client leaves drops
    a client that connects meanwhile (a window manager started beside the
    test's own probes of the display ended with "Cannot open display")."""
    extra = tuple(extra) if "-noreset" in extra else ("-noreset", *extra)
    for n in range(140, 400):
        if _display_taken(n):
            continue
        fd = os.open(f"/tmp/.tvx-e2e-display-{n}", os.O_CREAT | os.O_RDWR, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{size}x24", "-nolisten", "tcp", *extra],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if _serves_display(proc, n):
            _display_reservations.append(fd)
            return proc, f":{n}"
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(fd)
    raise Failure("Xvfb did not start")


def load_dpi(display, dpi, folder):
    """Xft.dpi for the clients that start after it (the X server must run
    with -noreset, so that the resource outlives the client that set it)."""
    path = os.path.join(folder, "dpi")
    with open(path, "w") as f:
        f.write(f"Xft.dpi: {dpi}\n")
    subprocess.run(["xrdb", "-nocpp", "-load", path], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                   check=True, timeout=10)


def _window_manager_runs(display):
    """Whether a window manager that keeps the desktop's conventions runs:
    the root names its check window, and that window names itself back."""
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
    r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True,
                       timeout=10)
    m = re.search(r"window id # (0x[0-9a-f]+)", r.stdout)
    if not m:
        return False
    r = subprocess.run(["xprop", "-id", m.group(1), "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                       text=True, timeout=10)
    return m.group(1) in r.stdout


# i3 without borders keeps each window at its frame's corner: xdotool, which
# tells where a window is for the screen grabs, counts a window's place in
# its frame twice.
I3_NO_BORDERS = "default_border none\ndefault_floating_border none\n"


def start_window_manager(display, kind, folder, i3_config=""):
    """openbox or i3 on `display`, once it manages windows: (process, the
    argv prefix of its own commands: i3-msg on its socket, or None). The
    caller ends the process. `i3_config`: lines added to i3's configuration."""
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin", "HOME": folder, "XDG_CONFIG_HOME": folder,
           "XDG_RUNTIME_DIR": folder}
    command = None
    if kind == "openbox":
        argv = ["openbox", "--sm-disable"]
    elif kind == "i3":
        socket = os.path.join(folder, "i3-ipc")
        config = os.path.join(folder, "i3-config")
        with open(config, "w") as f:
            # The first line says the file's version: without it i3 takes
            # the file for an old one and runs its converter first.
            f.write(f"# i3 config file (v4)\nipc-socket {socket}\nfocus_follows_mouse no\n"
                    "font pango:DejaVu Sans 8\n" + i3_config)
        argv = ["i3", "-c", config]
        command = ["i3-msg", "-s", socket]
    else:
        raise Failure(f"no window manager {kind}")
    log = os.path.join(folder, f"{kind}.log")
    with open(log, "wb") as out:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def said():
        with open(log, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def ended():
        if proc.poll() is not None:
            raise Failure(f"{kind} ended with {proc.returncode}")
        return False

    try:
        wait_for(lambda: ended() or _window_manager_runs(display), f"{kind} to run", 20)
        if command:
            wait_for(lambda: ended() or subprocess.run([*command, "nop"], capture_output=True,
                                                       timeout=10).returncode == 0,
                     f"{kind}'s command socket", 20)
    except Failure as e:
        proc.kill()
        proc.wait()
        raise Failure(f"{e}; {kind} said: {said()}") from None
    return proc, command


def start_player(display, width, height):
    """The moving picture, full screen on `display`: a test source with
    moving parts, its frame number in 32 grey cells across the top 16 rows
    (the highest bit first, light for 1). A player's process: the caller
    ends it."""
    graph = (f"testsrc2=s={width}x{height}:r=30[a];"
             f"color=c=black:s={width}x16:r=30,format=gray,"
             "geq=lum='16+219*mod(floor((N+1)/pow(2\\,31-floor(X*32/W)))\\,2)'[s];"
             "[a][s]overlay=0:0:shortest=1")
    env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software", SDL_AUDIODRIVER="dummy")
    return subprocess.Popen(["ffplay", "-loglevel", "error", "-f", "lavfi", "-i", graph, "-noborder", "-left", "0",
                             "-top", "0", "-an"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def _serves_display(proc, n, timeout=15):
    """Whether `proc` came up as the X server of display `n`: its socket is
    there and the display's lock names it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with open(f"/tmp/.X{n}-lock") as f:
                owner = f.read().strip()
        except OSError:
            owner = ""
        # Another live server's lock; a dead one's is about to be replaced.
        if owner.isdigit() and int(owner) != proc.pid and _pid_alive(int(owner)):
            return False
        if owner.isdigit() and int(owner) == proc.pid and _socket_answers(f"/tmp/.X11-unix/X{n}"):
            return True
        time.sleep(0.02)
    return False


def clipboard_set(display, text):
    # xclip stays alive to own the selection; it is ended by the test.
    proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-display", display],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(text.encode())
    proc.stdin.close()
    return proc


def clipboard_get(display):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-display", display],
                       capture_output=True, timeout=5)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


class Deadline:
    """A wait's limit: `timeout` seconds, or, with `working` (the process, a
    Process or a pid, whose work the wait is for, such as a window's program
    drawing it), past them for as long as that process, with its children,
    has taken less than `timeout` seconds of processor time since the wait
    began: a busy machine that gives it less time stretches the wait, but not
    while it takes none at all (15 s)."""

    def __init__(self, timeout, working=None):
        self.timeout = timeout
        self.start = time.monotonic()
        self.pid = getattr(getattr(working, "proc", None), "pid", working)
        self.used0 = self.used = tree_cpu_seconds(self.pid) if self.pid else 0.0
        self.since = self.start

    def left(self):
        """Seconds to wait before asking again; 0 once the wait is over."""
        now = time.monotonic()
        left = self.start + self.timeout - now
        if left > 0:
            return left
        if self.pid is None:
            return 0
        cpu = tree_cpu_seconds(self.pid)
        if cpu != self.used:
            self.used, self.since = cpu, now
        if cpu - self.used0 >= self.timeout or now - self.since > 15:
            return 0
        return 0.5

    def over(self, what):
        taken = time.monotonic() - self.start
        if self.pid is None:
            return Failure(f"no {what} within {self.timeout} s")
        return Failure(f"no {what} within {taken:.0f} s, {self.used - self.used0:.1f} s of its processor time")


def wait_for(check, what, timeout=15.0, working=None):
    """Waits until `check` answers something; its answer. `working`: see
    Deadline."""
    deadline = Deadline(timeout, working)
    while True:
        value = check()
        if value:
            return value
        left = deadline.left()
        if left <= 0:
            raise deadline.over(what)
        time.sleep(min(left, 0.05))


def start_service_manager(services_tool, env, root):
    """The emulated service manager of the system root `root` (the
    TOLVEXAN_SYSTEM_ROOT of `env`), once it takes requests."""
    manager = subprocess.Popen([services_tool, "run"], env=env)
    try:
        wait_for(lambda: os.path.exists(os.path.join(root, "services", "manager.sock")), "the service manager")
    except Failure:
        manager.kill()
        raise
    return manager


def quit_service_manager(services_tool, env, manager):
    """Ends the manager with its services; killed when it does not end."""
    subprocess.run([services_tool, "quit"], env=env, capture_output=True, timeout=60)
    try:
        manager.wait(timeout=30)
    except subprocess.TimeoutExpired:
        manager.kill()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stun_answers(port):
    request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(request, ("127.0.0.1", port))
        try:
            reply, _ = s.recvfrom(2048)
        except OSError:
            return False
        return reply[:2] == b"\x01\x01"


def set_terminal_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Terminal:
    """A program with a pseudo-terminal of its own as its controlling terminal
    and its three standard streams, as a person types at it. The terminal's
    own end stays open here to read its modes."""

    def __init__(self, name, argv, env, cols=100, rows=30):
        self.name = name
        self.argv = argv
        self.master, self.slave = os.openpty()
        set_terminal_size(self.master, cols, rows)
        self.before = termios.tcgetattr(self.slave)
        self.output = b""
        self.closed = False  # the terminal has nothing more to show
        self.lock = threading.Condition()
        self.code = None
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.login_tty(self.slave)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        try:
            while True:
                ready, _, _ = select.select([self.master], [], [], 0.1)
                if not ready:
                    if self.code is not None:
                        return
                    continue
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                with self.lock:
                    self.output += chunk
                    self.lock.notify_all()
        finally:
            with self.lock:
                self.closed = True
                self.lock.notify_all()

    @property
    def transcript(self):
        return [f"pty: {self.output.decode('utf-8', 'replace')!r}"]

    def text(self):
        with self.lock:
            return self.output.decode("utf-8", "replace")

    def expect(self, needle, timeout=30, start=0):
        """Waits for `needle` in the output after byte `start`; the offset after it."""
        data = needle.encode()
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                at = self.output.find(data, start)
                if at >= 0:
                    return at + len(data)
                left = deadline - time.monotonic()
                if self.closed:
                    raise Failure(f"{self.name}: the terminal closed before {needle!r}; output {self.output!r}")
                if left <= 0:
                    raise Failure(f"{self.name}: no {needle!r} within {timeout} s; output {self.output!r}")
                self.lock.wait(min(left, 0.2))

    def until(self, pattern, timeout=30):
        """Waits for the regular expression in the output; its match."""
        regex = re.compile(pattern.encode())
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                m = regex.search(self.output)
                if m:
                    return m
                left = deadline - time.monotonic()
                if self.closed:
                    raise Failure(f"{self.name}: the terminal closed before {pattern!r}; output {self.output!r}")
                if left <= 0:
                    raise Failure(f"{self.name}: no {pattern!r} within {timeout} s; output {self.output!r}")
                self.lock.wait(min(left, 0.2))

    def type(self, text):
        os.write(self.master, text.encode())

    def resize(self, cols, rows):
        set_terminal_size(self.master, cols, rows)  # the terminal signals SIGWINCH itself

    def modes(self):
        return termios.tcgetattr(self.slave)

    def lflag(self):
        return self.modes()[3]

    def wait(self, timeout=20):
        deadline = time.monotonic() + timeout
        while self.code is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.code = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                raise Failure(f"{self.name}: still running after {timeout} s; output {self.output!r}")
            time.sleep(0.02)
        time.sleep(0.1)  # the last output
        return self.code

    def stop(self):
        if self.code is None:
            try:
                os.kill(self.pid, 9)
                self.wait(5)
            except (OSError, Failure):
                pass
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def restored(self):
        now = self.modes()
        check(now == self.before, f"{self.name}: the console was not put back: {now} instead of {self.before}")


def sign_in_helper(stack, folder="viewer"):
    """The helper's app signs in as a person would: `tolvexan signin`, the
    code approved on the server's page. Returns its config folder."""
    cfg = stack.folder(folder)
    if not os.path.exists(os.path.join(cfg, "account.json")):
        status, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(cfg), EMAIL, "Helper")
        check(status == 0, f"signin failed: {out}{err}")
    return cfg


def start_share(stack, **env):
    """`tolvexan share` with the synthetic capture and the recording input
    (a variable given as None is left unset: TOLVEXAN_CAPTURE=None shares
    the X display); returns the process and its support code as printed
    (grouped in fours)."""
    env = {"TOLVEXAN_CONFIG_DIR": stack.folder("host"), "TOLVEXAN_CAPTURE": "synthetic", "TOLVEXAN_INPUT": "record",
           **env}
    host = stack.start(Process, "host", ["share"], **env)
    code = host.expect(lambda l: re.search(r"Your code:  (\d{4} \d{4} \d{4})", l), "support code", 30)
    return host, code.group(1)


def recorder_lines(host):
    """The recording input's lines so far, from the host's log."""
    out = []
    for entry in host.transcript:
        found = re.search(r"tolvexan_host::input: input: (.*)$", entry) if entry.startswith("err: ") else None
        if found:
            out.append(found.group(1))
    return out


# The viewer window, read back from its X server.

# The test pattern's size and its seven bars, left to right (RGB).
PATTERN = (1280, 720)
BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0), (0, 0, 192)]
HEADER_BAR = 36  # the window's header bar's height



class XDesktop:
    """An X server read with Xlib as a person's eyes would: its windows'
    names and whether they show, and its pixels."""

    def __init__(self, name):
        from Xlib import display as xdisplay
        self.name = name
        self.d = xdisplay.Display(name)
        self.utf8 = self.d.intern_atom("UTF8_STRING")
        self.net_wm_name = self.d.intern_atom("_NET_WM_NAME")
        self.screen = x11_screen.Screen(name)

    def name_of(self, w):
        try:
            prop = w.get_full_property(self.net_wm_name, self.utf8)
        except Exception:  # noqa: BLE001 - the window may be gone
            return None
        return prop.value.decode("utf-8") if prop else None

    def viewable(self, w):
        from Xlib import X
        return w.get_attributes().map_state == X.IsViewable


def window_env(display):
    """The environment of a viewer window's process on the test's X server
    (with the leak check, as every process of the tests: a leak at the
    window's end fails the test with exit code 1)."""
    return {"DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1", "TOLVEXAN_LOG": "warn,tolvexan=info"}


def colour_close(a, b, tolerance=28):
    return a is not None and all(abs(x - y) <= tolerance for x, y in zip(a, b))


class Window:
    """The viewer's window on the test's X server."""

    def __init__(self, display, process=None):
        """`process`: the viewer's, whose work the waits for what it draws follow."""
        self.display = display
        self.process = process
        self.screen = x11_screen.Screen(display)
        self.id = self.wait(lambda: x11_screen.find_window(display, "tolvexan-viewer"), "the viewer window", 30)

    def wait(self, check, what, timeout=15.0):
        """wait_for something that the window's program draws."""
        return wait_for(check, what, timeout, working=self.process)

    def geometry(self):
        return x11_screen.window_geometry(self.display, self.id)

    def title(self):
        return x11_screen.window_title(self.display, self.id)

    def shot(self):
        x, y, w, h = self.geometry()
        return self.screen.grab(x, y, w, h)

    def save(self, name):
        folder = os.environ.get("TOLVEXAN_SHOTS")
        if folder:
            self.shot().save_png(os.path.join(folder, name))

    def xdotool(self, *args):
        out = x11_screen.xdotool(self.display, *args)
        check(out is not None, f"xdotool {' '.join(args)} failed")
        return out


def picture_rect(shot, bar=HEADER_BAR, pattern=PATTERN):
    """Where the test pattern lies in a live shot: its left and right edges
    on the middle row of the area, the height from the pattern's aspect."""
    area_top, area_bottom = bar, shot.height
    mid = (area_top + area_bottom) // 2
    lit = [x for x in range(shot.width) if sum(shot.at(x, mid)) > 60]
    if not lit:
        return None
    left, right = lit[0], lit[-1] + 1
    height = (right - left) * pattern[1] / pattern[0]
    top = (area_top + area_bottom) / 2 - height / 2
    return left, top, right - left, height


def bars_match(shot, rect):
    left, top, width, height = rect
    for i, want in enumerate(BARS):
        centre = left + (i + 0.5) * width / 7
        # The moving white stripe may cover one sample; one of three must match.
        samples = [shot.at(centre + dx, top + height * f) for dx in (-25, 0, 25) for f in (0.4, 0.7)]
        if not any(colour_close(s, want) for s in samples):
            return False
    return True


def strip_row(rect, pattern=PATTERN):
    """The row, within the shot, of the frame strip at the pattern's top."""
    _, top, _, height = rect
    return top + 8 * height / pattern[1]


def read_strip(picture, left, y, width):
    """The frame number in the strip on row `y`: 32 cells across `width`
    from `left`, the highest bit first."""
    number = 0
    for cell in range(32):
        pixel = picture.at(left + (cell + 0.5) * width / 32, y)
        number = number * 2 + (1 if pixel and sum(pixel) > 3 * 128 else 0)
    return number


def frame_number(shot, rect, pattern=PATTERN):
    """The frame number shown in a window shot with the picture at `rect`."""
    left, _, width, _ = rect
    return read_strip(shot, left, strip_row(rect, pattern), width)


def wait_live_picture(window, timeout=30, bar=HEADER_BAR, pattern=PATTERN):
    """Waits for the test pattern in the window, below a header bar `bar`
    pixels high; the shot and the picture's rectangle."""
    def live():
        shot = window.shot()
        rect = picture_rect(shot, bar, pattern)
        # A picture in its place: the bars, and a frame number of this run
        # in the strip (not a shot taken while the window was resized).
        if not rect or not bars_match(shot, rect) or not 0 < frame_number(shot, rect, pattern) < 100000:
            return None
        return shot, rect

    return window.wait(live, "the test pattern in the window", timeout)
