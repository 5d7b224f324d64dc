"""`remote run --system`, the copy of remote access that the service starts,
run as it is built (under the sanitizers in the dev build): its last line,
its exit code and what it leaves behind when the account no longer knows
the computer while a tray client is connected to its status pipe."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import JsonStandIn, serve_stand_in, write_service_settings  # noqa: E402


def check(condition, what):
    if not condition:
        print("FAIL:", what, flush=True)
        sys.exit(1)


def main():
    program, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    root = tempfile.mkdtemp(prefix="system-child-", dir=os.path.abspath(work))
    data = os.path.join(root, "ProgramData", "tolvexan")
    os.makedirs(data)
    pipe_path = os.path.join(root, "pipe", "tolvexan-remote")
    client_ready = threading.Event()

    class Server(JsonStandIn):
        # Every request is answered 401 (the account no longer knows this
        # computer), but only once a client holds the status pipe.
        def answer(self):
            client_ready.wait(60)
            return 401, b'{"error":"unknown device"}'

    httpd = serve_stand_in(Server)
    remote_json = write_service_settings(data, httpd)

    env = dict(os.environ, TOLVEXAN_SYSTEM_ROOT=root, TOLVEXAN_ICE_ADDRESSES="127.0.0.1",
               TOLVEXAN_CAPTURE="synthetic", TOLVEXAN_INPUT="record")
    for name in ("ProgramData", "ProgramFiles", "ProgramW6432"):
        env.pop(name, None)
    child = subprocess.Popen([program, "remote", "run", "--system"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    holder = None
    try:
        # The tray's side: connect once the pipe is there, take the first line.
        while holder is None and child.poll() is None:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(10)
            try:
                s.connect(pipe_path)
                holder = s
            except OSError:
                s.close()
                threading.Event().wait(0.05)
        check(holder is not None, "the status pipe never came up")
        line = b""
        while not line.endswith(b"\n"):
            chunk = holder.recv(200)
            check(chunk, "the pipe closed before its first line")
            line += chunk
        check(json.loads(line) == {"name": "office-pc", "state": "starting"}, f"first status: {line!r}")
        client_ready.set()
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        httpd.shutdown()
    check("LeakSanitizer" not in err and "AddressSanitizer" not in err, f"sanitizer report:\n{err[-4000:]}")
    check(child.returncode == 0, f"exit code {child.returncode}:\n{err[-2000:]}")
    check(out.strip().splitlines()[-1:] ==
          ["This computer was removed from owner@example.org's account, so remote access is now off."],
          f"printed: {out!r}")
    check(not os.path.exists(remote_json), "remote.json is still there")
    check(not os.path.exists(os.path.join(data, "remote.pid")), "remote.pid is still there")
    # The connection ended with the run: the client sees the end of the stream.
    holder.settimeout(10)
    check(holder.recv(200) == b"", "the pipe's client was not let go")
    print("ok")


if __name__ == "__main__":
    main()
