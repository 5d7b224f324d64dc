"""End to end: `tolvexan shell COMPUTER`. The stand-in server, a computer of
the account kept online by the test program tolvexan_e2e_remote_host, and the
client run under a pseudo-terminal made here (or with its standard streams
redirected). With --test-terminal the host offers a scripted terminal that
echoes what is typed, reports what arrives as JSON lines and ends on
"exit N"; without it the host answers as this system's hosts do, refusing.

Scenarios (one per run, each with a stack of its own):
  terminal    typing, output, resizes, the escape filter's pass-through, the
              exit code of the remote terminal, the console put back
  escape      "~." ends the session; Ctrl+C at the PIN prompt; SIGTERM and a
              terminal whose channel closes while the console is raw
  redirected  standard input from a file: the PIN line, then the input and
              the end of transmission; no PIN at all; standard output that
              nobody reads while the host floods it
  refusals    our host with the terminal setting off and on, an offline
              computer

Usage: shell_client.py TOLVEXAN SERVER REMOTE_HOST SCENARIO"""

import os
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import EMAIL, EventProcess, Failure, Stack, Terminal, check, sign_in_helper  # noqa: E402

COMPUTER = "office-pc"
PIN = "246810"
PROMPT = f"PIN of {COMPUTER}: "


class Host(EventProcess):
    """The remote-access host: one JSON line per host or terminal event."""

    def typed(self, text, timeout=20):
        """Waits until the shell_input events since the last call add up to `text`."""
        got = ""
        deadline = time.monotonic() + timeout
        while text not in got:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"host: typed {text!r} never arrived, got {got!r}")
            got += self.event("shell_input", timeout=left)["text"]
        return got


