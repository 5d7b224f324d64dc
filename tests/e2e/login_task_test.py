"""Remote access started at login, against tolvexan-server: `remote install`
registers the task on the emulated Task Scheduler (with its autostart entry),
starts it and sees it come online; `remote pin` gives it a new PIN and starts
it again (from a terminal without a display too, in the environment that the
copy ran with), after which a viewer gets in with the new PIN; `remote
start-at-login off` turns it off; `remote uninstall` stops it and removes
both. All of it under the umask 000: what the program makes is not open to
another user (nobody), who can neither add to the autostart entry nor read
the log through a FIFO put in its place.

login_task_test.py TOLVEXAN TOLVEXAN_SERVER"""

import json
import os
import shutil
import subprocess
import sys
import time
import traceback

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import Failure, Stack, start_xvfb, wait_for  # noqa: E402
from remote_pin import COMPUTER, Connection  # noqa: E402

TOLVEXAN, SERVER = sys.argv[1:3]
EMAIL = "owner@example.org"
NEW_PIN = "97531086"


# Holds the FIFO open for reading (without waiting for a writer) until its
# input closes, then prints how many bytes came through it.
FIFO_READER = """
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
print("ready", flush=True)
got = 0
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        chunk = os.read(fd, 65536)
    except BlockingIOError:
        chunk = b""
    got += len(chunk)
    if not chunk:
        select.select([sys.stdin], [], [], 0.05)
print(got)
"""


def as_nobody(*argv, **kwargs):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv], **kwargs)


def check_modes(wanted):
    for path, mode in wanted.items():
        got = os.stat(path).st_mode & 0o777
        if got != mode:
            raise Failure(f"{path} is {oct(got)}, not {oct(mode)}")


