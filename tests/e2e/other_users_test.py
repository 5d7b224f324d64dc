"""End to end: another local user of the same computer (nobody, through
setpriv) against this user's program.
- hand-off: nobody makes the settings hand-off folder of this user's name in
  the shared temporary folder first; `remote service on` still works;
- link: nobody plants a link above the service's folders in a shared sticky
  folder, to a folder of root's; `system-install` refuses it;
- walk: the service's folders named with ".." after a link of nobody's (to
  a folder of nobody's where remote.json is planted), after a link of our
  own, at the root and many in a row: the folder checked is the one the
  system reaches, and what is written goes there (and what
  `system-uninstall` removes);
- files: nobody puts a FIFO, a link to /dev/zero or a file of more than 1 MiB
  in place of a settings file; the command that reads it answers at once,
  naming the file, instead of waiting for ever or reading without end;
- log: daemon makes an empty log open to all (umask 000) in a folder that
  everyone may write; nobody's `--log-file` there is refused, and so is
  ours, and the file stays empty; a remote.log that nobody planted is
  neither written nor read by the login task's start.

Usage: other_users_test.py TOLVEXAN TOLVEXAN_SERVICES WORK_DIR"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Failure, check, quit_service_manager, start_service_manager  # noqa: E402

SAVED = {"server": "http://127.0.0.1:9", "device": "d-1", "token": "t-1", "pin_key": "00" * 32,
         "name": "office-pc", "owner": "owner@example.org"}
# A command that answers at once; what hangs or grows is stopped here.
ANSWER_WITHIN = 60


def as_nobody(*argv):
    subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv], check=True)


def as_user(user, group, argv, env, umask=None):
    """argv run as another user, with `umask` set for it."""
    setpriv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups"]
    try:
        return subprocess.run(setpriv + argv, env=env, capture_output=True, text=True, timeout=ANSWER_WITHIN,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))
    except subprocess.TimeoutExpired:
        raise Failure(f"{argv[1:]} did not answer within {ANSWER_WITHIN} s")


def run(argv, env):
    try:
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=ANSWER_WITHIN)
    except subprocess.TimeoutExpired:
        raise Failure(f"{argv[1:]} did not answer within {ANSWER_WITHIN} s")


def write_private(path, saved):
    with open(path, "w") as f:
        json.dump(saved, f)
    os.chmod(path, 0o600)


def handoff(program, env, root, shared):
    """The hand-off folder of this user's old fixed name, made first by
    nobody, blocks nothing."""
    shared = os.path.join(shared, "handoff")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    user = os.path.join(root, "user")
    os.makedirs(user, mode=0o700)
    write_private(os.path.join(user, "remote.json"), SAVED)
    os.makedirs(os.path.join(root, "elevation"), exist_ok=True)
    with open(os.path.join(root, "elevation", "policy"), "w") as f:
        f.write("allow")
    squatted = os.path.join(shared, f"tolvexan-setup-{os.geteuid()}")
    as_nobody("mkdir", "-m", "700", squatted)
    user_env = dict(env, TOLVEXAN_CONFIG_DIR=user, TMPDIR=shared)
    r = run([program, "remote", "service", "on"], user_env)
    check(r.returncode == 0 and r.stdout.startswith("Remote access runs as a service"),
          f"service on with the hand-off folder taken: {r}")
    with open(os.path.join(root, "ProgramData", "tolvexan", "remote.json")) as f:
        check(json.load(f)["token"] == "t-1", "the service has other settings")
    check(os.listdir(shared) == [os.path.basename(squatted)], f"hand-off left behind: {os.listdir(shared)}")


def planted_link(program, env, root, shared):
    """A link of nobody's above the program or the settings folder, to a
    folder of root's that is fine in itself: nobody could point it elsewhere
    later, so it is refused. (A link of root's is followed: the unit test.)"""
    settings = os.path.join(root, "settings.json")
    for n, variable in enumerate(("ProgramW6432", "ProgramData")):
        real = os.path.join(root, f"real-{n}")
        os.makedirs(real)
        link = os.path.join(shared, f"link-{n}")
        as_nobody("ln", "-s", real, link)
        write_private(settings, SAVED)
        r = run([program, "system-install", settings], dict(env, **{variable: link}))
        check(r.returncode == 1 and f"{link} is a link of another user, so the service's program can't be "
              "kept there" in r.stderr, f"{variable} through nobody's link: {r}")
        check(os.listdir(real) == [], f"{variable}: {os.listdir(real)} made behind nobody's link")


def walked_paths(program, env, root, shared):
    """".." in the service's folders, taken as the system takes it: from
    the folder a link leads to, not the one that holds the link."""
    nobodys = os.path.join(shared, "nobodys")
    as_nobody("mkdir", "-p", os.path.join(nobodys, "inner"), os.path.join(nobodys, "X", "tolvexan"))
    planted = os.path.join(nobodys, "X", "tolvexan", "remote.json")
    as_nobody("install", "-m", "666", "/dev/null", planted)
    as_nobody("ln", "-s", os.path.join(nobodys, "inner"), os.path.join(shared, "theirs"))
    ours = os.path.join(root, "ours", "inner")
    os.makedirs(ours)
    os.symlink(ours, os.path.join(shared, "ours"))
    why = "is a link of another user, so the service's program can't be kept there"
    refused = ("refused", f"{shared}/theirs {why}")
    cases = [
        # what, variable, its value, where remote.json or the program lands (or the refusal)
        ("after nobody's link", "ProgramData", f"{shared}/theirs/../X", refused),
        ("after nobody's link", "ProgramW6432", f"{shared}/theirs/../X", refused),
        ("at the root, after our link", "ProgramData", f"/../..{shared}/ours/../X", f"{root}/ours/X/tolvexan"),
        ("many in a row", "ProgramW6432", f"{shared}/ours/./../../../{os.path.basename(root)}/pf/",
         f"{root}/pf/tolvexan"),
    ]
    settings = os.path.join(root, "settings.json")
    for what, variable, value, lands in cases:
        write_private(settings, SAVED)
        r = run([program, "system-install", settings], dict(env, **{variable: value}))
        name = f"{variable}={value} ({what})"
        if isinstance(lands, str):
            check(r.returncode == 0, f"{name}: {r}")
            file = "remote.json" if variable == "ProgramData" else "tolvexanw"
            check(os.path.isfile(os.path.join(lands, file)), f"{name}: no {file} in {lands}")
        else:
            check(r.returncode == 1 and lands[1] in r.stderr, f"{name}: {r}")
        check(os.path.getsize(planted) == 0, f"{name}: written into nobody's planted file")
        check(os.listdir(os.path.join(nobodys, "X", "tolvexan")) == ["remote.json"],
              f"{name}: written into nobody's folder")
    # The folders of the paths' textual normal forms are not made.
    for normal in (os.path.join(shared, "X"), os.path.join("/", os.path.basename(root))):
        check(not os.path.exists(normal), f"{normal} was made")
    # Taken away by the same walk: through nobody's link nothing is removed
    # (nobody could point it at any folder of that name), through our own
    # the folders the set-up reached go.
    r = run([program, "system-uninstall"], dict(env, ProgramData=f"{shared}/theirs/../X"))
    check(r.returncode == 1 and f"{shared}/theirs is a link of another user, so it is left as it is" in r.stderr,
          f"system-uninstall through nobody's link: {r}")
    check(os.path.isfile(planted), "system-uninstall removed nobody's folder")
    r = run([program, "system-uninstall"], dict(env, ProgramData=cases[2][2], ProgramW6432=cases[3][2]))
    check(r.returncode == 0, f"system-uninstall through our link: {r}")
    for gone in (cases[2][3], cases[3][3]):
        check(not os.path.exists(gone), f"system-uninstall left {gone}")


def planted_files(program, env, shared):
    """Each settings file as nobody plants it, by kind, and the command that
    reads it."""
    kinds = {
        "fifo": (["mkfifo"], "not a regular file"),
        "zero": (["ln", "-s", "/dev/zero"], "not a regular file"),
        "big": (["truncate", "-s", str((1 << 20) + 1)], "larger than 1 MiB"),
    }
    cases = [
        # file, command, whether remote.json is there too, the error (None: the file is taken as absent)
        ("remote.json", ["remote", "status"], False, True),
        ("account.json", ["computers", "--server", "http://127.0.0.1:9"], False, True),
        ("remote.pid", ["remote", "status"], True, False),
    ]
    n = 0
    for file, command, with_remote, fails in cases:
        for kind, (make, error) in kinds.items():
            n += 1
            folder = os.path.join(shared, f"settings-{n}")
            as_nobody("mkdir", folder)
            if with_remote:
                with open(os.path.join(folder, "remote.json"), "w") as f:
                    json.dump(SAVED, f)
            path = os.path.join(folder, file)
            as_nobody(*make, path)
            r = run([program, *command], dict(env, TOLVEXAN_CONFIG_DIR=folder))
            what = f"{file} as {kind}, {' '.join(command)}"
            if fails:
                check(r.returncode == 1 and f"{path}: {error}" in r.stderr, f"{what}: {r}")
            else:
                check(r.returncode == 0 and "Starts at login: no (turn on with" in r.stdout, f"{what}: {r}")


def planted_log(program, env, shared):
    """A log file that another user made in the log's place, open to all:
    whoever runs with `--log-file` there writes nothing into it."""
    folder = os.path.join(shared, "logs")
    os.mkdir(folder)
    os.chmod(folder, 0o1777)
    victim = os.path.join(folder, "victim.log")
    r = as_user("daemon", "daemon", ["sh", "-c", f': > "{victim}"'], env, umask=0)
    check(r.returncode == 0 and os.stat(victim).st_mode & 0o777 == 0o666, f"daemon's log: {r}")
    settings = os.path.join(shared, "nobodys-settings")
    as_nobody("mkdir", settings)
    nobody_env = dict(env, TOLVEXAN_CONFIG_DIR=settings, HOME=settings)
    runs = [
        ("nobody", lambda argv: as_user("nobody", "nogroup", argv, nobody_env, umask=0)),
        ("root", lambda argv: run(argv, dict(env, TOLVEXAN_CONFIG_DIR=settings))),
    ]
    for who, start in runs:
        r = start([program, "--log-file", victim, "remote", "status"])
        check(r.returncode == 1 and f"could not open the log file {victim}\n" in r.stderr
              and "it is another user's file" in r.stderr, f"{who}'s --log-file into daemon's log: {r}")
        check(os.path.getsize(victim) == 0 and os.stat(victim).st_mode & 0o777 == 0o666,
              f"{who} wrote into daemon's log, or changed it")
    # remote.log planted by nobody in a settings folder open to all: the
    # login task's copy writes nothing there, and `remote install` takes
    # nothing that nobody writes there for its start.
    shared_settings = os.path.join(shared, "shared-settings")
    os.mkdir(shared_settings)
    os.chmod(shared_settings, 0o1777)
    write_private(os.path.join(shared_settings, "remote.json"), SAVED)
    planted = os.path.join(shared_settings, "remote.log")
    as_user("nobody", "nogroup", ["sh", "-c", f'echo "Online: planted" > "{planted}"'], env, umask=0)
    install_env = dict(env, TOLVEXAN_CONFIG_DIR=shared_settings, XDG_CONFIG_HOME=os.path.join(shared, "xdg"),
                       TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record")
    r = run([program, "remote", "install", "--no-banner"], install_env)
    run([program, "remote", "uninstall"], install_env)
    check(r.returncode == 1 and f"its log: {planted}" in r.stderr and "it is another user's file" in r.stderr,
          f"remote install with nobody's remote.log: {r}")
    with open(planted) as f:
        check(f.read() == "Online: planted\n", "written into nobody's remote.log")


def main():
    program, services_tool, work = sys.argv[1:4]
    work = os.path.abspath(work)
    os.makedirs(work, exist_ok=True)
    root = tempfile.mkdtemp(prefix="others-", dir=work)
    # The shared temporary folder, as /tmp is: open to every user, sticky.
    shared = tempfile.mkdtemp(prefix="tvx-shared-", dir="/tmp")
    os.chmod(shared, 0o1777)
    env = dict(os.environ, TOLVEXAN_SYSTEM_ROOT=root, TOLVEXAN_LOG="info")
    for variable in ("ProgramData", "ProgramFiles", "ProgramW6432", "TOLVEXAN_CONFIG_DIR"):
        env.pop(variable, None)
    try:
        planted_files(program, env, shared)
        planted_log(program, env, shared)
        manager = start_service_manager(services_tool, env, root)
        try:
            planted_link(program, env, root, shared)
            walked_paths(program, env, root, shared)
            handoff(program, env, root, shared)
        finally:
            quit_service_manager(services_tool, env, manager)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(shared, ignore_errors=True)
    print("other users: ok")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
