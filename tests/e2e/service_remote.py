"""End to end: remote access run by the service. A computer linked with
`tolvexan remote enable` is handed to the service with `system-install`; the
emulated service manager starts the service, whose supervisor runs `remote
run --system` in the console session. A headless viewer connects with the
PIN and goes live; a check for updates sent over the status pipe reaches
the update watcher; a pause sent over the status pipe takes the computer
offline (the pipe says "paused", viewers are refused) until a resume brings
it back and the viewer connects again. The pause, the resume and the
disconnect are clicked in the menu of the signed-in user's icon: `remote run`
in a desktop session (a private Xvfb) sees the service and runs only the icon,
which shows the service's state from the pipe; started before there is a
notification area, it waits for one (a test notification area comes after
it). The window's remote-access screen, opened while nothing of the user's
runs, says that remote access runs as a service.
`remote status` reads the service and its pause. At the end the service's
process is killed outright, and its host ends with it, with exit code 1.

Usage: service_remote.py TOLVEXAN TOLVEXAN_SERVER TOLVEXAN_SERVICES"""

import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import EventProcess, Failure, Process, Stack, start_xvfb, wait_for  # noqa: E402
from main_window import read_png, running_dot  # noqa: E402
from remote_pin import COMPUTER, EMAIL, PIN, Connection, check, enable_remote_access  # noqa: E402
from remote_tray import Desktop, Host  # noqa: E402

PAUSE = "Pause remote access (until resumed or a restart)"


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