def main():
    failed = True
    stack = None
    # A permissive umask, which every program started here inherits.
    os.umask(0)
    try:
        stack = Stack(TOLVEXAN, SERVER)
        os.chmod(stack.root, 0o755)  # another user can reach what lies inside
        config = stack.folder("config")
        home = stack.folder("home")
        linked = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL, "Owner")
        saved = {"server": stack.url, "device": linked["device"], "token": linked["token"], "pin_key": "ab" * 32,
                 "name": COMPUTER, "owner": EMAIL}
        with open(os.path.join(config, "remote.json"), "w") as f:
            json.dump(saved, f)
        os.chmod(os.path.join(config, "remote.json"), 0o600)
        env = stack.env(HOME=home, TOLVEXAN_CONFIG_DIR=config, TOLVEXAN_SYSTEM_ROOT=stack.folder("system"),
                        TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record", XDG_CONFIG_HOME=None,
                        LSAN_OPTIONS=os.environ.get("LSAN_OPTIONS"))

        def run(*args, timeout=60):
            return subprocess.run([TOLVEXAN, *args], env=env, capture_output=True, text=True, timeout=timeout)

        off_before = run("remote", "start-at-login", "off")
        if off_before.returncode != 1 or "remote access isn't set up to start at login; set it up with:  " \
                "tolvexan remote install" not in off_before.stderr:
            raise Failure(f"start-at-login without a task: {off_before}")

        # A start that ends at once (its banner needs an X display) is the
        # failure it is, with the error its log ends with and the way out.
        no_display = {k: v for k, v in env.items() if k != "DISPLAY"}
        ended_at_once = (
            "Error: remote access started at login ended as it started; its log: "
            f"{config}/remote.log\nWithout an X display it needs `--no-banner`: `tolvexan remote install "
            "--no-banner` starts it at login without the banner (as `tolvexan remote run --no-banner` does in a "
            "terminal).\n\nCaused by:\n    the banner failed: no window system (is DISPLAY set?)\n")
        died = subprocess.run([TOLVEXAN, "remote", "install", "--test-pattern"], env=no_display, capture_output=True,
                              text=True, timeout=60)
        if (died.returncode, died.stdout, died.stderr) != (1, "", ended_at_once):
            raise Failure(f"remote install that ends at once: {died}")

        # Installed with a display, its banner comes online. `remote pin` and
        # `remote service off`, typed in a terminal without one, start it
        # again there: each such start is the failure it is too.
        # -noreset, as a desktop session's X server behaves: the copy's first
        # client (the look for a notification area) leaves before its banner
        # connects, and a server that resets when its last client leaves can
        # refuse the banner while it does.
        xvfb, display = start_xvfb(extra=("-noreset",))
        try:
            log = os.path.join(config, "remote.log")
            log_before = os.path.getsize(log)
            shown = subprocess.run([TOLVEXAN, "remote", "install", "--test-pattern"], capture_output=True, text=True,
                                   env=dict(env, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1"), timeout=60)
            if shown.returncode != 0:
                raise Failure(f"remote install with a display: {shown}")

            def online():
                with open(log, errors="replace") as f:
                    f.seek(log_before)
                    return "Online:" in f.read()

            wait_for(online, "the banner's copy online", timeout=60)
            # A new PIN typed in a terminal without a display: the copy is
            # started again in the environment it ran with, its display's.
            log_before = os.path.getsize(log)
            pin = subprocess.run([TOLVEXAN, "remote", "pin"], env=no_display, input=f"{NEW_PIN}\n{NEW_PIN}\n",
                                 capture_output=True, text=True, timeout=60)
            if pin.returncode != 0 or not pin.stdout.endswith("PIN changed.\nRemote access was restarted to use it.\n"):
                raise Failure(f"remote pin from a terminal without a display: {pin}")
            wait_for(online, "the banner's copy online again", timeout=60)
            # A copy that is gone (ended as a crash would) leaves no display
            # to start again on: the failure says what is left.
            os.kill(int(open(os.path.join(config, "remote.pid")).read()), 9)
            off = subprocess.run([TOLVEXAN, "remote", "service", "off"], env=no_display, capture_output=True,
                                 text=True, timeout=60)
            if off.returncode != 1 or off.stdout != "" or not off.stderr.startswith(
                    "Error: There is no service, and remote access started at login did not start again: nothing "
                    "runs remote access on this computer now.\n\nCaused by:\n") or not off.stderr.endswith(
                    "the banner failed: no window system (is DISPLAY set?)\n"):
                raise Failure(f"remote service off whose restart ends at once: {off}")
        finally:
            xvfb.terminate()
            xvfb.wait()

        installed = run("remote", "install", "--test-pattern", "--no-banner")
        if installed.returncode != 0 or installed.stdout != (
                f'"{COMPUTER}" now starts at login, and is starting now.\n'
                f"Online: reachable from {EMAIL}'s computers.\n"):
            raise Failure(f"remote install: {installed}")
        # No service to take away; the login task's copy goes on, started again.
        off = run("remote", "service", "off")
        if (off.returncode, off.stdout) != (0, "Remote access runs from your login only (the lock screen can't be "
                                               "reached).\n"):
            raise Failure(f"remote service off with a login task: {off}")

        def live_copy():
            try:
                running = int(open(os.path.join(config, "remote.pid")).read())
                os.kill(running, 0)
                return running
            except (OSError, ValueError):
                return None

        wait_for(live_copy, "the copy started at login again")
        autostart = os.path.join(home, ".config/autostart/tolvexan-tolvexan-remote-access.desktop")
        # The folders that the program made, its entry, definition and log;
        # the settings folder (made by this test) is the user's and left as
        # it is.
        check_modes({os.path.join(home, ".config"): 0o755, os.path.dirname(autostart): 0o755, autostart: 0o644,
                     os.path.join(config, "remote-task.xml"): 0o600, os.path.join(config, "remote.log"): 0o600})
        added = as_nobody("sh", "-c", 'echo "Exec=/bin/false" >> "$0"', autostart, capture_output=True, text=True)
        if added.returncode == 0:
            raise Failure("another user added to the autostart entry")
        entry = open(autostart).read()
        for part in (f'Exec="{os.path.realpath(TOLVEXAN)}" "remote" "run" "--log-file" "{config}/remote.log" '
                     f'"--env" "TOLVEXAN_CONFIG_DIR={config}" "--test-pattern" "--no-banner"\n',
                     "X-GNOME-Autostart-enabled=true\n"):
            if part not in entry:
                raise Failure(f"the autostart entry lacks {part!r}: {entry}")
        pid = int(open(os.path.join(config, "remote.pid")).read())
        os.kill(pid, 0)

        # A new PIN: the copy started at login is started again with it.
        log = os.path.join(config, "remote.log")
        log_before = os.path.getsize(log)
        changed = subprocess.run([TOLVEXAN, "remote", "pin"], env=env, input=f"{NEW_PIN}\n{NEW_PIN}\n",
                                 capture_output=True, text=True, timeout=60)
        if changed.returncode != 0 or not changed.stdout.endswith(
                "PIN changed.\nRemote access was restarted to use it.\n"):
            raise Failure(f"remote pin: {changed}")
        if NEW_PIN in open(os.path.join(config, "remote.json")).read():
            raise Failure("remote.json holds the PIN")

        def restarted():
            try:
                now = int(open(os.path.join(config, "remote.pid")).read())
            except (OSError, ValueError):
                return None
            with open(log, errors="replace") as f:
                f.seek(log_before)
                return now if now != pid and "Online:" in f.read() else None

        pid = wait_for(restarted, "the login task's copy online again with the new PIN", timeout=30)
        viewer_cfg = stack.folder("viewer")
        code, out, err = tolvexan_e2e.sign_in(TOLVEXAN, stack.url, tolvexan_e2e.program_env(viewer_cfg), EMAIL,
                                              "Owner")
        if code != 0:
            raise Failure(f"signin failed: {out}{err}")
        viewer = Connection(stack, viewer_cfg, 1)
        viewer.pin(NEW_PIN)
        viewer.live()
        viewer.hang_up()

        off = run("remote", "start-at-login", "off")
        if off.returncode != 0 or off.stdout != "Starts at login: no (it is set up, but turned off)\n":
            raise Failure(f"start-at-login off: {off}")
        if "Hidden=true\n" not in open(autostart).read():
            raise Failure("the autostart entry still starts it")
        on = run("remote", "start-at-login", "on")
        if on.returncode != 0 or on.stdout != "Starts at login: yes\n":
            raise Failure(f"start-at-login on: {on}")

        # Another user puts a FIFO of his own in place of the log (the
        # settings folder is open to him), and reads it: the next start
        # neither writes there nor waits on it.
        log = os.path.join(config, "remote.log")
        as_nobody("sh", "-c", 'mv "$0" "$0.old" && mkfifo -m 666 "$0"', log, check=True)
        reader = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                                   "-c", FIFO_READER, log], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if reader.stdout.readline() != "ready\n":
                raise Failure("the FIFO's reader did not start")
            planted = run("remote", "install", "--test-pattern", "--no-banner")
        finally:
            reader.stdin.close()
            got = reader.stdout.read()
            reader.wait(timeout=10)
            os.unlink(log)
            os.rename(log + ".old", log)
        if planted.returncode != 1 or f"its log {log}: not a regular file" not in planted.stderr:
            raise Failure(f"remote install with a FIFO for its log: {planted}")
        if got != "0\n":
            raise Failure(f"another user read the log through a FIFO: {got!r}")

        gone = run("remote", "uninstall")
        if gone.returncode != 0 or gone.stdout != "Remote access no longer starts at login, and is stopped.\n":
            raise Failure(f"remote uninstall: {gone}")
        def ended(pid):
            deadline = time.monotonic() + 10
            while os.path.exists(f"/proc/{pid}") and "Z" not in open(f"/proc/{pid}/stat").read().split(")")[-1][:3]:
                if time.monotonic() > deadline:
                    raise Failure("the remote access started at login still runs")
                time.sleep(0.1)
            if os.path.exists(autostart) or os.path.exists(os.path.join(config, "remote-task.xml")):
                raise Failure("the task's files stay")

        ended(pid)
        again = run("remote", "uninstall")
        if again.returncode != 0 or again.stdout != "Remote access wasn't set to start at login.\n":
            raise Failure(f"second remote uninstall: {again}")

        # Taking the computer off the account ends the copy started at login
        # and the task with it.
        installed = run("remote", "install", "--test-pattern", "--no-banner")
        if installed.returncode != 0:
            raise Failure(f"remote install again: {installed}")
        pid = int(open(os.path.join(config, "remote.pid")).read())
        disabled = run("remote", "disable")
        if disabled.returncode != 0 or disabled.stdout != (
                f'"{COMPUTER}" is no longer on {EMAIL}\'s account, and no longer starts at login.\n'):
            raise Failure(f"remote disable: {disabled}")
        ended(pid)
        if os.path.exists(os.path.join(config, "remote.json")):
            raise Failure("remote.json stays after remote disable")
        failed = False
        print("ok")
    except Exception:
        traceback.print_exc()
    finally:
        if stack:
            # The task's runner is no child of this test: end it if it is left.
            try:
                os.kill(int(open(os.path.join(stack.root, "config", "remote.pid")).read()), 9)
            except (OSError, ValueError):
                pass
            stack.close(failed)
            if failed:
                log = os.path.join(stack.root, "config", "remote.log")
                if os.path.exists(log):
                    print("---- remote.log\n" + open(log).read()[-4000:])
            shutil.rmtree(stack.root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
