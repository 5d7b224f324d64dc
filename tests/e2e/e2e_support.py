"""Support for the end-to-end tests: real processes on loopback, their output
read line by line against deadlines, and the stand-in server's sign-in."""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request


class Failure(Exception):
    pass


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

    def expect(self, predicate, what, timeout=20.0, stream="out"):
        source = self.lines if stream == "out" else self.errors
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"{self.name}: no {what} within {timeout} s")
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


def start_xvfb(display, size="1280x800"):
    proc = subprocess.Popen(["Xvfb", display, "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    sock = f"/tmp/.X11-unix/X{display.lstrip(':')}"
    while not os.path.exists(sock):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise Failure(f"Xvfb {display} did not start")
        time.sleep(0.05)
    return proc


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


def wait_for(check, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"no {what} within {timeout} s")


def free_udp_port():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stun_answers(port):
    import socket
    request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(request, ("127.0.0.1", port))
        try:
            reply, _ = s.recvfrom(2048)
        except OSError:
            return False
        return reply[:2] == b"\x01\x01"