def scenario(stack, services_tool, disp, desk):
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

        # While the service holds remote access, `remote run` is only the
        # icon: with no X display it says so and ends, and the service goes
        # on.
        agent_env = dict(system_env, TOLVEXAN_CONFIG_DIR=host_cfg, DISPLAY=disp)
        no_display = {k: v for k, v in agent_env.items() if k != "DISPLAY"}
        r = subprocess.run([stack.bin, "--server", "http://127.0.0.1:9", "remote", "run"], env=no_display,
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 1 and r.stderr.endswith("Error: no X display is set (DISPLAY)\n"),
              f"remote run without a display: {r}")
        check(subprocess.run([services_tool, "status", "tolvexan"], env=system_env, capture_output=True,
                             text=True).stdout.startswith("tolvexan: running, process "), "the service stopped")

        # The window's remote-access screen with nothing of this user's
        # running: remote access runs, as a service.
        shots = stack.folder("shots")
        window = Process("window", [stack.bin, "--server", stack.url, "remote", "settings"],
                         env=dict(agent_env, LIBGL_ALWAYS_SOFTWARE="1", TOLVEXAN_UI_SHOTS=shots), stdin=False)
        stack.processes.append(window)
        shot = wait_for(lambda: sorted(glob.glob(os.path.join(shots, "*-remote-on.png"))),
                        "the remote-access screen", timeout=30, working=window)[-1]
        window.stop()
        check(running_dot(read_png(shot)[2]), f"{shot}: the screen says remote access is not running")

        # On a bare X server (no notification area) there is no icon to
        # show: `remote run` says so and ends, and the service goes on.
        r = subprocess.run([stack.bin, "--server", "http://127.0.0.1:9", "remote", "run"], env=agent_env,
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 1 and r.stderr.endswith(
            "Error: no notification area: nothing owns _NET_SYSTEM_TRAY_S0\n"), f"remote run without a tray: {r}")
        check(not os.path.exists(os.path.join(host_cfg, "remote.pid")), "remote.pid stayed behind")

        # The signed-in user's `remote run` in a desktop session: only the
        # icon, showing what the service's copy says.
        tray_script = os.path.join(os.path.dirname(__file__), "support", "tray_manager.py")
        tray_manager = EventProcess("tray manager", ["/usr/bin/python3", tray_script, disp], stdin=False)
        stack.processes.append(tray_manager)
        tray_manager.event("ready", timeout=15)
        agent = Host("agent", [stack.bin, "--server", "http://127.0.0.1:9", "remote", "run"], env=agent_env,
                     stdin=False)
        stack.processes.append(agent)
        docked = tray_manager.event("docked", timeout=30)
        agent.line(f'Online: "{COMPUTER}" is reachable; remote access runs as a service.', timeout=30)
        with open(os.path.join(host_cfg, "remote.pid")) as f:
            check(int(f.read()) == agent.proc.pid, "remote.pid does not name the icon's remote run")
        icon = desk.window(docked["icon"])
        tooltip = lambda: desk.name_of(icon)  # noqa: E731
        wait_for(lambda: tooltip() == f"tolvexan: {COMPUTER} \u00b7 online", "the service's state on the icon")

        def click_menu(row):
            ix, iy = docked["x"], docked["y"]
            desk.click_at(ix + 11, iy + 11)
            rows = wait_for(lambda: (lambda r: r[0] if r[1] else None)(desk.menu()), "the open menu")
            names = [name for name, _ in rows]
            found = dict((name, w) for name, w in rows if name)
            check(row in found, f"no {row!r} in the menu: {names}")
            x, y = desk.origin(found[row])
            desk.click_at(x + 40, y + 12)
            return names

        def status_lines():
            r = subprocess.run([stack.bin, "remote", "status"], env=agent_env, capture_output=True, text=True,
                               timeout=30)
            check(r.returncode == 0, f"remote status: {r}")
            return [line for line in r.stdout.splitlines() if line.startswith("Service: ")]

        log_dir = os.path.join(root, "ProgramData", "tolvexan")
        check(status_lines() == [f"Service: running (the lock and sign-in screens can be reached; its log is in "
                                 f"{log_dir})"], f"the status of a running service: {status_lines()}")

        c = Connection(stack, viewer_cfg, 1)
        c.pin(PIN)
        c.live()
        connected = pipe.until("connected")
        check(connected["helper"]["email"] == EMAIL, f"connected: {connected}")
        wait_for(lambda: tooltip() == "tolvexan: Helper is connected", "the helper on the icon")
        # Disconnect in the icon's menu ends the session in the service.
        names = click_menu("Disconnect Helper")
        check(names == ["Helper is connected", "Disconnect Helper", None, "Share this screen\u2026",
                        "Remote access\u2026", None, PAUSE], f"the menu beside the service: {names}")
        c.viewer.event("ended", timeout=20)
        pipe.until("online")

        # The icon's "check for updates" reaches the update watcher of the
        # service's copy, an installed one.
        pipe.send("check_updates")
        log = os.path.join(log_dir, "remote.log")
        wait_for(lambda: "checking for updates now, as asked" in open(log, errors="replace").read(),
                 "the update watcher asked over the pipe", timeout=30)

        # A pause from the icon: offline, and a viewer is turned away.
        click_menu(PAUSE)
        pipe.until("paused")
        wait_for(lambda: tooltip() == f"tolvexan: {COMPUTER} \u00b7 paused", "the paused icon")
        check(os.path.exists(os.path.join(log_dir, "paused")), "no pause marker")
        wait_for(lambda: status_lines() == [f"Service: running, remote access paused from the icon (the lock and "
                                            f"sign-in screens can be reached; its log is in {log_dir})"],
                 "the pause in remote status", timeout=10)

        def refused():
            run = subprocess.run([stack.bin, "--server", stack.url, "connect", COMPUTER, "--headless"],
                                 env=stack.env(TOLVEXAN_CONFIG_DIR=viewer_cfg), capture_output=True, text=True,
                                 timeout=60, stdin=subprocess.DEVNULL)
            return run.returncode != 0 and f"{COMPUTER} is offline" in run.stderr

        wait_for(refused, "a viewer refused while paused", timeout=30)

        # Resume from the icon: online again, and the viewer goes live.
        click_menu("Resume remote access")
        pipe.until("starting")
        pipe.until("online")
        wait_for(lambda: tooltip() == f"tolvexan: {COMPUTER} \u00b7 online", "the icon online again")
        check(not os.path.exists(os.path.join(log_dir, "paused")), "the marker stayed")
        c = Connection(stack, viewer_cfg, 2)
        c.pin(PIN)
        c.live()
        c.hang_up()

        # Ctrl+C ends the icon only; the service's copy runs on.
        agent.proc.send_signal(signal.SIGINT)
        agent.line("Stopping\u2026", timeout=15)
        check(agent.wait(20) == 0, "the icon's remote run did not exit with 0 after Ctrl+C")
        check(not os.path.exists(os.path.join(host_cfg, "remote.pid")), "remote.pid stayed behind")
        check(status_lines()[0].startswith("Service: running"), "the service stopped with the icon")

        # The service's process killed outright: its host ends with it, with
        # exit code 1 (this test is the subreaper that the orphan comes to).
        with open(os.path.join(log_dir, "remote.pid")) as f:
            host_pid = int(f.read())
        with open(f"/proc/{host_pid}/stat") as f:
            service_pid = int(f.read().rsplit(")", 1)[1].split()[1])
        check(os.path.realpath(f"/proc/{service_pid}/exe") == os.path.realpath(f"/proc/{host_pid}/exe"),
              "the host's parent is not the service's program")
        os.kill(service_pid, signal.SIGKILL)
        def host_ended():
            try:
                pid, status = os.waitpid(host_pid, os.WNOHANG)
            except ChildProcessError:  # not yet handed to this test
                return None
            return (status,) if pid == host_pid else None

        status = wait_for(host_ended, "the host's end after its service was killed", timeout=30)[0]
        check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1, f"the host ended with status {status:#x}")
        wait_for(lambda: "the service that started this host is gone: ending with it" in open(log, errors="replace")
                 .read(), "the host's word on it in remote.log", timeout=10)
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
    # Orphans of the service's processes come to this test, which can then
    # see how they ended.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    xvfb, disp = start_xvfb()
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    stack.host_log = []
    failed = True
    try:
        scenario(stack, services_tool, disp, Desktop(disp))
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
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
