"""End to end: a man in the middle of the signalling cannot pass the PIN.
The stand-in server with tests/e2e/signalling_mitm.py in front of it, as a
hostile service or a proxy on a plain ws:// path would be: the helper's app
signs in through it, the computer is linked through it (`remote enable`)
and kept online through it (`remote run`). For an attacked session the
proxy runs a WebRTC connection of its own to each side, forwards the PIN
messages unchanged while the owner types the right PIN, and names the real
peer's certificate beside its own in each description (a session-level
line; or the first of two media sections, the BUNDLE group led by the
second), so that the PIN's identities match. Both sides refuse such a
description: the host never accepts the PIN, none of the proxy's input
reaches it and no picture reaches the proxy; the viewer ends. The owner's
own connection through the same proxy, passed on unchanged, still goes
live with the right PIN. And an answer with mangled lines in place of the
host's ends both sides at once with the line named; so does an answer sent
again, with credentials and a certificate of the proxy's own, once the
session is live.

Usage: remote_mitm.py TOLVEXAN SERVER"""

import json
import os
import re
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import Failure, Process, Stack, Viewer, check, sign_in_helper  # noqa: E402
from remote_pin import COMPUTER, PIN, Host, enable_remote_access  # noqa: E402

MITM = os.path.join(HERE, "signalling_mitm.py")
MANGLED = os.path.join(HERE, "..", "..", "fuzz", "corpus", "sdp_parser", "answer_with_mangled_lines.sdp")


def json_line(line, key, *values):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value if isinstance(value, dict) and value.get(key) in values else None


def proxy_lines(proxy, since):
    out = []
    for entry in proxy.transcript[since:]:
        if entry.startswith("out: "):
            value = json_line(entry[5:], "type", *"listening mode offer_to_host answer_from_host host_refused "
                              "answer_to_viewer state pin_result injected rtp candidate_refused no_answer_yet".split())
            if value:
                out.append(value)
    return out


def connect(stack, url, viewer_cfg, number):
    viewer = Viewer(f"viewer {number}", [stack.bin, "--server", url, "connect", COMPUTER, "--headless"],
                    env=stack.env(TOLVEXAN_CONFIG_DIR=viewer_cfg))
    stack.processes.append(viewer)
    return viewer


def attack(stack, proxy, url, viewer_cfg, host, mode, number):
    """One attacked connection with the right PIN; what each side came to."""
    proxy.send(f"mode {mode}")
    proxy.expect(lambda l: json_line(l, "type", "mode"), "the proxy's mode")
    host_from, proxy_from = len(host.transcript), len(proxy.transcript)
    viewer = connect(stack, url, viewer_cfg, number)
    first = viewer.expect(lambda l: json_line(l, "event", "pin_required", "ended"), "the PIN prompt or the end", 40)
    outcome = {"viewer": first["event"]}
    if first["event"] == "pin_required":
        viewer.send(f"pin {PIN}")
        then = viewer.expect(lambda l: json_line(l, "event", "live", "ended", "pin_required"), "the PIN's outcome", 30)
        outcome["viewer"] = then["event"]
        if then["event"] == "live":
            # What reaches the proxy of the screen within a few seconds.
            try:
                proxy.expect(lambda l: (json_line(l, "type", "rtp") or {}).get("count", 0) >= 100, "the screen", 4)
            except Failure:
                pass
            viewer.send("hangup")
            then = viewer.event("ended", timeout=20)
        elif then["event"] == "pin_required":
            outcome["prompt"] = then["error"]
            viewer.send("hangup")
            then = viewer.event("ended", timeout=20)
    else:
        then = first
    outcome["viewer_end"] = then["reason"]
    check(viewer.wait(15) is not None, "the viewer did not exit")
    ended = host.line("Session over: ", timeout=20)
    outcome["host_end"] = ended

    host_lines = host.transcript[host_from:]
    outcome["host_pin_accepted"] = any("PIN accepted" in l for l in host_lines)
    outcome["input_reached_host"] = [m.group(1) for l in host_lines
                                     if (m := re.search(r"tolvexan_host::input: input: (.*)$", l))]
    seen = proxy_lines(proxy, proxy_from)
    outcome["proxy_rtp_packets"] = max([s["count"] for s in seen if s["type"] == "rtp"], default=0)
    outcome["proxy_host_side"] = [s["state"] for s in seen if s["type"] == "state" and s["side"] == "host"]
    outcome["proxy_viewer_side"] = [s["state"] for s in seen if s["type"] == "state" and s["side"] == "viewer"]
    outcome["host_took_offer"] = any(s["type"] == "answer_from_host" for s in seen)
    print(f"{mode}: {json.dumps(outcome)}")
    return outcome


