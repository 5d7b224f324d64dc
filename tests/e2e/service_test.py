"""End to end: the service under the emulated service manager. `tolvexan
system-install` sets it up (settings folder for SYSTEM and Administrators
only, the program twins, one firewall rule per twin, the registration) and
starts it; the supervisor keeps a host in the console session, moves it when
the session changes, and a host that ends with 75 stops the service with
1066/75, after which the manager's failure action starts it again;
`tolvexan system-uninstall` takes everything away. Then the user's side:
`remote service on|off` through the elevation prompt, refused and allowed,
and the per-user uninstall taking the service with it.

The host that the service starts is a stand-in script here (the real one is
the end-to-end test of remote access under the service): it notes its start
and ends with 75 when told.

Usage: service_test.py TOLVEXAN TOLVEXAN_SERVICES WORK_DIR"""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Failure, quit_service_manager, start_service_manager, wait_for  # noqa: E402

HOST_SCRIPT = """#!/bin/sh
echo "$$ $*" >> "$TOLVEXAN_SYSTEM_ROOT/hosts"
trap 'exit 1' TERM
while :; do
  if [ -e "$TOLVEXAN_SYSTEM_ROOT/host-exit-75" ]; then rm -f "$TOLVEXAN_SYSTEM_ROOT/host-exit-75"; exit 75; fi
  sleep 0.1
done
"""


def check(condition, what):
    if not condition:
        raise Failure(what)


def user_steps(program, env, tool, root):
    """`remote service on|off` as the user runs them, with the elevation
    prompt refused and allowed, `remote uninstall` keeping a service that
    it may not remove, and the per-user uninstall taking it away."""
    user = os.path.join(root, "user")
    os.makedirs(user, mode=0o700)
    saved = {"server": "http://127.0.0.1:9", "device": "d-2", "token": "t-2", "pin_key": "11" * 32,
             "name": "desk", "owner": "owner@example.org"}
    with open(os.path.join(user, "remote.json"), "w") as f:
        json.dump(saved, f)
    os.chmod(os.path.join(user, "remote.json"), 0o600)
    user_env = dict(env, TOLVEXAN_CONFIG_DIR=user)
    policy = os.path.join(root, "elevation", "policy")
    fingerprint_file = os.path.join(user, "service-settings")
    config = os.path.join(root, "services", "tolvexan", "config")

    def user_run(answer, *args):
        os.makedirs(os.path.dirname(policy), exist_ok=True)
        with open(policy, "w") as f:
            f.write(answer)
        return subprocess.run([program, *args], env=user_env, capture_output=True, text=True, timeout=120)

    refused = "Nothing changed: administrator rights weren't given.\n"
    r = user_run("refuse", "remote", "service", "on")
    check(r.returncode == 0 and r.stdout == refused, f"service on, refused: {r}")
    check(not os.path.exists(config), "a refused prompt set the service up")

    r = user_run("allow", "remote", "service", "on")
    check(r.returncode == 0 and r.stdout ==
          "Remote access runs as a service: the lock and sign-in screens can be reached too.\n", f"service on: {r}")
    check(tool("status", "tolvexan").stdout.startswith("tolvexan: running, process "), "the service is not running")
    with open(os.path.join(root, "ProgramData", "tolvexan", "remote.json")) as f:
        check(json.load(f)["token"] == "t-2", "the service has other settings")
    text = "\n".join(saved[k] for k in ("server", "device", "token", "pin_key"))
    check(open(fingerprint_file).read() == hashlib.sha256(text.encode()).hexdigest(), "service-settings")

    r = user_run("refuse", "remote", "service", "off")
    check(r.returncode == 0 and r.stdout == refused, f"service off, refused: {r}")
    check(os.path.exists(config), "a refused prompt took the service away")
    check(not os.path.exists(fingerprint_file), "service-settings stayed")

    # Nothing runs remote access and no login task starts it: it is off.
    r = user_run("allow", "remote", "service", "off")
    check(r.returncode == 0 and r.stdout ==
          "Remote access is off until `tolvexan remote install` or `tolvexan remote run` starts it.\n",
          f"service off: {r}")
    check(not os.path.exists(config), "the service is still there")
    check(not os.path.exists(os.path.join(root, "ProgramData", "tolvexan")), "the computer's settings stayed")

    r = user_run("allow", "remote", "service", "on")
    check(r.returncode == 0, f"service on again: {r}")
    r = user_run("refuse", "remote", "uninstall")
    check(r.returncode == 0 and r.stdout ==
          "The service stays (administrator rights weren't given); it stops by itself once the computer is off "
          "the account.\nRemote access wasn't set to start at login.\n", f"remote uninstall, refused: {r}")
    check(os.path.exists(config), "the service went without the prompt")

    r = user_run("allow", "uninstall")
    check(r.returncode == 0, f"uninstall: {r}")
    check(not os.path.exists(config), "uninstall left the service")
    check(not os.path.exists(os.path.join(root, "Program Files", "tolvexan")), "uninstall left the service's program")
    asked = open(os.path.join(root, "elevation", "asked")).read().split("\n")
    steps = [line.split(" ")[1] for line in asked if line]
    check(steps == ["system-install", "system-install", "system-uninstall", "system-uninstall", "system-install",
                    "system-uninstall", "system-uninstall", "firewall-remove"], f"prompts: {asked}")


