"""The app's account on the command line against tolvexan-server: `signin`
approved on the approval page, `computers`, `signout`, and their other ends.

    account_test.py TOLVEXAN TOLVEXAN_SERVER

Runs under tests/support/isolated: every address is on loopback.
"""
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e as e2e  # noqa: E402

TOLVEXAN = SERVER = None
SIGNED_OUT = "Error: this app was signed out of the account; run `tolvexan signin` again\n"
NOT_SIGNED_IN = "Error: not signed in; run `tolvexan signin` first\n"


def signed_in_tail(option=""):
    """The end of a sign-in's output; `option` is the `--server URL ` that
    later commands need, when they need one."""
    return ("\nSigned in as ann@example.com.\n"
            f"Your computers:  tolvexan {option}computers     Connect:  tolvexan {option}connect NAME  "
            "(or --code 1234\u2026)\n")


class Account(unittest.TestCase):
    def setUp(self):
        self.server = e2e.Server(SERVER).start()
        self.addCleanup(self.server.stop)
        self.dir = tempfile.TemporaryDirectory(prefix="tolvexan-e2e-account-")
        self.addCleanup(self.dir.cleanup)
        self.config = os.path.join(self.dir.name, "config")
        self.env = e2e.program_env(self.config, name="e2e-viewer")
        self.account_file = os.path.join(self.config, "account.json")

    def tolvexan(self, *args):
        return e2e.run(TOLVEXAN, ["--server", self.server.url, *args], self.env)

    def test_sign_in_list_and_sign_out(self):
        signin = e2e.SignIn(TOLVEXAN, self.server.url, self.env)
        self.assertRegex(signin.code, r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")
        self.assertEqual(signin.url, f"{self.server.url}/link?code={signin.code.replace('-', '')}")
        page = e2e.approve_on_page(signin.url, "ann@example.com", "Ann")
        self.assertIn("e2e-viewer", page)
        code, out, err = signin.finish()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out, f"To sign in, open\n\n    {signin.url}\n\n"
                              f"and approve the code  {signin.code}  (it works for 10 minutes).\n"
                              "Waiting\u2026 (Ctrl+C to cancel)\n" + signed_in_tail(f"--server {self.server.url} "))
        self.assertEqual(err, "")
        # The address is the person's to open, on any device: the stand-in
        # browser was never started.
        self.assertFalse(os.path.exists(self.env["TOLVEXAN_OPENED_URLS"]))

        # account.json: the server as given, owner-only, no line end.
        with open(self.account_file, "rb") as f:
            raw = f.read()
        saved = json.loads(raw)
        self.assertEqual(list(saved), ["server", "email", "name", "token"])
        self.assertEqual(saved["server"], self.server.url)
        self.assertEqual((saved["email"], saved["name"]), ("ann@example.com", "Ann"))
        self.assertTrue(raw.startswith(b'{\n  "server": ') and raw.endswith(b'"\n}'), raw)
        self.assertEqual(stat.S_IMODE(os.stat(self.account_file).st_mode), 0o600)

        self.assertEqual(self.tolvexan("signin"),
                         (0, "Already signed in as ann@example.com. To change account: tolvexan signout\n", ""))
        # The hint, typed as shown, reaches this server too.
        self.assertEqual(self.tolvexan("computers"),
                         (0, "No computers yet. On a computer you want to reach: tolvexan --server "
                          f"{self.server.url} remote enable\n", ""))
        e2e.link_device(self.server.url, "Office", "ann@example.com")
        e2e.link_device(self.server.url, "lab-pc", "ann@example.com")
        e2e.link_device(self.server.url, "Elsewhere", "bo@example.com")
        code, out, err = self.tolvexan("computers")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(out.splitlines(keepends=True)),
                         ["Office  Windows  offline\n", "lab-pc  Windows  offline\n"])

        # A server URL with a trailing "/" is the same server.
        code, out, _ = e2e.run(TOLVEXAN, ["--server", self.server.url + "/", "computers"], self.env)
        self.assertEqual(code, 0)
        self.assertEqual(len(out.splitlines()), 2)

        self.assertEqual(self.tolvexan("signout"), (0, "Signed out (ann@example.com).\n", ""))
        self.assertFalse(os.path.exists(self.account_file))
        self.assertEqual(self.tolvexan("signout"), (0, "Not signed in.\n", ""))
        self.assertEqual(self.tolvexan("computers"), (1, "", NOT_SIGNED_IN))
        # The server no longer takes the old token.
        status, _ = e2e.http("GET", self.server.url + "/api/devices", token=saved["token"])
        self.assertEqual(status, 401)

    def test_signed_out_on_the_server_forgets_the_sign_in(self):
        self.assertEqual(e2e.sign_in(TOLVEXAN, self.server.url, self.env, "ann@example.com")[0], 0)
        self.assertEqual(e2e.saved_account(self.config)["name"], "")  # a member without a name
        token = e2e.saved_account(self.config)["token"]
        self.assertEqual(e2e.http("DELETE", self.server.url + "/api/app", token=token)[0], 200)
        self.assertEqual(self.tolvexan("computers"), (1, "", SIGNED_OUT))
        self.assertFalse(os.path.exists(self.account_file))

    def test_sign_in_for_another_server_is_no_sign_in(self):
        self.assertEqual(e2e.sign_in(TOLVEXAN, self.server.url, self.env, "ann@example.com")[0], 0)
        with open(self.account_file, "rb") as f:
            before = f.read()
        other = "http://127.0.0.1:9"
        # "not signed in" keeps its words; a second line names the server
        # the sign-in is on and how to reach it.
        url = self.server.url
        elsewhere = (NOT_SIGNED_IN + f"The sign-in here is on {url}: give `--server {url}` with each command, "
                     f"or set TOLVEXAN_SERVER={url}.\n")
        self.assertEqual(e2e.run(TOLVEXAN, ["--server", other, "computers"], self.env), (1, "", elsewhere))
        self.assertEqual(e2e.run(TOLVEXAN, ["--server", other, "connect", "--code", "123456789012", "--headless"],
                                 self.env), (1, "", elsewhere))
        # TOLVEXAN_SERVER stands for --server in every later command.
        code, out, err = e2e.run(TOLVEXAN, ["computers"], dict(self.env, TOLVEXAN_SERVER=url))
        self.assertEqual((code, err), (0, ""))
        with open(self.account_file, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_https_sign_in_names_the_trust_it_needed(self):
        # The README's HTTPS server, whose self-signed certificate is trusted
        # only through SSL_CERT_FILE: the closing hint names it, as every
        # later command needs it too.
        cert, key = (os.path.join(self.dir.name, name) for name in ("cert.pem", "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        secure = e2e.Server(SERVER, "--cert", cert, "--key", key).start()
        self.addCleanup(secure.stop)
        # This process's own requests (the approval page) trust it the same way.
        before = os.environ.get("SSL_CERT_FILE")
        self.addCleanup(lambda: os.environ.update(SSL_CERT_FILE=before) if before is not None
                        else os.environ.pop("SSL_CERT_FILE", None))
        os.environ["SSL_CERT_FILE"] = cert
        code, out, err = e2e.sign_in(TOLVEXAN, secure.url, dict(self.env, SSL_CERT_FILE=cert), "ann@example.com")
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.endswith(signed_in_tail(f"--server {secure.url} ") + f"Each of them needs SSL_CERT_FILE="
                                     f"{cert} too, as this sign-in did: the server's certificate is trusted through "
                                     "it.\n"), out)
        code, out, err = e2e.run(TOLVEXAN, ["--server", secure.url, "computers"], dict(self.env, SSL_CERT_FILE=cert))
        self.assertEqual((code, out, err), (0, "No computers yet. On a computer you want to reach: tolvexan --server "
                                           f"{secure.url} remote enable\n", ""))
        # Over plain HTTP, the variable has nothing to do with the sign-in.
        code, out, err = e2e.sign_in(TOLVEXAN, self.server.url, dict(self.env, SSL_CERT_FILE=cert), "ann@example.com")
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.endswith(signed_in_tail(f"--server {self.server.url} ")), out)

    def test_two_servers_as_a_person_meets_them(self):
        # Commands without --server go to the first server; the person signs
        # in on the second one with --server, as the README shows for HTTPS.
        other = e2e.Server(SERVER).start()
        self.addCleanup(other.stop)
        env = dict(self.env, TOLVEXAN_SERVER=self.server.url)

        def tolvexan(*args):
            return e2e.run(TOLVEXAN, list(args), env)

        # Signed in where commands go anyway: the closing hint needs no option.
        code, out, err = e2e.sign_in(TOLVEXAN, self.server.url, env, "ann@example.com")
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.endswith(signed_in_tail()), out)
        self.assertEqual(tolvexan("signout"), (0, "Signed out (ann@example.com).\n", ""))

        # Signed in elsewhere: the hint gives the option those commands need.
        code, out, err = e2e.sign_in(TOLVEXAN, other.url, env, "ann@example.com")
        self.assertEqual(code, 0, out + err)
        self.assertTrue(out.endswith(signed_in_tail(f"--server {other.url} ")), out)
        token = e2e.saved_account(self.config)["token"]
        elsewhere = (f"The sign-in here is on {other.url}: give `--server {other.url}` with each command, "
                     f"or set TOLVEXAN_SERVER={other.url}.\n")
        self.assertEqual(tolvexan("computers"), (1, "", NOT_SIGNED_IN + elsewhere))
        # remote enable would link the computer on the first server: said
        # before any PIN is asked (stdin is closed here, and nothing waits
        # for it).
        self.assertEqual(tolvexan("remote", "enable"), (
            1, "", f"Error: `remote enable` would link this computer on {self.server.url}, where this app is not "
                   f"signed in\n" + elsewhere))
        self.assertFalse(os.path.exists(os.path.join(self.config, "remote.json")))
        # signout without --server ends the one sign-in there is, on its own
        # server, which then refuses the token.
        self.assertEqual(tolvexan("signout"), (0, f"Signed out (ann@example.com, on {other.url}).\n", ""))
        self.assertFalse(os.path.exists(self.account_file))
        self.assertEqual(e2e.http("GET", other.url + "/api/devices", token=token)[0], 401)
        self.assertEqual(tolvexan("signout"), (0, "Not signed in.\n", ""))

    def test_sign_out_while_the_server_is_gone_still_forgets(self):
        self.assertEqual(e2e.sign_in(TOLVEXAN, self.server.url, self.env, "ann@example.com")[0], 0)
        self.server.stop()
        code, out, err = self.tolvexan("signout")
        self.assertEqual((code, out), (0, "Signed out (ann@example.com).\n"), err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn(" WARN tolvexan::account: signing out on the server: ", lines[0])
        self.assertFalse(os.path.exists(self.account_file))

    def test_refused_code_and_ctrl_c_write_nothing(self):
        signin = e2e.SignIn(TOLVEXAN, self.server.url, self.env)
        e2e.approve_on_page(signin.url, "ann@example.com", decision="deny")
        code, _, err = signin.finish()
        self.assertEqual((code, err), (1, "Error: the code was refused in the browser\n"))
        self.assertFalse(os.path.exists(self.account_file))

        signin = e2e.SignIn(TOLVEXAN, self.server.url, self.env)
        signin.proc.send_signal(signal.SIGINT)
        code, _, err = signin.finish()
        self.assertEqual((code, err), (1, "Error: cancelled\n"))
        self.assertFalse(os.path.exists(self.account_file))

    def test_unreachable_server_ends_the_sign_in_at_once(self):
        code, out, err = e2e.run(TOLVEXAN, ["--server", "http://127.0.0.1:9", "signin"], self.env)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Error: "), err)
        self.assertFalse(os.path.exists(self.account_file))

    def test_the_helper_program_signs_in_a_settings_folder(self):
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "tolvexan_e2e.py")
        other = os.path.join(self.dir.name, "other")
        code, out, err = e2e.run(sys.executable, [helper, "signin", "--bin", TOLVEXAN, "--server", self.server.url,
                                                  "--config-dir", other, "--email", "cy@example.com"], os.environ)
        self.assertEqual((code, out), (0, "cy@example.com\n"), err)
        self.assertEqual(e2e.saved_account(other)["email"], "cy@example.com")


if __name__ == "__main__":
    TOLVEXAN, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
