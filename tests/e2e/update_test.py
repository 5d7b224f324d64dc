"""The signed self-update against tolvexan-server: every refusal leaves the
installed copy as it was, and a real second build is served, installed and
run.

update_test.py TOLVEXAN TOLVEXAN_NEXT TOLVEXAN_SERVER UPDATE_KEY"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Failure, Stack, place  # noqa: E402

TOLVEXAN, TOLVEXAN_NEXT, SERVER, KEY = sys.argv[1:5]


def build_of(program):
    out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60).stdout
    return int(out.split("(build ")[1].split(")")[0])


def stamp_image(build, filler=b"\x7fELF not a program"):
    """A small program image that carries the build stamp as the program does."""
    return filler + b"\0" * 16 + f"0.1.0 (build {build})".encode("utf-16-le") + b"\0\0tail"


class FaultServer:
    """A loopback HTTP server whose replies go wrong on purpose."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.routes = {}
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            path = data.split(b" ")[1].decode()
            reply = self.routes.get(path)
            if reply is None:
                reply = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
            if reply:  # an empty reply: the connection drops without one
                conn.sendall(reply)


def reply(status, body, length=None):
    length = len(body) if length is None else length
    head = f"HTTP/1.1 {status}\r\nContent-Type: application/octet-stream\r\nContent-Length: {length}\r\n"
    return head.encode() + b"Connection: close\r\n\r\n" + body


def server_tools(build):
    """tolvexan-server's own: its version line, `update-key` run twice (the
    key kept, its public half shown again), and an --updates folder that is
    missing, refused at the start."""
    def run(*args):
        return subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=30)

    r = run("--version")
    if (r.returncode, r.stdout) != (0, f"tolvexan-server 0.1.0 (build {build})\n"):
        raise Failure(f"tolvexan-server --version: {r}")
    with tempfile.TemporaryDirectory(prefix="tvx-server-tools-") as folder:
        key = os.path.join(folder, "twice.key")
        first, second = run("update-key", key), run("update-key", key)
        if first.returncode != 0 or len(first.stdout) != 45:
            raise Failure(f"update-key: {first}")
        if (second.returncode, second.stdout) != (0, first.stdout) or "holds a key already" not in second.stderr \
                or "-DTOLVEXAN_UPDATE_KEY=" + first.stdout not in second.stderr:
            raise Failure(f"update-key again: {second}")
        missing = os.path.join(folder, "no-such-folder")
        r = run("--listen", "127.0.0.1:0", "--updates", missing)
        if r.returncode != 1 or r.stdout != "" or missing not in r.stderr:
            raise Failure(f"--updates with a missing folder: {r}")
        # A plain file is no folder, and a key file's missing folder is named.
        r = run("--listen", "127.0.0.1:0", "--updates", key)
        if (r.returncode, r.stdout, r.stderr) != (
                1, "", f"Error: --updates {key}: not a folder (it holds {{platform}}.json and the program files)\n"):
            raise Failure(f"--updates with a plain file: {r}")
        r = run("update-key", os.path.join(missing, "x.key"))
        if (r.returncode, r.stdout, r.stderr) != (
                1, "", f"Error: {missing}/x.key\n\nCaused by:\n    its folder {missing} does not exist\n"):
            raise Failure(f"update-key in a missing folder: {r}")


