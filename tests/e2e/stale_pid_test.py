"""End to end, against tolvexan-server: the copy of remote access started at
login is killed (kill -9, as a crash or a power cut ends it), and the kernel
hands its process id to another process, which then holds the id that
remote.pid and the login task's record still name. Whatever that process is
(the user's own `tolvexan share`, a tolvexan-server, a program whose file is
named tolvexan-..., another user's `tolvexan share`, a program of any other
name), no `remote` command takes it for the copy: `remote status` says no
copy runs, `remote pin`, `remote uninstall`, `remote install` and `remote
service off` signal none of them, and a copy that they start has the
environment of the command that started it, none of that process's. All of
it with the commands run as root, and again as another user (nobody), for
whom root's `tolvexan share` is the other user's.

Then two `remote run` copies in one settings folder: when the newer ends,
remote.pid names the older again, which still runs.

The ids come round for real: the test runs in a process-id namespace of its
own, where it sets the id that the kernel hands out next.

stale_pid_test.py TOLVEXAN TOLVEXAN_SERVER"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import Failure, Process, Stack, wait_for  # noqa: E402
from remote_pin import COMPUTER  # noqa: E402

TOLVEXAN, SERVER = (os.path.realpath(p) for p in sys.argv[1:3])
EMAIL = "owner@example.org"
NEW_PIN = "97531086"
SECRET = "TOLVEXAN_E2E_SECRET=the other process's own"
NOT_RUNNING = "Starts at login: yes (not running now; log: "
RESTART_BY_HAND = "If `tolvexan remote run` is running in a terminal, restart it to use the new PIN.\n"


def in_own_pid_namespace():
    """Runs the rest of this script as the only child of the first process
    of a new process-id namespace (with its own /proc), which reaps every
    process left to it: the copies started at login are no children of this
    test, and a killed one's id is free only once it is reaped."""
    if os.environ.get("TOLVEXAN_E2E_PID_NAMESPACE") != "1":
        env = dict(os.environ, TOLVEXAN_E2E_PID_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, *sys.argv], env)
    test = os.fork()
    if test == 0:
        return
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == test:
            sys.exit(os.waitstatus_to_exitcode(status))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read().decode(errors="replace").split("\0")


def read_pid(path):
    try:
        return int(open(path).read())
    except (OSError, ValueError):
        return None


def next_pid_is(pid):
    """The kernel hands `pid` to the next process started in this namespace."""
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(pid - 1))


AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def stale_pid_cases(stack, linked, user, problems):
    """Each case with the `remote` commands run as `user` ("root" or
    "nobody"), in settings of that user's own."""
    def folder(name):
        path = stack.folder(f"{user}-{name}")
        if user == "nobody":
            shutil.chown(path, "nobody", "nogroup")
        return path

    def as_user(argv, who=user):
        return [*AS_NOBODY, *argv] if who == "nobody" else argv

    config = folder("config")
    pid_file = os.path.join(config, "remote.pid")
    with open(os.path.join(config, "remote.json"), "w") as f:
        json.dump({"server": stack.url, "device": linked["device"], "token": linked["token"],
                   "pin_key": "ab" * 32, "name": COMPUTER, "owner": EMAIL}, f)
    os.chmod(os.path.join(config, "remote.json"), 0o600)
    if user == "nobody":
        shutil.chown(os.path.join(config, "remote.json"), "nobody", "nogroup")
    env = stack.env(HOME=folder("home"), TOLVEXAN_CONFIG_DIR=config, TOLVEXAN_SYSTEM_ROOT=folder("system"),
                    TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record", XDG_CONFIG_HOME=None,
                    LSAN_OPTIONS=os.environ.get("LSAN_OPTIONS"))

    def run(*args, **kwargs):
        return subprocess.run(as_user([TOLVEXAN, *args]), env=env, capture_output=True, text=True, timeout=60,
                              **kwargs)

    def install():
        done = run("remote", "install", "--test-pattern", "--no-banner")
        if done.returncode != 0 or "Online: reachable from" not in done.stdout:
            raise Failure(f"remote install as {user}: {done}")
        return read_pid(pid_file)

    # What takes the dead copy's id: each started as it is, with a secret of
    # its own in its environment, and the same emulated system as the
    # commands' (a copy started with a taker's environment is still the
    # login task's).
    other_user = "root" if user == "nobody" else "nobody"
    helper = os.path.join(folder("bin"), "tolvexan-helper")
    shutil.copy("/bin/sleep", helper)
    share = [TOLVEXAN, "--server", stack.url, "share"]
    own_share = dict(env, TOLVEXAN_CONFIG_DIR=folder("share"))
    others = stack.folder(f"{user}-others-share")
    if other_user == "nobody":
        shutil.chown(others, "nobody", "nogroup")
    other_share = dict(env, TOLVEXAN_CONFIG_DIR=others, HOME=others)
    takers = {
        "the user's own tolvexan share": (as_user(share), own_share, "Your code:"),
        "a tolvexan-server": (as_user([SERVER, "--listen", "127.0.0.1:0"]), env, "http://"),
        "a program named tolvexan-helper": (as_user([helper, "300"]), env, None),
        "another user's tolvexan share": (as_user(share, other_user), other_share, "Your code:"),
        "a program of another name": (as_user(["/bin/sleep", "300"]), env, None),
    }
    # Each taker gets the dead copy's id from the kernel ("reused"), or runs
    # under an id of its own that is then written into remote.pid
    # ("written"): the login task's record still names the dead copy.
    cases = [(taker, "pin", "reused") for taker in list(takers)[:4]] + [
        (taker, "pin", "written") for taker in list(takers)[1:4]] + [
        ("a program of another name", "uninstall", "reused"),
        ("a program of another name", "install", "reused"),
        ("a program named tolvexan-helper", "service off", "reused"),
    ]

    for taker, command, how in cases:
        what = f"{user}'s {command} after {taker} took the dead copy's id" if how == "reused" else \
            f"{user}'s {command} with the id of {taker} written into remote.pid"
        copy = install()
        os.kill(copy, signal.SIGKILL)
        wait_for(lambda: not os.path.exists(f"/proc/{copy}"), "the killed copy reaped")
        argv, taker_env, ready = takers[taker]
        if how == "reused":
            next_pid_is(copy)
        proc = Process(taker, argv, env=dict(taker_env, **dict([SECRET.split("=", 1)])), stdin=False)
        stack.processes.append(proc)
        try:
            if how == "written":
                copy = proc.proc.pid
            elif proc.proc.pid != copy:
                raise Failure(f"{taker} got id {proc.proc.pid}, not the dead copy's {copy}")
            if ready:
                proc.expect(lambda line: ready in line, f"{taker} started", timeout=30)
            else:
                program = os.path.realpath(argv[-2])
                wait_for(lambda: os.path.realpath(f"/proc/{copy}/exe") == program, f"{taker} started")

            if how == "written":
                with open(pid_file, "w") as f:
                    f.write(str(copy))
            status = run("remote", "status")
            if NOT_RUNNING not in status.stdout:
                problems.append(f"{what}: remote status said {status.stdout!r}")
            log = os.path.join(config, "remote.log")
            log_before = os.path.getsize(log)
            asked = time.monotonic()
            if command == "pin":
                done = run("remote", "pin", input=f"{NEW_PIN}\n{NEW_PIN}\n")
                wanted = (0, "PIN changed.\n" + RESTART_BY_HAND)
            elif command == "uninstall":
                done = run("remote", "uninstall")
                wanted = (0, "Remote access no longer starts at login, and is stopped.\n")
            elif command == "install":
                done = run("remote", "install", "--test-pattern", "--no-banner")
                wanted = (0, f'"{COMPUTER}" now starts at login, and is starting now.\n'
                             f"Online: reachable from {EMAIL}'s computers.\n")
            else:
                done = run("remote", "service", "off")
                wanted = (0, "Remote access runs from your login only (the lock screen can't be reached).\n")
            print(f"{what}: {time.monotonic() - asked:.2f} s")
            if done.returncode != wanted[0] or not done.stdout.endswith(wanted[1]):
                problems.append(f"{what}: it said {done.returncode} {done.stdout!r} {done.stderr!r}")
            if not alive(copy):
                problems.append(f"{what}: it ended {taker} ({proc.proc.wait(timeout=10)})")
            started = read_pid(pid_file)
            if command in ("install", "service off"):
                # The copy that it started has this command's environment.
                def online():
                    now = read_pid(pid_file)
                    with open(log, errors="replace") as f:
                        f.seek(log_before)
                        said = "Online:" in f.read()
                    return now if now and now != copy and alive(now) and said else None

                started = wait_for(online, f"the copy started by {command} online", timeout=30)
                started_env = environment_of(started)
                if SECRET in started_env or f"TOLVEXAN_CONFIG_DIR={config}" not in started_env:
                    problems.append(f"{what}: the copy it started has the environment of {taker}")
            elif started not in (None, copy) and alive(started):
                started_env = environment_of(started)
                problems.append(f"{what}: it started a copy"
                                + (f" with the environment of {taker}" if SECRET in started_env else ""))
        except Failure as e:
            problems.append(f"{what}: {e}")
        finally:
            proc.stop()
        run("remote", "uninstall")


