"""End to end: the service's child, `remote run --system`, run from an
installed copy as the service runs it, to each of its ends, with the lines it
prints and its exit code:
- a newer build put into the install folder while a helper is connected: the
  update watcher, woken by "check_updates" on the status pipe, says so and
  waits; once the helper hangs up the run ends with 75 and remote.pid stays
  for the service;
- a newer build offered by the server: downloaded, installed, 75; the install
  folder then holds the new build, which the service starts;
- the offered build already in the install folder: "installed already", 75;
- a token the server no longer takes: remote.json goes, exit code 0.

With "pid-on-75" after the arguments it runs the first end only, and checks
that remote.pid is left for the service after it.

Usage: system_child.py TOLVEXAN TOLVEXAN_NEXT TOLVEXAN_SERVER UPDATE_KEY [pid-on-75]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from e2e_support import EMAIL, Failure, Stack, check, place, sign_in_helper, wait_for  # noqa: E402
from remote_pin import COMPUTER, PIN, Connection, Host, enable_remote_access  # noqa: E402
from service_remote import Pipe  # noqa: E402

TOLVEXAN, TOLVEXAN_NEXT, SERVER, KEY = sys.argv[1:5]
ELLIPSIS = "\u2026"


def build_of(program):
    out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60).stdout
    return int(out.split("(build ")[1].split(")")[0])


def put(src, dst):
    """Puts a program in place the way an installer does: whole, by one rename."""
    tmp = dst + ".new"
    place(src, tmp)
    os.replace(tmp, dst)
    if os.path.exists(tmp):  # a rename between two links of one file leaves both
        os.remove(tmp)


class Computer:
    """The computer's folders: the install folder, ProgramData\\tolvexan."""

    def __init__(self, stack, remote_json):
        self.stack = stack
        self.install = stack.folder("Program Files/tolvexan")
        self.data = stack.folder("ProgramData")
        self.settings = stack.folder("ProgramData/tolvexan")
        with open(remote_json) as f:
            self.linked = json.load(f)
        self.env = stack.env(ProgramData=self.data, TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record",
                             TOLVEXAN_LOG="warn,tolvexan=info")
        self.pipe_path = os.path.join(self.env["TOLVEXAN_SYSTEM_ROOT"], "pipe", "tolvexan-remote")

    def installed(self, window, console):
        put(window, os.path.join(self.install, "tolvexanw"))
        put(console, os.path.join(self.install, "tolvexan"))

    def save(self, **changes):
        path = os.path.join(self.settings, "remote.json")
        with open(path, "w") as f:
            json.dump(dict(self.linked, **changes), f)
        os.chmod(path, 0o600)

    def run(self, twin, number):
        if os.path.exists(os.path.join(self.settings, "remote.pid")):
            os.remove(os.path.join(self.settings, "remote.pid"))
        child = Host(f"system child {number}", [os.path.join(self.install, twin), "remote", "run", "--system",
                                                "--no-banner"], env=self.env, stdin=False)
        self.stack.processes.append(child)
        child.line(f'Online: "{COMPUTER}" is reachable from {EMAIL}\'s computers.', timeout=60)
        pipe = wait_for(self.connect_pipe, "the status pipe", timeout=30)
        pipe.until("online")
        return child, pipe

    def connect_pipe(self):
        try:
            return Pipe(self.pipe_path)
        except OSError:  # not there yet, or the last run's
            return None

    def pid_file(self):
        path = os.path.join(self.settings, "remote.pid")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


def ended_updated(child, timeout=60):
    child.line("Updated: restarting as the new version" + ELLIPSIS, timeout)
    child.line("Updated: the service starts the new version.", 30)
    code = child.wait(60)
    check(code == 75, f"{child.name} ended with {code}, not 75")