def main():
    stack_root = None
    failed = True
    updates = None
    stack = None
    try:
        old_build = build_of(TOLVEXAN)
        next_build = build_of(TOLVEXAN_NEXT)
        assert next_build > old_build, (old_build, next_build)

        # Staged first: the server reads the folder at each request.
        updates = tempfile.mkdtemp(prefix="tvx-updates-")
        server_tools(old_build)
        stack = Stack(TOLVEXAN, SERVER, ["--updates", updates])
        stack_root = stack.root
        faults = FaultServer()
        manifest_path = os.path.join(updates, "windows.json")

        installed = stack.folder("Programs/tolvexan")
        for twin in ("tolvexanw", "tolvexan"):
            place(TOLVEXAN, os.path.join(installed, twin))
        program = os.path.join(installed, "tolvexan")

        def snapshot():
            return sorted((n, os.stat(os.path.join(installed, n)).st_ino) for n in os.listdir(installed))

        before = snapshot()

        def run_update(server):
            env = stack.env(HOME=stack.folder("home"), TOLVEXAN_LOG="warn")
            return subprocess.run([program, "--server", server, "update"], capture_output=True, text=True,
                                  env=env, timeout=600)

        def sign_timeout(path):
            # Signing reads the whole file: the real build is hundreds of
            # megabytes in a sanitized build.
            return 60 + os.path.getsize(path) / 4e6

        def stage(image, build, name="tolvexan-0.1.1.exe", by_hand=False, **overrides):
            """Writes the file and a manifest signed by sign-update, then applies
            overrides. sign-update takes the manifest's version, build, file,
            hash and size from the program file; by hand, the manifest says
            them itself, also where the file's stamp says otherwise."""
            path = os.path.join(updates, name)
            if os.path.exists(path):
                os.remove(path)
            if isinstance(image, str):  # a program file of the build
                place(image, path)
            else:
                with open(path, "wb") as f:
                    f.write(image)
            if os.path.exists(manifest_path):
                os.remove(manifest_path)  # made by sign-update
            command = [SERVER, "sign-update", "--key", KEY, "--program", path, manifest_path]
            if by_hand:
                with open(manifest_path, "w") as f:
                    json.dump({"version": "0.1.1", "build": build, "file": name,
                               "sha256": hashlib.sha256(image).hexdigest(), "size": len(image)}, f)
                command = [SERVER, "sign-update", "--key", KEY, manifest_path]
            subprocess.run(command, check=True, capture_output=True, timeout=sign_timeout(path))
            with open(manifest_path) as f:
                manifest = json.load(f)
            if manifest["build"] != build:
                raise Failure(f"sign-update announced build {manifest['build']}, not {build}: {manifest}")
            manifest.update(overrides)
            with open(manifest_path, "w") as f:
                json.dump(manifest, f)
            return manifest

        def resign(manifest, key=KEY):
            with open(manifest_path, "w") as f:
                json.dump(manifest, f)
            subprocess.run([SERVER, "sign-update", "--key", key, manifest_path], check=True, capture_output=True,
                           timeout=60)

        good = stamp_image(next_build)
        other_key = os.path.join(stack.root, "other.key")
        subprocess.run([SERVER, "update-key", other_key], check=True, capture_output=True, timeout=60)

        def no_file():
            os.remove(os.path.join(updates, "tolvexan-0.1.1.exe"))

        def changed_manifest():
            m = json.load(open(manifest_path))
            m["version"] = "0.1.2"
            json.dump(m, open(manifest_path, "w"))

        def changed_file():
            path = os.path.join(updates, "tolvexan-0.1.1.exe")
            data = bytearray(open(path, "rb").read())
            data[3] ^= 1
            open(path, "wb").write(data)

        def truncated_file():
            path = os.path.join(updates, "tolvexan-0.1.1.exe")
            data = open(path, "rb").read()
            open(path, "wb").write(data[:-1])

        def uppercase_hash():
            m = json.load(open(manifest_path))
            m["sha256"] = m["sha256"].upper()
            resign(m)

        def empty_signature():
            m = json.load(open(manifest_path))
            m["signature"] = ""
            json.dump(m, open(manifest_path, "w"))

        def other_signature():
            resign(json.load(open(manifest_path)), other_key)

        def fault(path, answer):
            def arm():
                faults.routes.clear()
                faults.routes["/api/updates/windows"] = reply("200 OK", open(manifest_path, "rb").read())
                faults.routes[path] = answer
            return arm

        size = len(good)
        cases = [
            # (name, image, change, via the fault server, expected text)
            ("manifest 403", good, fault("/api/updates/windows", reply("403 Forbidden", b"{}")), True, "403"),
            ("manifest 500", good, fault("/api/updates/windows", reply("500 Internal Server Error", b"{}")), True,
             "500"),
            ("manifest dropped", good, fault("/api/updates/windows", b""), True, "no complete reply"),
            ("download 404", good, no_file, False, "404"),
            ("download truncated on the wire", good,
             fault("/download/tolvexan-0.1.1.exe", reply("200 OK", good[:-5], size)), True, "no complete reply"),
            ("download dropped", good, fault("/download/tolvexan-0.1.1.exe", b""), True, "no complete reply"),
            ("file one byte short", good, truncated_file, False, f"downloaded {size - 1} bytes, expected {size}"),
            ("manifest byte changed", good, changed_manifest, False, "the update isn't signed with our update key"),
            ("file byte changed", good, changed_file, False, "the download doesn't match the manifest's hash"),
            ("uppercase hash", good, uppercase_hash, False, "the download doesn't match the manifest's hash"),
            ("wrong stamp", stamp_image(next_build + 7), None, False,
             f"the program is build Some({next_build + 7}), not {next_build} as announced"),
            ("no stamp", b"\x7fELF no stamp at all", None, False,
             f"the program is build None, not {next_build} as announced"),
            ("empty signature", good, empty_signature, False, "the update isn't signed"),
            ("other key", good, other_signature, False, "the update isn't signed with our update key"),
        ]
        started = time.monotonic()
        for name, image, change, via_faults, text in cases:
            stage(image, next_build, by_hand=name in ("wrong stamp", "no stamp"))
            if change:
                change()
            result = run_update(faults.url if via_faults else stack.url)
            if result.returncode != 1 or text not in result.stderr:
                raise Failure(f"{name}: exit {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")
            if snapshot() != before:
                raise Failure(f"{name}: the install folder changed: {snapshot()} != {before}")
            print(f"refused as it should: {name} ({time.monotonic() - started:.1f} s)")

        # Nothing newer: no check of the signature at all.
        stage(stamp_image(old_build), old_build, signature="")
        resign_free = run_update(stack.url)
        if resign_free.returncode != 0 or f"Up to date (0.1.0 (build {old_build}))." not in resign_free.stdout:
            raise Failure(f"same build: {resign_free}")

        # The real second build, served and installed over the running copy.
        print(f"same build ({time.monotonic() - started:.1f} s)")
        stage(TOLVEXAN_NEXT, next_build)
        result = run_update(stack.url + "//")
        if result.returncode != 0:
            raise Failure(f"install: {result}")
        expected = [f"Installing version 0.1.0 (build {next_build})\u2026",
                    f"Updated to build {next_build}: it starts at the next start (remote access: within a minute)."]
        if result.stdout.splitlines() != expected:
            raise Failure(f"install printed {result.stdout!r}")
        digest = hashlib.sha256(open(TOLVEXAN_NEXT, "rb").read()).hexdigest()
        for twin in ("tolvexanw", "tolvexan"):
            path = os.path.join(installed, twin)
            if hashlib.sha256(open(path, "rb").read()).hexdigest() != digest:
                raise Failure(f"{twin} is not the served build")
            if not os.access(path, os.X_OK):
                raise Failure(f"{twin} is not executable")
        if sorted(os.listdir(installed)) != ["tolvexan", "tolvexanw"]:
            raise Failure(f"left in the install folder: {os.listdir(installed)}")
        print(f"installed ({time.monotonic() - started:.1f} s)")
        # The next start runs the new build, which finds itself up to date.
        again = run_update(stack.url)
        if again.returncode != 0 or f"Up to date (0.1.0 (build {next_build}))." not in again.stdout:
            raise Failure(f"after the update: {again}")

        # An old copy beside a window twin that is already new: only a restart is missing.
        beside = stack.folder("beside")
        place(TOLVEXAN, os.path.join(beside, "tolvexan"))
        place(TOLVEXAN_NEXT, os.path.join(beside, "tolvexanw"))
        env = stack.env(HOME=stack.folder("home"), TOLVEXAN_LOG="warn")
        late = subprocess.run([os.path.join(beside, "tolvexan"), "--server", stack.url, "update"],
                              capture_output=True, text=True, env=env, timeout=120)
        if late.returncode != 0 or late.stdout != (
                f"Version 0.1.0 (build {next_build}) is installed already: restart tolvexan.\n"):
            raise Failure(f"installed already: {late}")
        failed = False
        print("ok")
    except Exception:
        traceback.print_exc()
    finally:
        if stack:
            stack.close(failed)
        for folder in (updates, stack_root):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