def main():
    in_own_pid_namespace()
    failed = True
    stack = None
    problems = []
    try:
        stack = Stack(TOLVEXAN, SERVER)
        os.chmod(stack.root, 0o755)  # the other user reaches his folder inside
        linked = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL, "Owner")
        for user in ("root", "nobody"):
            stale_pid_cases(stack, linked, user, problems)

        config = stack.folder("root-config")
        pid_file = os.path.join(config, "remote.pid")
        env = stack.env(HOME=stack.folder("root-home"), TOLVEXAN_CONFIG_DIR=config,
                        TOLVEXAN_SYSTEM_ROOT=stack.folder("root-system"), TOLVEXAN_CAPTURE="synthetic",
                        TOLVEXAN_INPUT="record", XDG_CONFIG_HOME=None, LSAN_OPTIONS=os.environ.get("LSAN_OPTIONS"))

        def run(*args, **kwargs):
            return subprocess.run([TOLVEXAN, *args], env=env, capture_output=True, text=True, timeout=60, **kwargs)

        # Two copies run by hand in one settings folder: the newer's end
        # leaves remote.pid to the older.
        def start_copy(name):
            copy = Process(name, [TOLVEXAN, "remote", "run", "--test-pattern", "--no-banner"], env=env, stdin=False)
            stack.processes.append(copy)
            return copy

        # Each online, and so past the start where Ctrl+C only kills it.
        older = start_copy("older copy")
        older.expect(lambda line: line.startswith("Online:"), "the older copy online", timeout=30)
        if read_pid(pid_file) != older.proc.pid:
            raise Failure(f"remote.pid holds {read_pid(pid_file)}, not the older copy {older.proc.pid}")
        newer = start_copy("newer copy")
        newer.expect(lambda line: line.startswith("Online:"), "the newer copy online", timeout=30)
        if read_pid(pid_file) != newer.proc.pid:
            raise Failure(f"remote.pid holds {read_pid(pid_file)}, not the newer copy {newer.proc.pid}")
        newer.proc.send_signal(signal.SIGINT)
        newer.wait_end("after Ctrl+C")
        if not alive(older.proc.pid):
            raise Failure("the older copy ended with the newer")
        status = run("remote", "status")
        if f"Starts at login: no (running, pid {older.proc.pid}); turn on with:  tolvexan remote install\n" \
                not in status.stdout:
            problems.append(f"the newer of two copies ended: remote.pid holds {read_pid(pid_file)}, "
                            f"remote status said {status.stdout!r}")
        older.proc.send_signal(signal.SIGINT)
        older.wait_end("after Ctrl+C")
        if os.path.exists(pid_file):
            problems.append("the last copy ended and remote.pid stays")

        for problem in problems:
            print(problem)
        failed = bool(problems)
        if not failed:
            print("ok")
    except Exception:
        traceback.print_exc()
    finally:
        if stack:
            stack.close(failed)
            shutil.rmtree(stack.root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
