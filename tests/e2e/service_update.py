"""End to end: the service's remote access updates itself. A computer linked
with `tolvexan remote enable` is handed to the service (`system-install`);
the server offers the next build; "check_updates" on the status pipe makes
the running copy download and install it and end with exit code 75; the
service stops with 1066/75, the manager starts it again, and the host it
starts is the new build, online on the pipe.

Usage: service_update.py TOLVEXAN TOLVEXAN_NEXT TOLVEXAN_SERVER TOLVEXAN_SERVICES UPDATE_KEY"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from e2e_support import Failure, Stack, check, wait_for  # noqa: E402
from remote_pin import enable_remote_access  # noqa: E402
from service_remote import Pipe  # noqa: E402

TOLVEXAN, TOLVEXAN_NEXT, SERVER, SERVICES, KEY = sys.argv[1:6]


def build_of(program):
    out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60).stdout
    return int(out.split("(build ")[1].split(")")[0])


def connect(path):
    try:
        return Pipe(path)
    except OSError:  # not there yet, or the last host's
        return None


def read(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def scenario(stack, updates):
    old_build = build_of(TOLVEXAN)
    next_build = build_of(TOLVEXAN_NEXT)
    check(next_build > old_build, f"builds {old_build} and {next_build}")
    root = stack.folder("system")
    env = stack.env(TOLVEXAN_SYSTEM_ROOT=root, TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record",
                    TOLVEXAN_LOG="warn,tolvexan=info")
    for name in ("ProgramData", "ProgramFiles", "ProgramW6432"):
        env.pop(name, None)
    manager = subprocess.Popen([SERVICES, "run"], env=env)
    try:
        wait_for(lambda: os.path.exists(os.path.join(root, "services", "manager.sock")), "the service manager")
        host_cfg = stack.folder("host")
        enable_remote_access(stack, host_cfg)
        r = subprocess.run([TOLVEXAN, "system-install", os.path.join(host_cfg, "remote.json")], env=env,
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, f"system-install: {r}")
        data = os.path.join(root, "ProgramData", "tolvexan")
        log = os.path.join(data, "remote.log")
        events = os.path.join(root, "services", "tolvexan", "events")
        pipe_path = os.path.join(root, "pipe", "tolvexan-remote")
        pipe = wait_for(lambda: connect(pipe_path), "the status pipe", timeout=30)
        pipe.until("online", timeout=60)
        first_host = int(read(os.path.join(data, "remote.pid")))

        manifest_path = os.path.join(updates, "windows.json")
        program = os.path.join(updates, "tolvexan-0.1.1.exe")
        shutil.copyfile(TOLVEXAN_NEXT, program)
        with open(manifest_path, "w") as f:
            json.dump({"version": "0.1.1", "build": next_build, "file": "tolvexan-0.1.1.exe", "sha256": "",
                       "size": 0, "min_os": "", "signature": ""}, f)
        subprocess.run([SERVER, "sign-update", "--key", KEY, "--program", program, manifest_path], check=True,
                       capture_output=True, timeout=120)

        pipe.send("check_updates")
        wait_for(lambda: f"Installing version 0.1.1 (build {next_build})\u2026" in read(log), "the installation",
                 timeout=60)
        wait_for(lambda: "Updated: the service starts the new version." in read(log), "the end of the old copy",
                 timeout=240)
        wait_for(lambda: "status 1 1066 75" in read(events), "the service's stop with 1066/75", timeout=30)
        wait_for(lambda: "restart in" in read(events), "the manager's failure action", timeout=30)

        def new_host():
            text = read(os.path.join(data, "remote.pid"))
            return int(text) if text.isdigit() and int(text) != first_host else None

        host = wait_for(new_host, "a host of the restarted service", timeout=60)
        exe = os.path.realpath(f"/proc/{host}/exe")
        check(exe == os.path.realpath(os.path.join(root, "Program Files", "tolvexan", "tolvexanw")),
              f"the new host runs {exe}")
        check(build_of(exe) == next_build, "the restarted service's host is not the new build")
        pipe = wait_for(lambda: connect(pipe_path), "the new host's status pipe", timeout=30)
        pipe.until("online", timeout=60)
    finally:
        subprocess.run([SERVICES, "quit"], env=env, capture_output=True, timeout=60)
        try:
            manager.wait(timeout=30)
        except subprocess.TimeoutExpired:
            manager.kill()
        stack.host_log = read(os.path.join(root, "ProgramData", "tolvexan", "remote.log")).splitlines()[-80:]
        stack.events = read(os.path.join(root, "services", "tolvexan", "events")).splitlines()[-40:]
        shutil.rmtree(os.path.join(root, "Program Files"), ignore_errors=True)


def main():
    updates = tempfile.mkdtemp(prefix="tvx-updates-")
    stack = Stack(TOLVEXAN, SERVER, ["--poll-interval", "1", "--updates", updates])
    stack.host_log = []
    stack.events = []
    failed = True
    try:
        scenario(stack, updates)
        failed = False
        print("service update: ok")
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        if failed:
            print("---- the service's host (remote.log)")
            for line in stack.host_log:
                print(line)
            print("---- the service's events")
            for line in stack.events:
                print(line)
        stack.close(failed)
        shutil.rmtree(updates, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