def main():
    program, services_tool, work = sys.argv[1:4]
    work = os.path.abspath(work)
    os.makedirs(work, exist_ok=True)
    root = tempfile.mkdtemp(prefix="service-", dir=work)
    env = dict(os.environ, TOLVEXAN_SYSTEM_ROOT=root, TOLVEXAN_LOG="info")
    env.pop("ProgramData", None)
    env.pop("ProgramFiles", None)
    env.pop("ProgramW6432", None)
    data = os.path.join(root, "ProgramData", "tolvexan")
    files = os.path.join(root, "Program Files", "tolvexan")
    manager = start_service_manager(services_tool, env, root)
    try:
        tool = lambda *args: subprocess.run([services_tool, *args], env=env, capture_output=True, text=True)
        r = tool("--help")
        check(r.returncode == 0 and "status NAME" in r.stdout and "quit" in r.stdout, f"--help: {r}")
        r = tool("--version")
        version = subprocess.run([program, "--version"], capture_output=True, text=True).stdout
        check(r.returncode == 0 and r.stdout == version.replace("tolvexan ", "tolvexan-services ", 1)
              and r.stdout.startswith("tolvexan-services 0.1.0 (build "), f"--version: {r} / {version}")
        for args, says in ((("stats", "tolvexan"), "unknown command: stats"),
                           (("start",), "wrong number of arguments for start"),
                           (("control", "tolvexan", "x"), "not a number: x")):
            r = tool(*args)
            check(r.returncode == 2 and r.stderr.startswith(f"tolvexan-services: {says}\n")
                  and "status NAME" in r.stderr, f"{args}: {r}")
        r = tool("status", "tolvexan")
        check(r.returncode == 1 and r.stderr.startswith("tolvexan-services: "), f"status of no service: {r}")

        settings = os.path.join(root, "settings.json")
        with open(settings, "w") as f:
            json.dump({"server": "http://127.0.0.1:9", "device": "d-1", "token": "", "pin_key": "00" * 32,
                       "name": "office-pc", "owner": "owner@example.org"}, f)
        r = subprocess.run([program, "system-install", settings], env=env, capture_output=True, text=True)
        check(r.returncode == 1 and "not a settings hand-off file" in r.stderr, f"a file others can read: {r}")
        os.chmod(settings, 0o600)
        r = subprocess.run([program, "system-install", settings], env=env, capture_output=True, text=True)
        check(r.returncode == 1 and "the settings carry no device token" in r.stderr, f"empty token: {r}")
        check(not os.path.exists(os.path.join(root, "services", "tolvexan")), "an empty token set something up")

        with open(settings, "w") as f:
            json.dump({"server": "http://127.0.0.1:9", "device": "d-1", "token": "t-1", "pin_key": "00" * 32,
                       "name": "office-pc", "owner": "owner@example.org"}, f)
        os.chmod(settings, 0o600)
        for _ in range(2):  # a second set-up over a running service
            # Whatever umask the caller has, the folders of the program that
            # the service runs as root are closed to others.
            r = subprocess.run([program, "system-install", settings], env=env, capture_output=True, text=True,
                               umask=0)
            check(r.returncode == 0, f"system-install: {r}")
            for folder in (os.path.dirname(files), files, data):
                mode = stat.S_IMODE(os.stat(folder).st_mode)
                check(mode & 0o022 == 0, f"{folder} is open to others: {oct(mode)}")
            wait_for(lambda: tool("status", "tolvexan").stdout.startswith("tolvexan: running, process "),
                     "the service running", timeout=60)
        with open(os.path.join(data, "remote.json")) as f:
            text = f.read()
        check(text.startswith('{\n  "server"'), f"remote.json is not indented by two: {text!r}")
        check(stat.S_IMODE(os.stat(data).st_mode) == 0o700, "the settings folder is open to others")
        rules = open(os.path.join(root, "firewall", "rules")).read().splitlines()
        check(len(rules) == 2 and all(r.startswith("tolvexan (service)\tin\tallow") for r in rules), f"rules: {rules}")

        # From here on the host is the stand-in: the service runs the console
        # twin, the window twin is what it starts as the host.
        # `stop` says what happened: it waits for the stop.
        r = tool("stop", "tolvexan")
        check(r.returncode == 0 and r.stdout == "tolvexan stopped (exit code 0).\n", f"stop: {r.stdout} {r.stderr}")
        check(tool("status", "tolvexan").stdout == "tolvexan: stopped, exit code 0\n", "the service stopped cleanly")
        config = os.path.join(root, "services", "tolvexan", "config")
        with open(config) as f:
            lines = f.read().replace(f"program={files}/tolvexanw\n", f"program={files}/tolvexan\n")
        with open(config, "w") as f:
            f.write(lines)
        script = os.path.join(files, "tolvexanw.new")
        with open(script, "w") as f:
            f.write(HOST_SCRIPT)
        os.chmod(script, 0o755)
        os.rename(script, os.path.join(files, "tolvexanw"))
        hosts = os.path.join(root, "hosts")
        started = os.path.join(root, "sessions", "started")

        def host_lines():
            return open(hosts).read().splitlines() if os.path.exists(hosts) else []

        def started_lines():
            return open(started).read().splitlines() if os.path.exists(started) else []

        before = len(started_lines())
        r = tool("start", "tolvexan")
        check(r.returncode == 0, f"start: {r.stderr}")
        wait_for(lambda: len(host_lines()) == 1, "the host in the console session")
        check(host_lines()[0].split()[1:] == ["remote", "run", "--system", "--no-banner", "--log-file",
                                              os.path.join(data, "remote.log")], f"host argv: {host_lines()}")
        # The service notes the start once the process exists: it may come
        # after the host's own first line.
        wait_for(lambda: len(started_lines()) > before, "the start in the session records")
        check("session=1 token=service desktop=winsta0\\default" in started_lines()[before], started_lines())

        # A session change moves it, with winlogon's token there.
        with open(os.path.join(root, "sessions", "winlogon-2"), "w") as f:
            f.write("777")
        r = tool("console", "2", "tolvexan")
        check(r.returncode == 0 and r.stdout == "The console is in session 2, and tolvexan was told of the change.\n",
              f"session change: {r.stdout} {r.stderr}")
        wait_for(lambda: len(host_lines()) == 2, "the host moved")
        wait_for(lambda: len(started_lines()) > before + 1, "the move in the session records")
        check(started_lines()[-1].endswith("session=2 token=winlogon desktop=winsta0\\default"), started_lines())

        # 75: the service stops with 1066/75 and the manager starts it again.
        open(os.path.join(root, "host-exit-75"), "w").close()
        events = os.path.join(root, "services", "tolvexan", "events")
        wait_for(lambda: "status 1 1066 75" in open(events).read(), "the stop with 1066/75")
        wait_for(lambda: "restart in 2000" in open(events).read(), "the failure action")
        wait_for(lambda: len(host_lines()) == 3, "a host of the restarted service", timeout=20)
        check(tool("status", "tolvexan").stdout.startswith("tolvexan: running, process "),
              "the service is not running again")

        r = subprocess.run([program, "system-uninstall"], env=env, capture_output=True, text=True)
        check(r.returncode == 0, f"system-uninstall: {r}")
        check(not os.path.exists(os.path.join(root, "services", "tolvexan", "config")), "the service is still there")
        check(open(os.path.join(root, "firewall", "rules")).read() == "", "the rules are still there")
        check(not os.path.exists(data) and not os.path.exists(files), "the folders are still there")

        user_steps(program, env, tool, root)
    finally:
        quit_service_manager(services_tool, env, manager)
        shutil.rmtree(root, ignore_errors=True)
    print("service: ok")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