def scenario(stack, updates, only):
    old_build = build_of(TOLVEXAN)
    next_build = build_of(TOLVEXAN_NEXT)
    check(next_build > old_build, f"builds {old_build} and {next_build}")
    viewer_cfg = sign_in_helper(stack)
    host_cfg = stack.folder("host")
    enable_remote_access(stack, host_cfg)
    computer = Computer(stack, os.path.join(host_cfg, "remote.json"))
    computer.save()

    # 1. A newer build installed by other means while a helper is connected.
    computer.installed(TOLVEXAN, TOLVEXAN)
    child, pipe = computer.run("tolvexanw", 1)
    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    c.live()
    child.line(f"{EMAIL} is connected")
    pipe.until("connected")
    put(TOLVEXAN_NEXT, os.path.join(computer.install, "tolvexanw"))
    pipe.send("check_updates")
    child.line("A newer version is installed: restarting on it" + ELLIPSIS, 30)
    # It waits for the helper: the picture keeps coming, the run goes on.
    c.viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    c.viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    check(child.proc.poll() is None, "the run ended while the helper was connected")
    c.hang_up()
    child.line("Session over: ", 20)
    ended_updated(child, 30)
    if only == "pid-on-75":
        # The service reads it to find its host: it stays through exit code 75.
        check(computer.pid_file() == str(child.proc.pid), f"remote.pid after 75: {computer.pid_file()!r}")
        return

    # 2. The server offers the next build: downloaded, installed, 75.
    computer.installed(TOLVEXAN, TOLVEXAN)
    manifest_path = os.path.join(updates, "windows.json")
    shutil.copyfile(TOLVEXAN_NEXT, os.path.join(updates, "tolvexan-0.1.1.exe"))
    with open(manifest_path, "w") as f:
        json.dump({"version": "0.1.1", "build": next_build, "file": "tolvexan-0.1.1.exe", "sha256": "", "size": 0,
                   "min_os": "", "signature": ""}, f)
    subprocess.run([SERVER, "sign-update", "--key", KEY, "--program", os.path.join(updates, "tolvexan-0.1.1.exe"),
                    manifest_path], check=True, capture_output=True, timeout=120)
    child, pipe = computer.run("tolvexanw", 2)
    pipe.send("check_updates")
    child.line(f"Installing version 0.1.1 (build {next_build}){ELLIPSIS}", 60)
    ended_updated(child, 240)
    for twin in ("tolvexanw", "tolvexan"):
        check(build_of(os.path.join(computer.install, twin)) == next_build, f"{twin} is not the new build")

    # 3. The offered build is in the install folder already (put there before
    # this run began): no download, 75.
    computer.installed(TOLVEXAN_NEXT, TOLVEXAN)
    child, pipe = computer.run("tolvexan", 3)
    pipe.send("check_updates")
    child.line(f"Version 0.1.1 (build {next_build}) is installed already", 60)
    ended_updated(child, 30)

    # 4. The server no longer takes the computer's token: removed, off, 0.
    computer.installed(TOLVEXAN, TOLVEXAN)
    computer.save(token="no-longer-valid")
    child = Host("system child 4", [os.path.join(computer.install, "tolvexanw"), "remote", "run", "--system",
                                    "--no-banner"], env=computer.env, stdin=False)
    stack.processes.append(child)
    child.line(f"This computer was removed from {EMAIL}'s account, so remote access is now off.", 60)
    code = child.wait(60)
    check(code == 0, f"the removed run ended with {code}, not 0")
    check(not os.path.exists(os.path.join(computer.settings, "remote.json")), "remote.json stayed")
    check(computer.pid_file() is None, "remote.pid stayed after a removal")


def main():
    updates = tempfile.mkdtemp(prefix="tvx-updates-")
    stack = Stack(TOLVEXAN, SERVER, ["--poll-interval", "1", "--updates", updates])
    failed = True
    try:
        scenario(stack, updates, sys.argv[5] if len(sys.argv) > 5 else "all")
        failed = False
        print("system-mode child: ok")
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        shutil.rmtree(updates, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