def scenario(stack):
    proxy = Process("proxy", ["/usr/bin/python3", MITM, stack.url], env=stack.env())
    stack.processes.append(proxy)
    url = proxy.expect(lambda l: (json_line(l, "type", "listening") or {}).get("url"), "the proxy's address", 20)
    # Everything the two programs say to the service goes through the proxy.
    via = types.SimpleNamespace(bin=stack.bin, url=url, processes=stack.processes, folder=stack.folder)
    viewer_cfg = sign_in_helper(via)
    host_cfg = stack.folder("host")
    enable_remote_access(via, host_cfg)
    host = Host("host", [stack.bin, "--server", "http://127.0.0.1:9", "remote", "run", "--no-banner",
                         "--test-pattern"],
                env=stack.env(TOLVEXAN_CONFIG_DIR=host_cfg, TOLVEXAN_INPUT="record",
                              TOLVEXAN_LOG="warn,tolvexan=info,tolvexan_host::peer=info,tolvexan_host::input=info"),
                stdin=False)
    stack.processes.append(host)
    host.line(f'Online: "{COMPUTER}" is reachable', timeout=30)

    failures = []
    for number, mode in enumerate(("session-line", "second-section"), 1):
        o = attack(stack, proxy, url, viewer_cfg, host, mode, number)
        for ok, what in ((not o["host_pin_accepted"], "the host accepted the PIN"),
                         (not o["input_reached_host"], f"the proxy's input reached the host: {o['input_reached_host']}"),
                         (o["proxy_rtp_packets"] == 0, f"{o['proxy_rtp_packets']} RTP packets reached the proxy"),
                         ("connected" not in o["proxy_host_side"], "the proxy's connection to the host connected"),
                         ("connected" not in o["proxy_viewer_side"], "the viewer connected to the proxy"),
                         (not o["host_took_offer"], "the host answered the forged offer"),
                         (o["viewer"] == "ended" and "fingerprint" in o["viewer_end"],
                          f"the viewer did not refuse the forged answer: {o['viewer']}, {o['viewer_end']!r}"),
                         ("fingerprint" in o["host_end"], f"the host's end names no fingerprint: {o['host_end']!r}")):
            if not ok:
                failures.append(f"{mode}: {what}")
    check(not failures, "; ".join(failures))

    # An answer with mangled lines in place of the host's (a fuzzer's find,
    # fuzz/corpus/sdp_parser/answer_with_mangled_lines.sdp): the viewer ends
    # at once with the line named, and so does the host's session.
    proxy.send(f"mode answer-from:{MANGLED}")
    proxy.expect(lambda l: json_line(l, "type", "mode"), "the proxy's mode")
    viewer = connect(stack, url, viewer_cfg, 3)
    ended = viewer.event("ended", timeout=30)
    check(ended["reason"].startswith("SDP: line 11 (a=mid:0xa=sctp-port") and "not a token" in ended["reason"],
          f"the mangled answer: {ended['reason']!r}")
    check(viewer.wait(15) == 0, "the viewer did not exit with 0")
    ended = host.line("Session over: ", timeout=20)
    check(ended.startswith("Session over: The helper's side failed: SDP: line 11"), f"host end: {ended!r}")

    # The host's answer again, forged, in a live session: the viewer's stack
    # refuses it and the session ends with its word; the host's ends too.
    proxy.send("mode second-answer")
    proxy.expect(lambda l: json_line(l, "type", "mode"), "the proxy's mode")
    viewer = connect(stack, url, viewer_cfg, 4)
    viewer.event("pin_required", timeout=30)
    viewer.send(f"pin {PIN}")
    viewer.event("live", timeout=30)
    host.line("helper@example.org is connected")
    proxy.send("second-answer")
    proxy.expect(lambda l: json_line(l, "type", "answer_to_viewer"), "the second answer", 20)
    ended = viewer.event("ended", timeout=30)
    refusal = "an answer when no offer of ours waits for one"
    check(refusal in ended["reason"], f"the second answer: {ended['reason']!r}")
    check(viewer.wait(15) is not None, "the viewer did not exit")
    host.line("Session over: ", timeout=20)

    # The owner's own connection, passed on unchanged: live with the right PIN.
    proxy.send("mode pass")
    proxy.expect(lambda l: json_line(l, "type", "mode"), "the proxy's mode")
    viewer = connect(stack, url, viewer_cfg, 5)
    prompt = viewer.event("pin_required", timeout=30)
    check(prompt["error"] is None, f"first prompt: {prompt}")
    viewer.send(f"pin {PIN}")
    viewer.event("live", timeout=30)
    viewer.event("stats", timeout=20, where=lambda e: (e["fps"] or 0) > 0)
    host.line("helper@example.org is connected")
    viewer.send("hangup")
    viewer.event("ended", timeout=20)
    check(viewer.wait(15) == 0, "the viewer did not exit with 0")
    ended = host.line("Session over: ", timeout=20)
    check(ended == "Session over: The session ended.", f"host end: {ended!r}")


def main():
    program, server_bin = sys.argv[1], sys.argv[2]
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    failed = True
    try:
        scenario(stack)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
