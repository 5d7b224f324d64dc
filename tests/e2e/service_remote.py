"""End to end: remote access run by the service. A computer linked with
`tolvexan remote enable` is handed to the service with `system-install`; the
emulated service manager starts the service, whose supervisor runs `remote
run --system` in the console session. A headless viewer connects with the
PIN and goes live; a check for updates sent over the status pipe reaches
the update watcher; a pause sent over the status pipe takes the computer
offline (the pipe says "paused", viewers are refused) until a resume brings
it back and the viewer connects again.

Usage: service_remote.py TOLVEXAN TOLVEXAN_SERVER TOLVEXAN_SERVICES"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import Failure, Stack, wait_for  # noqa: E402
from remote_pin import COMPUTER, EMAIL, PIN, Connection, check, enable_remote_access  # noqa: E402


class Pipe:
    """A client of the status pipe: Status lines in, Command lines out."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.sock.settimeout(0.5)
        self.buf = b""

    def send(self, cmd):
        self.sock.sendall(json.dumps({"cmd": cmd}).encode() + b"\n")

    def until(self, state, timeout=30.0):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                status = json.loads(line)
                seen.append(status["state"])
                if status["state"] == state:
                    check(status["name"] == COMPUTER, f"status name: {status}")
                    return status
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise Failure(f"the status pipe closed before {state!r}; saw {seen}")
            self.buf += chunk
        raise Failure(f"no {state!r} on the status pipe within {timeout} s; saw {seen}")


def scenario(stack, services_tool):
    root = stack.folder("system")
    system_env = stack.env(TOLVEXAN_SYSTEM_ROOT=root, TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record",
                           TOLVEXAN_LOG="warn,tolvexan=info")
    for name in ("ProgramData", "ProgramFiles", "ProgramW6432"):
        system_env.pop(name, None)
    manager = subprocess.Popen([services_tool, "run"], env=system_env)
    try:
        wait_for(lambda: os.path.exists(os.path.join(root, "services", "manager.sock")), "the service manager")
        viewer_cfg = stack.folder("viewer")
        code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(viewer_cfg), EMAIL,
                                              "Helper")
        check(code == 0, f"signin failed: {out}{err}")
        host_cfg = stack.folder("host")
        enable_remote_access(stack, host_cfg)

        r = subprocess.run([stack.bin, "system-install", os.path.join(host_cfg, "remote.json")], env=system_env,
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, f"system-install: {r}")
        pipe_path = os.path.join(root, "pipe", "tolvexan-remote")
        wait_for(lambda: os.path.exists(pipe_path), "the status pipe", timeout=30)
        pipe = Pipe(pipe_path)
        pipe.until("online")

        c = Connection(stack, viewer_cfg, 1)
        c.pin(PIN)
        c.live()
        connected = pipe.until("connected")
        check(connected["helper"]["email"] == EMAIL, f"connected: {connected}")
        c.hang_up()
        pipe.until("online")

        # The icon's "check for updates" reaches the update watcher of the
        # service's copy, an installed one.
        pipe.send("check_updates")
        log = os.path.join(root, "ProgramData", "tolvexan", "remote.log")
        wait_for(lambda: "checking for updates now, as asked" in open(log, errors="replace").read(),
                 "the update watcher asked over the pipe", timeout=30)

        # A pause: offline, and a viewer is turned away.
        pipe.send("pause")
        pipe.until("paused")
        check(os.path.exists(os.path.join(root, "ProgramData", "tolvexan", "paused")), "no pause marker")

        def refused():
            run = subprocess.run([stack.bin, "--server", stack.url, "connect", COMPUTER, "--headless"],
                                 env=stack.env(TOLVEXAN_CONFIG_DIR=viewer_cfg), capture_output=True, text=True,
                                 timeout=60, stdin=subprocess.DEVNULL)
            return run.returncode != 0 and f"{COMPUTER} is offline" in run.stderr

        wait_for(refused, "a viewer refused while paused", timeout=30)

        # Resume: online again, and the viewer goes live.
        pipe.send("resume")
        pipe.until("starting")
        pipe.until("online")
        check(not os.path.exists(os.path.join(root, "ProgramData", "tolvexan", "paused")), "the marker stayed")
        c = Connection(stack, viewer_cfg, 2)
        c.pin(PIN)
        c.live()
        c.hang_up()
    finally:
        subprocess.run([services_tool, "quit"], env=system_env, capture_output=True, timeout=60)
        try:
            manager.wait(timeout=30)
        except subprocess.TimeoutExpired:
            manager.kill()
        log = os.path.join(root, "ProgramData", "tolvexan", "remote.log")
        if os.path.exists(log):
            stack.host_log = open(log, errors="replace").read().splitlines()[-80:]
        shutil.rmtree(os.path.join(root, "Program Files"), ignore_errors=True)


def main():
    program, server_bin, services_tool = sys.argv[1:4]
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    stack.host_log = []
    failed = True
    try:
        scenario(stack, services_tool)
        failed = False
        print("service remote access: ok")
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        if failed:
            print("---- the service's host (remote.log)")
            for line in stack.host_log:
                print(line)
        stack.close(failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
