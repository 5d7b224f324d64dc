"""Drives our rtc_peer against Debian's aiortc over loopback.

    aiortc_peer.py RTC_PEER they_offer|we_offer|relay|stall

they_offer: aiortc offers and opens "control", sends text and binary and
expects them back, then closes the channel; our peer answers and echoes.
we_offer: our peer offers and drives the channel; aiortc answers and echoes.
relay: as we_offer, with our peer limited to relay candidates from a coturn
that this script starts on 127.0.0.1.
stall: as they_offer, with our peer told to count the link as disconnected
after 2 s of silence and its consent as expired after 6 s; once the echoes
came aiortc stalls (its loop does nothing, as a stopped process) for 3 s:
our peer is disconnected, then connected again; then for 7 s: our peer is
disconnected and fails.
"""
import asyncio
import json
import os
import shutil
import socket
import sys
import tempfile
import time

from aiortc_loopback import add_candidate
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

TIMEOUT = 30
# Our peer's limits in the stall, and how long aiortc stalls: a short stall
# that passes the first limit by at least a second and stays 1.8 s within the
# second (its silence began up to a heartbeat, 1.2 s, before the stall), and
# a long one that passes the second.
SILENCE_MS = (2000, 6000)
SHORT_STALL, LONG_STALL = 3.0, 7.0


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stun_answers(port):
    request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + os.urandom(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(request, ("127.0.0.1", port))
        try:
            reply, _ = s.recvfrom(2048)
        except OSError:
            return False
        return reply[:2] == b"\x01\x01"


async def start_coturn(port, workdir):
    turnserver = shutil.which("turnserver") or "/usr/bin/turnserver"
    argv = [
        turnserver, "-n", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp",
        "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", f"--listening-port={port}",
        "--min-port=49152", "--max-port=49300", "--allow-loopback-peers", "--relay-threads=1",
        "--lt-cred-mech", "--user=tvx:turn-secret", "--realm=tolvexan.test",
        "--fingerprint", f"--pidfile={workdir}/turn.pid", f"--log-file={workdir}/turn.log",
        f"--userdb={workdir}/turndb",
    ]
    proc = await asyncio.create_subprocess_exec(*argv, stdout=asyncio.subprocess.DEVNULL,
                                                stderr=asyncio.subprocess.DEVNULL)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 10
    while loop.time() < deadline:
        if stun_answers(port):
            return proc
        await asyncio.sleep(0.05)
    proc.kill()
    raise RuntimeError("coturn did not start")


async def main():
    rtc_peer, mode = sys.argv[1], sys.argv[2]
    workdir = tempfile.mkdtemp()
    turn = None
    argv = [rtc_peer, "answer" if mode in ("they_offer", "stall") else "offer"]
    if mode == "stall":
        argv += ["--silence", *map(str, SILENCE_MS)]
    if mode == "relay":
        port = free_udp_port()
        turn = await start_coturn(port, workdir)
        argv += ["--relay", f"turn:127.0.0.1:{port}?transport=udp", "tvx", "turn-secret"]

    env = dict(os.environ, TOLVEXAN_ICE_ADDRESSES="127.0.0.1")
    peer = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE, env=env)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    result = {"echoes": [], "closed": asyncio.Event(), "peer_done": None, "their_candidates": [],
              "echoed": asyncio.Event(), "states": asyncio.Queue()}

    def send(obj):
        peer.stdin.write((json.dumps(obj) + "\n").encode())

    def serve_echo(channel):
        @channel.on("message")
        def on_message(message):
            channel.send(message)

        @channel.on("close")
        def on_close():
            result["closed"].set()
            send({"type": "closed"})

    @pc.on("datachannel")
    def on_datachannel(channel):
        if channel.label == "control":
            serve_echo(channel)

    if mode in ("they_offer", "stall"):
        channel = pc.createDataChannel("control")

        @channel.on("open")
        def on_open():
            channel.send("hello from aiortc")
            channel.send(b"\x00\x01\x02\xff")

        @channel.on("message")
        def on_message(message):
            result["echoes"].append(message)
            if len(result["echoes"]) == 2:
                if mode == "stall":
                    result["echoed"].set()
                else:
                    channel.close()

        @channel.on("close")
        def on_close():
            result["closed"].set()

        await pc.setLocalDescription(await pc.createOffer())
        send({"type": "offer", "sdp": pc.localDescription.sdp})

    async def read_peer():
        while True:
            line = await peer.stdout.readline()
            if not line:
                return
            msg = json.loads(line)
            kind = msg["type"]
            if kind == "offer":
                await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                send({"type": "answer", "sdp": pc.localDescription.sdp})
            elif kind == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
            elif kind == "candidate":
                if msg["candidate"] is not None:
                    result["their_candidates"].append(msg["candidate"])
                await add_candidate(pc, msg)
            elif kind == "state":
                result["states"].put_nowait(msg["state"])
            elif kind == "done":
                result["peer_done"] = msg["ok"]
                if mode != "stall":  # its last states come as it closes
                    return

    async def state(wanted, unless=()):
        """Waits for our peer's state `wanted`; False when a state in
        `unless` came first."""
        while True:
            got = await asyncio.wait_for(result["states"].get(), 10)
            print("our peer:", got, file=sys.stderr)
            if got == wanted:
                return True
            if got in unless:
                return False

    async def stall():
        await asyncio.wait_for(result["echoed"].wait(), TIMEOUT)
        while not result["states"].empty():
            result["states"].get_nowait()
        time.sleep(SHORT_STALL)
        if not await state("disconnected", ("failed",)) or not await state("connected", ("failed",)):
            return "the short stall did not pass as disconnected, then connected"
        time.sleep(LONG_STALL)
        if not await state("disconnected", ("failed",)) or not await state("failed"):
            return "the long stall did not end as disconnected, then failed"
        return None

    ok = False
    try:
        if mode == "stall":
            reading = asyncio.ensure_future(read_peer())
            why = await stall()
            await asyncio.wait_for(reading, TIMEOUT)
            ok = why is None
            print("stall:", why or "disconnected and connected again, then disconnected and failed", file=sys.stderr)
            return 0 if ok else 1
        await asyncio.wait_for(read_peer(), TIMEOUT)
        await asyncio.wait_for(result["closed"].wait(), 5)
        ok = result["peer_done"] is True
        if mode == "they_offer":
            ok = ok and result["echoes"] == ["hello from aiortc", b"\x00\x01\x02\xff"]
        if mode == "relay":
            kinds = {c.split()[7] for c in result["their_candidates"]}
            print("our candidate types:", kinds, file=sys.stderr)
            ok = ok and kinds == {"relay"}
    except asyncio.TimeoutError:
        print("timed out", file=sys.stderr)
    finally:
        await pc.close()
        peer.stdin.close()
        try:
            await asyncio.wait_for(peer.wait(), 10)
        except asyncio.TimeoutError:
            peer.kill()
        if turn:
            turn.terminate()
            await turn.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    print("result:", "ok" if ok else "FAILED", result["echoes"], file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
