"""A helper on aiortc that the person sharing their screen let in, and that
then floods the host's control channel: `select_display` with an id the host
has not got, as fast as the channel takes it, while it asks every 200 ms for
the display it already shows (an answer that the host's control loop gives
at once: "displays") and times the answer.

    aiortc_helper.py SERVER_URL APP_TOKEN CODE SECONDS [--peer RTC_PEER [RATE]]

Out, one JSON line each: {"type":"joined"} once the host was asked,
{"type":"open"} once the control channel is open, {"type":"state",...} for
each connection state, and at the end {"type":"result","sent":N,"probes":N,
"answers":[ms, ...],"state":S}, the answers of the probes that were answered
within the flood and 5 s after it.

With --peer, our own peer (`rtc_peer flood`) is the helper's WebRTC side and
floods (RATE messages a second, or as fast as it can); this script only
carries its signalling. aiortc sends each message
in a packet of its own and reads its socket from the loop that floods, so it
cannot send faster than one core of Python; ours can outrun the host."""
import asyncio
import base64
import json
import os
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiortc_loopback import add_candidate  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection  # noqa: E402
from aiortc import RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402

UNKNOWN = 987654
PROBE_EVERY = 0.2
BUFFERED = 32 * 1024  # what waits in aiortc's own queue at most, so a probe waits on the host alone


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class WebSocket:
    """Just enough of a WebSocket client for signalling: text frames out
    (masked), text frames in, pings answered."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, host, port, path, token):
        reader, writer = await asyncio.open_connection(host, port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                      f"Authorization: Bearer {token}\r\n\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"/ws/view refused: {head.decode(errors='replace')}")
        return cls(reader, writer)

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(head + mask + masked)

    def send(self, obj):
        self._frame(0x1, json.dumps(obj).encode())

    async def recv(self):
        """The next text message as JSON; None once the socket closes."""
        message = b""
        while True:
            b0, b1 = await self.reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", await self.reader.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
            payload = await self.reader.readexactly(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                return None
            if opcode == 0x9:
                self._frame(0xA, payload)
                continue
            if opcode in (0x1, 0x0):
                message += payload
                if b0 & 0x80:
                    return json.loads(message)


async def join(server, token, code):
    def post():
        request = urllib.request.Request(f"{server}/api/support/join", data=json.dumps({"code": code}).encode(),
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": f"Bearer {token}"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    return (await asyncio.get_running_loop().run_in_executor(None, post))["session"]


async def through_our_peer(program, rate, seconds, ws, session):
    """Our peer offers and floods; its lines and the host's signalling are
    carried between it and the server, and its lines other than
    signalling are passed on."""
    peer = await asyncio.create_subprocess_exec(program, "flood", str(seconds), *rate, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE,
                                                env=dict(os.environ, TOLVEXAN_ICE_ADDRESSES="127.0.0.1"))

    async def from_host():
        while True:
            msg = await ws.recv()
            if msg is None:
                return
            if msg["type"] == "answer":
                line = {"type": "answer", "sdp": msg["sdp"]}
            elif msg["type"] == "candidate":
                line = dict(msg["candidate"] or {"candidate": None}, type="candidate")
            else:
                continue
            peer.stdin.write((json.dumps(line) + "\n").encode())
            await peer.stdin.drain()

    reading = asyncio.ensure_future(from_host())
    result = None
    try:
        async for raw in peer.stdout:
            line = json.loads(raw)
            if line["type"] == "offer":
                ws.send({"type": "offer", "session": session, "sdp": line["sdp"]})
            elif line["type"] == "candidate":
                c = line if line["candidate"] is not None else None
                if c:
                    c = {"candidate": c["candidate"], "sdpMid": c["sdpMid"], "sdpMLineIndex": c["sdpMLineIndex"]}
                ws.send({"type": "candidate", "session": session, "candidate": c})
            elif line["type"] == "result":
                result = line
                emit(line)
            elif line["type"] == "open":
                emit(line)
    finally:
        reading.cancel()
        try:
            await asyncio.wait_for(peer.wait(), 10)
        except asyncio.TimeoutError:
            peer.kill()
            await peer.wait()
    if result is None:
        emit({"type": "result", "error": f"our peer ended with {peer.returncode} and no result"})
    ws.send({"type": "bye", "session": session, "reason": "Done."})


async def main():
    server, token, code, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    our_peer = sys.argv[6] if len(sys.argv) > 6 and sys.argv[5] == "--peer" else None
    host, port = server.split("//", 1)[1].rsplit(":", 1)
    session = await join(server, token, code)
    ws = await WebSocket.open(host, int(port), f"/ws/view?session={session}", token)
    emit({"type": "joined"})
    while True:
        msg = await ws.recv()
        if msg is None or msg["type"] in ("declined", "error", "bye"):
            emit({"type": "result", "error": f"refused: {msg}"})
            return
        if msg["type"] == "accepted":
            break
    if our_peer:
        return await through_our_peer(our_peer, sys.argv[7:8], seconds, ws, session)

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    state = {"now": "new"}

    @pc.on("connectionstatechange")
    def on_state():
        state["now"] = pc.connectionState
        emit({"type": "state", "state": pc.connectionState})

    @pc.on("track")
    def on_track(track):
        async def drain():
            try:
                while True:
                    await track.recv()
            except MediaStreamError:
                pass
        asyncio.ensure_future(drain())

    pc.addTransceiver("video", direction="recvonly")
    channel = pc.createDataChannel("control")
    opened = asyncio.Event()
    displays = asyncio.Queue()
    current = {}

    @channel.on("open")
    def on_open():
        opened.set()

    seen = []

    @channel.on("message")
    def on_message(text):
        try:
            msg = json.loads(text)
        except ValueError:
            msg = {}
        if len(seen) < 10:
            seen.append(msg.get("t"))
        if msg.get("t") == "displays":
            current["id"] = msg.get("current")
            displays.put_nowait(time.monotonic())

    await pc.setLocalDescription(await pc.createOffer())
    ws.send({"type": "offer", "session": session, "sdp": pc.localDescription.sdp})

    async def signalling():
        while True:
            msg = await ws.recv()
            if msg is None:
                return
            if msg["type"] == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
            elif msg["type"] == "candidate":
                await add_candidate(pc, msg["candidate"] or {"candidate": None})

    reading = asyncio.ensure_future(signalling())
    await asyncio.wait_for(opened.wait(), 30)
    emit({"type": "open"})
    # The host names its displays once the channel is open.
    try:
        await asyncio.wait_for(displays.get(), 30)
    except asyncio.TimeoutError:
        emit({"type": "result", "error": f"the host named no displays; it sent {seen}"})
        return
    while not displays.empty():
        displays.get_nowait()

    flood = json.dumps({"t": "select_display", "id": UNKNOWN})
    probe = json.dumps({"t": "select_display", "id": current["id"]})
    sent, asked, answers = 0, [], []
    end = time.monotonic() + seconds
    next_probe = time.monotonic()
    while time.monotonic() < end and state["now"] not in ("failed", "closed"):
        now = time.monotonic()
        if now >= next_probe:
            channel.send(probe)
            asked.append(now)
            next_probe = now + PROBE_EVERY
        if channel.bufferedAmount < BUFFERED:
            for _ in range(50):
                channel.send(flood)
            sent += 50
        await asyncio.sleep(0)
        while not displays.empty():
            answers.append(displays.get_nowait())
    # The answers still on their way.
    late = time.monotonic() + 5
    while len(answers) < len(asked) and time.monotonic() < late and state["now"] not in ("failed", "closed"):
        try:
            answers.append(await asyncio.wait_for(displays.get(), late - time.monotonic()))
        except asyncio.TimeoutError:
            break
    # Each answer to the probe asked before it (one answer a probe).
    waits = [round((a - q) * 1000, 1) for q, a in zip(asked, answers)]
    emit({"type": "result", "sent": sent, "probes": len(asked), "answers": waits, "state": state["now"]})
    ws.send({"type": "bye", "session": session, "reason": "Done."})
    reading.cancel()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