class Setup:
    def __init__(self, stack):
        self.stack = stack
        self.config = sign_in_helper(stack)
        self.device = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL)
        self.host = None
        self.clients = 0

    def start_host(self, *flags):
        if self.host:
            self.host.stop()
        self.host = Host("host", [self.stack.remote_host, "--server", self.stack.url, "--device",
                                  self.device["device"], "--token", self.device["token"], "--name", COMPUTER,
                                  "--pin", PIN, *flags],
                         env=self.stack.env(), stdin=False)
        self.stack.processes.append(self.host)
        self.host.event("online", timeout=30)
        return self.host

    def argv(self, computer=COMPUTER):
        return [self.stack.bin, "--server", self.stack.url, "shell", computer]

    def env(self):
        return self.stack.env(TOLVEXAN_CONFIG_DIR=self.config)

    def pty_client(self, computer=COMPUTER, cols=100, rows=30):
        self.clients += 1
        client = Terminal(f"shell {self.clients}", self.argv(computer), self.env(), cols, rows)
        self.stack.processes.append(client)
        return client

    def opened(self, client, cols=100, rows=30):
        """Types the PIN at the hidden prompt and waits for the terminal."""
        client.expect(PROMPT)
        check(client.lflag() & termios.ECHO == 0, "the PIN prompt echoes")
        client.type(PIN + "\r")
        opened = self.host.event("shell_open", timeout=30)
        check((opened["cols"], opened["rows"]) == (cols, rows), f"opened with {opened}")
        client.expect(f"test terminal {cols}x{rows}")
        check(PIN not in client.text(), "the PIN was shown")
        lflag = client.lflag()
        check(lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0, f"not in raw mode: lflag {lflag:o}")

    def redirected(self, stdin_bytes):
        """The client with standard input from a file and its output in pipes."""
        path = os.path.join(self.stack.root, f"stdin-{self.clients}")
        self.clients += 1
        with open(path, "wb") as f:
            f.write(stdin_bytes)
        with open(path, "rb") as stdin:
            p = subprocess.run(self.argv(), env=self.env(), stdin=stdin, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def scenario_terminal(s):
    host = s.start_host("--test-terminal")
    c = s.pty_client()
    s.opened(c)

    # What is typed arrives as it is and is echoed back through stdout.
    c.type("hello\r")
    host.typed("hello\r")
    c.expect("got hello")

    # A tilde inside a line goes at once; "~~" at a line start sends one.
    c.type("a~b\r")
    host.typed("a~b\r")
    c.type("~~x\r")
    check(host.typed("~x\r") == "~x\r", "~~ did not become one ~")
    c.expect("got ~x")

    # Ctrl+C is a byte for the remote terminal, not the end of the client.
    c.type("\x03")
    host.typed("\x03")
    c.expect("^C")

    # A resize reaches the terminal.
    c.resize(120, 40)
    resized = host.event("shell_resize", timeout=10)
    check((resized["cols"], resized["rows"]) == (120, 40), f"resized to {resized}")
    c.type("size\r")
    c.expect("size 120x40")

    # The remote terminal's exit code is the client's.
    c.type("exit 3\r")
    code = c.wait()
    check(code == 3, f"exit code {code}, output {c.text()!r}")
    c.restored()
    check("The terminal closed" not in c.text(), "the session's end reason was printed after the exit")


def scenario_escape(s):
    host = s.start_host("--test-terminal")

    # "~." at the start of a line ends the session.
    c = s.pty_client()
    s.opened(c)
    c.type("ls\r")
    host.typed("ls\r")
    c.type("~.")
    after = c.expect("Connection closed.\r\n")
    c.expect("You ended the session.", start=after)
    check(c.wait() == 255, f"exit code {c.code} after ~.")
    c.restored()

    # Ctrl+C at the PIN prompt ends the client with the echo back on.
    c = s.pty_client()
    c.expect(PROMPT)
    check(c.lflag() & termios.ECHO == 0, "the PIN prompt echoes")
    c.type("\x03")
    code = c.wait()
    check(code == -2, f"Ctrl+C at the prompt: exit {code}")
    c.restored()

    # SIGTERM while the console is raw.
    c = s.pty_client()
    s.opened(c)
    os.kill(c.pid, 15)
    check(c.wait() == -15, f"SIGTERM: exit {c.code}")
    c.restored()

    # The terminal's channel closes without an exit: the session ends.
    c = s.pty_client()
    s.opened(c)
    c.type("drop\r")
    c.expect("The session ended.")
    check(c.wait() == 255, f"exit code {c.code} after the channel closed")
    c.restored()


def scenario_redirected(s):
    host = s.start_host("--test-terminal")

    # The first line is the PIN, trimmed; then the input; the terminal is 80x24.
    code, out, err = s.redirected(f"  {PIN} \nhello\nexit 3\n".encode())
    opened = host.event("shell_open", timeout=30)
    check((opened["cols"], opened["rows"]) == (80, 24), f"opened with {opened}")
    check(code == 3, f"exit code {code}: {err}")
    check("test terminal 80x24\r\n" in out and "got hello\r\n" in out, f"stdout {out!r}")
    check(PIN not in out + err, "the PIN was shown")
    typed = host.typed("exit 3\n")
    check(typed.startswith("hello\n"), f"typed {typed!r}")

    # The end of input is sent as the byte 0x04, which ends this terminal with 0.
    code, out, err = s.redirected(f"{PIN}\nhello\n".encode())
    host.event("shell_open", timeout=30)
    check(host.typed("\x04").endswith("\x04"), "no end of transmission")
    check(code == 0, f"exit code {code} after the end of input: {err}")

    # No line at all: no PIN.
    code, out, err = s.redirected(PIN.encode())
    check(code == 1, f"exit code {code} without a PIN line")
    check("no PIN given" in err, f"stderr {err!r}")
    check(out == "", f"stdout {out!r}")

    # Standard output that takes nothing holds the host back: the client
    # keeps what the connection reads ahead, not the whole flood.
    flood_mib = 64
    client = subprocess.Popen(s.argv(), env=s.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        client.stdin.write(f"{PIN}\nflood {flood_mib}\n".encode())
        client.stdin.flush()
        host.event("shell_open", timeout=30)
        host.event("shell_flood", timeout=30)
        sent = latest_flood(host)
        check(sent <= 16, f"the host sent {sent} MiB of {flood_mib} to an output that took none")

        # Once it is read, all of it comes, and the session goes on.
        out = bytearray()
        reader = threading.Thread(target=lambda: out.extend(client.stdout.read()), daemon=True)
        reader.start()
        host.event("shell_flooded", timeout=120)
        client.stdin.write(b"exit 4\n")
        client.stdin.close()
        code = client.wait(timeout=60)
        reader.join(timeout=30)
        check(code == 4, f"exit code {code} after the flood")
        check(out.count(b"z") == flood_mib << 20, f"{out.count(b'z')} bytes of the flood arrived")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


def latest_flood(host):
    """The MiB the host's flood has sent once a second passes without another."""
    sent = 0
    while True:
        try:
            sent = host.event("shell_flood", timeout=1)["mib"]
        except Failure:
            return sent


def scenario_refusals(s):
    # The setting off: the session ends before it asks.
    s.start_host()
    c = s.pty_client()
    c.expect(PROMPT)
    c.type(PIN + "\r")
    c.expect(f"The terminal is off on {COMPUTER}. Turn it on there with:  tolvexan remote shell on")
    check(c.wait() == 255, f"setting off: exit {c.code}")
    c.restored()

    # The setting on: the host answers that it has no terminal, once.
    host = s.start_host("--shell")
    c = s.pty_client()
    c.expect(PROMPT)
    c.type(PIN + "\r")
    host.expect(lambda line: "terminal refused" in line, "the host's refusal", stream="err")
    c.expect("That computer has no terminal yet (Windows).")
    check(c.wait() == 255, f"setting on: exit {c.code}")
    check(c.text().count("That computer has no terminal yet") == 1, f"output {c.text()!r}")
    c.restored()

    # An offline computer is not connected to.
    tolvexan_e2e.link_device(s.stack.url, "spare-pc", EMAIL)
    c = s.pty_client("spare-pc")
    check(c.wait() == 1, f"offline: exit {c.code}")
    check("spare-pc is offline" in c.text(), f"output {c.text()!r}")
    check(PROMPT not in c.text(), "a PIN was asked for an offline computer")
    c.restored()


SCENARIOS = {
    "terminal": scenario_terminal,
    "escape": scenario_escape,
    "redirected": scenario_redirected,
    "refusals": scenario_refusals,
}


def main():
    program, server_bin, remote_host, name = sys.argv[1:5]
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    stack.remote_host = remote_host
    failed = True
    try:
        SCENARIOS[name](Setup(stack))
        failed = False
        print(f"shell {name}: passed")
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
