"""Helpers for end-to-end tests of the built programs, on loopback only.

As a module (put this folder on sys.path):

    with Server(server_bin) as server:             # tolvexan-server on 127.0.0.1
        env = program_env(config_dir)               # clean env for `tolvexan`
        sign_in(tolvexan_bin, server.url, env, "ann@example.com")
        device = link_device(server.url, "Office", "ann@example.com")

As a program, for tests in other languages (prints the signed-in e-mail
address on success, the run's output and exit code 1 on failure):

    tolvexan_e2e.py signin --bin TOLVEXAN --server URL --config-dir DIR \
        --email ann@example.com [--name Ann]

`sign_in` runs `tolvexan signin` for the given TOLVEXAN_CONFIG_DIR, reads the
code it prints, approves it on the server's approval page as a browser would
(GET the page, POST its form) and waits for the run to end. `program_env`
puts a stand-in xdg-open first on PATH, so that no browser ever opens; it
records the addresses it was given in "{config_dir}/opened-urls".
"""
import argparse
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

TIMEOUT = 30

# Nothing here may ever leave this machine: the proxy settings of the
# environment are not used, and only loopback addresses are accepted.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _check_loopback(url):
    host = urllib.parse.urlsplit(url).hostname
    if host not in ("127.0.0.1", "::1", "localhost"):
        raise ValueError(f"not a loopback address: {url}")


def http(method, url, body=None, token=None, content_type="application/json"):
    """One request; returns (status, body text) for any status."""
    _check_loopback(url)
    data = None
    if body is not None:
        data = body.encode() if isinstance(body, str) else body
    request = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", content_type)
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with _OPENER.open(request, timeout=TIMEOUT) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Server:
    """tolvexan-server on 127.0.0.1 with a free port; `url` once started."""

    def __init__(self, program, *extra_args, poll_interval=1):
        self.argv = [program, "--listen", "127.0.0.1:0", "--poll-interval", str(poll_interval), *extra_args]
        self.proc = None
        self.url = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = _LineReader(self.proc.stdout)
        self.url = lines.next_line(TIMEOUT).strip()
        if not self.url.startswith(("http://127.0.0.1:", "https://127.0.0.1:")):
            self.stop()
            raise RuntimeError(f"tolvexan-server did not start: {self.url!r}")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class _LineReader:
    """Lines of a stream, read on a thread, taken against deadlines."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        with stream:
            for line in stream:
                self.lines.put(line)
        self.lines.put(None)

    def next_line(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("the stream ended")
        self.seen.append(line)
        return line

    def until(self, pattern, timeout=TIMEOUT):
        """The first match of `pattern` in the lines that follow."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.01, deadline - time.monotonic()))
            m = re.search(pattern, line)
            if m:
                return m

    def rest(self):
        out = []
        while True:
            line = self.lines.get(timeout=TIMEOUT)
            if line is None:
                return "".join(self.seen + out)
            out.append(line)


_STAND_IN_XDG_OPEN = """#!/bin/sh
printf '%s\\n' "$1" >> "$TOLVEXAN_OPENED_URLS"
"""


def program_env(config_dir, name="e2e-app", extra=None):
    """An environment for `tolvexan`: every TOLVEXAN_ variable of this process
    removed, then TOLVEXAN_CONFIG_DIR, TOLVEXAN_NAME and the stand-in xdg-open."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVEXAN_")}
    os.makedirs(config_dir, exist_ok=True)
    bin_dir = os.path.join(config_dir, ".e2e-bin")
    os.makedirs(bin_dir, exist_ok=True)
    xdg_open = os.path.join(bin_dir, "xdg-open")
    with open(xdg_open, "w") as f:
        f.write(_STAND_IN_XDG_OPEN)
    os.chmod(xdg_open, 0o755)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["TOLVEXAN_CONFIG_DIR"] = config_dir
    env["TOLVEXAN_NAME"] = name
    env["TOLVEXAN_OPENED_URLS"] = os.path.join(config_dir, "opened-urls")
    env.update(extra or {})
    return env


def run(program, args, env, timeout=TIMEOUT):
    """Runs `program` with `args`; returns (exit code, stdout, stderr)."""
    p = subprocess.run([program, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class SignIn:
    """A running `tolvexan signin` up to the code it shows."""

    def __init__(self, program, server_url, env):
        self.proc = subprocess.Popen([program, "--server", server_url, "signin"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.out = _LineReader(self.proc.stdout)
        self.err = _LineReader(self.proc.stderr)
        self.url = self.out.until(r"^    (\S+)$").group(1)
        self.code = self.out.until(r"approve the code  (\S+)  \(it works for 10 minutes\)\.").group(1)
        self.out.until("^Waiting\u2026 \\(Ctrl\\+C to cancel\\)$")

    def finish(self, timeout=TIMEOUT):
        """(exit code, whole stdout, stderr) once the run has ended."""
        code = self.proc.wait(timeout)
        return code, self.out.rest(), self.err.rest()


def approve_on_page(page_url, email, name="", decision="approve"):
    """Does what a person does on the approval page: opens it, fills in the
    form, presses Approve (or Refuse with decision="deny")."""
    status, page = http("GET", page_url)
    if status != 200 or 'name="decision"' not in page:
        raise RuntimeError(f"the approval page answered {status}: {page}")
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(page_url).query)["code"][0]
    form = urllib.parse.urlencode({"code": code, "email": email, "name": name, "decision": decision})
    base = page_url.split("/link?", 1)[0]
    status, page = http("POST", base + "/link", form, content_type="application/x-www-form-urlencoded")
    if status != 200:
        raise RuntimeError(f"the approval answered {status}: {page}")
    return page


def sign_in(program, server_url, env, email, name=""):
    """Signs the app in for env's TOLVEXAN_CONFIG_DIR; returns (code, out, err)."""
    signin = SignIn(program, server_url, env)
    approve_on_page(signin.url, email, name)
    return signin.finish()


def saved_account(config_dir):
    with open(os.path.join(config_dir, "account.json")) as f:
        return json.load(f)


def link_device(server_url, name, email, owner_name=""):
    """Links a computer to the account of `email` through the REST calls that
    `remote enable` makes; returns {"device", "token"}."""
    status, body = http("POST", server_url + "/api/devices/link",
                        json.dumps({"name": name, "os": "Windows", "protocol": 1}))
    if status != 200:
        raise RuntimeError(f"link start answered {status}: {body}")
    started = json.loads(body)
    approve_on_page(started["url"], email, owner_name)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        status, body = http("POST", server_url + "/api/devices/link/poll", json.dumps({"poll": started["poll"]}))
        answer = json.loads(body)
        if status == 200 and answer.get("status") == "approved":
            return {"device": answer["device"], "token": answer["token"]}
        if status != 200 or answer.get("status") != "pending":
            raise RuntimeError(f"link poll answered {status}: {body}")
        time.sleep(0.2)
    raise RuntimeError("the link was not approved in time")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("signin", help="sign the app in for a settings folder")
    s.add_argument("--bin", required=True, help="the tolvexan program")
    s.add_argument("--server", required=True, help="the server's URL (loopback)")
    s.add_argument("--config-dir", required=True, help="TOLVEXAN_CONFIG_DIR of the app")
    s.add_argument("--email", required=True)
    s.add_argument("--name", default="")
    args = parser.parse_args(argv)
    code, out, err = sign_in(args.bin, args.server, program_env(args.config_dir), args.email, args.name)
    if code != 0:
        sys.stderr.write(out + err)
        return 1
    print(saved_account(args.config_dir)["email"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
